// What came back of a document's content, looked at in the workspace after the salvage and the
// completion: whether the part that holds the content is there at all, and how much of the
// content it holds, counted as the office program counts the statistics it writes into the
// document's meta.xml.
//
// Usage:
//   const std::u16string lost = MissingMainPart(members.get(), source, completion.odf_package);
//   if (!lost.empty()) Log(u"Part missing : " + lost);
//   if (auto recovered = CountRecoveredContent(*members)) {
//     // recovered->counted of recovered->expected cells (or paragraphs) came back
//   }
#ifndef VELLOMIR_SALVAGE_RECOVERED_CONTENT_H_
#define VELLOMIR_SALVAGE_RECOVERED_CONTENT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace vellomir {

// The part that holds the document's content, by the kind of package in `workspace_folder`,
// when that part is absent: "content.xml" for an OpenDocument package (`odf_package`, a mimetype
// of OpenDocument, or an OpenDocument extension of `source_name`), "word/document.xml",
// "xl/workbook.xml" or "ppt/presentation.xml" for an Office Open XML one (by the extension of
// `source_name`, else by "[Content_Types].xml" and the folder beside it). Empty when the part is
// there or the kind of package is not known. The workspace folder is held open (null: a workspace
// that holds nothing), or named by its path.
std::u16string MissingMainPart(platform::Folder* workspace_folder,
                               const platform::Path& source_name, bool odf_package);
std::u16string MissingMainPart(const platform::Path& workspace_folder,
                               const platform::Path& source_name, bool odf_package);

// How much of a document's content came back.
struct RecoveredContent {
  enum class Unit {
    kCells,       // non-empty cells of a spreadsheet (meta:cell-count)
    kParagraphs,  // non-empty paragraphs of a text document (meta:paragraph-count)
  };
  Unit unit = Unit::kCells;
  int64_t counted = 0;   // in the workspace's content.xml; 0 when it is absent
  int64_t expected = 0;  // what meta.xml's document statistics say the document had
};

// Counts the content of `workspace_folder`'s content.xml in the unit of the statistics that its
// meta.xml gives: cells when meta:document-statistic has meta:cell-count, else paragraphs when it
// has meta:paragraph-count. Nothing when meta.xml is absent, gives neither figure, or a part
// cannot be read to its end or lies beyond the scanner's bounds: no figure rather than a guess.
//
// A cell counts when it holds a value, a formula or text (office:value-type, table:formula, or
// text in its paragraphs), once for each column it is repeated over and each row its row is
// repeated over; covered cells count like others, comments and shapes do not. A paragraph (text:p
// or text:h of the body, its tables, frames and notes, and of the headers and footers in
// styles.xml) counts when it holds text, a space, a tab, a line break, a field or a frame
// anchored as a character, or when it shows a list's bullet, or a numbered item's number (an
// item's first paragraph), even empty; paragraphs of comments, of tracked deletions and of index
// templates do not.
std::optional<RecoveredContent> CountRecoveredContent(platform::Folder& workspace_folder);
std::optional<RecoveredContent> CountRecoveredContent(const platform::Path& workspace_folder);

}  // namespace vellomir

#endif  // VELLOMIR_SALVAGE_RECOVERED_CONTENT_H_
