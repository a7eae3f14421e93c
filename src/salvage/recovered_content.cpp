// The main part of a package and the count of its content against its own statistics.
//
// The count runs the XML scanner of the completion over meta.xml and content.xml with observers
// that follow the elements they care about, so memory stays flat for a content of any size and
// the scanner's bounds against hostile parts hold here too.
#include "salvage/recovered_content.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "salvage/odf_manifest.h"
#include "salvage/xml_part_scanner.h"

namespace vellomir {
namespace {

using completion::XmlAttributes;
using completion::XmlNamespace;
using completion::XmlObserver;
using completion::XmlScanResult;
using completion::XmlTagPlace;
using platform::Fs;
using platform::Path;

constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max();
// Far beyond the rows or columns of any office program's sheet: a hostile repetition counts no
// more than this.
constexpr int64_t kMaxRepeat = int64_t{1} << 31;

// The path of a member below the workspace folder.
Path MemberPath(std::u16string_view member) {
  Path path;
  for (const char16_t c : member) path.push_back(c == u'/' ? platform::kSeparator : c);
  return path;
}

// The workspace folder is held open; null stands for one that holds nothing.
bool IsFile(platform::Folder* folder, const Path& path) {
  return folder != nullptr && folder->Exists(path) && !folder->IsFolder(path);
}

// ---------------------------------------------------------------------------------------------
// The main part

struct OfficeOpenXmlKind {
  std::u16string_view folder;
  std::u16string_view main_part;
  std::array<std::string_view, 4> extensions;
};

constexpr std::array<OfficeOpenXmlKind, 3> kOfficeOpenXmlKinds = {{
    {u"word", u"word/document.xml", {"docx", "docm", "dotx", "dotm"}},
    {u"xl", u"xl/workbook.xml", {"xlsx", "xlsm", "xltx", "xltm"}},
    {u"ppt", u"ppt/presentation.xml", {"pptx", "pptm", "potx", "ppsx"}},
}};

// Whether the package's mimetype member names an OpenDocument media type.
bool MimetypeIsOpenDocument(platform::Folder* folder) {
  if (folder == nullptr) return false;
  std::unique_ptr<platform::File> file = folder->OpenSharedRead(MemberPath(u"mimetype"));
  if (!file) return false;
  constexpr size_t kPrefixSize = completion::kOdfMediaTypePrefix.size();
  std::array<char, kPrefixSize> start{};
  return platform::ReadExactAt(*file, 0, start.data(), start.size()) &&
         std::string_view(start.data(), start.size()) == completion::kOdfMediaTypePrefix;
}

std::u16string_view MainPartOf(platform::Folder* folder, const Path& source_name,
                               bool odf_package) {
  if (odf_package || MimetypeIsOpenDocument(folder)) return u"content.xml";
  const std::string extension = completion::LowerExtension(source_name);
  for (const OfficeOpenXmlKind& kind : kOfficeOpenXmlKinds) {
    for (const std::string_view known : kind.extensions) {
      if (extension == known) return kind.main_part;
    }
  }
  if (IsFile(folder, MemberPath(u"[Content_Types].xml"))) {
    for (const OfficeOpenXmlKind& kind : kOfficeOpenXmlKinds) {
      if (folder->IsFolder(MemberPath(kind.folder))) return kind.main_part;
    }
  }
  if (!completion::MediaTypeForExtension(source_name).empty()) return u"content.xml";
  return {};
}

// ---------------------------------------------------------------------------------------------
// Counting

std::optional<int64_t> ParseCount(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  int64_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A repetition count: a positive number, else once.
int64_t RepeatOf(std::optional<std::string_view> text) {
  if (!text || text->empty()) return 1;
  int64_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return 1;
    value = value * 10 + (c - '0');
    if (value > kMaxRepeat) return kMaxRepeat;
  }
  return value > 0 ? value : 1;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  return a > kMaxCount - b ? kMaxCount : a + b;
}

int64_t SaturatingMultiply(int64_t a, int64_t b) {
  return a != 0 && b > kMaxCount / a ? kMaxCount : a * b;
}

bool HasVisibleText(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// The figures of meta:document-statistic in meta.xml.
class StatisticsReader : public XmlObserver {
 public:
  void OnStartTag(size_t, XmlNamespace ns, std::string_view local, const XmlAttributes& attributes,
                  XmlTagPlace) override {
    if (found_ || ns != XmlNamespace::kMeta || local != "document-statistic") return;
    found_ = true;
    cells = ParseCount(attributes.Find(XmlNamespace::kMeta, "cell-count"));
    paragraphs = ParseCount(attributes.Find(XmlNamespace::kMeta, "paragraph-count"));
  }

  std::optional<int64_t> cells;
  std::optional<int64_t> paragraphs;

 private:
  bool found_ = false;
};

// Counts non-empty cells of a spreadsheet's sheets, or non-empty paragraphs of a text document,
// while its parts are scanned: content.xml, and for a text document styles.xml first, which
// holds the paragraphs of headers and footers and the list styles that tell whether an empty
// paragraph of a list shows a bullet. One small entry is kept per open element.
class ContentCounter : public XmlObserver {
 public:
  explicit ContentCounter(RecoveredContent::Unit unit) : unit_(unit) {}

  void OnStartTag(size_t depth, XmlNamespace ns, std::string_view local,
                  const XmlAttributes& attributes, XmlTagPlace place) override;
  void OnEndTag(size_t depth) override;
  void OnText(size_t depth, std::string_view text) override;

  int64_t count() const { return count_; }

 private:
  enum class Kind : uint8_t {
    kOther,         // nothing below it is counted
    kRoot,          // office:document-content or office:document-styles
    kBody,          // office:body
    kStyles,        // office:styles or office:automatic-styles
    kListStyle,     // text:list-style
    kMasterStyles,  // office:master-styles, or a master page in it
    kSpreadsheet,   // office:spreadsheet
    kSheetRows,     // a sheet or one of its row groups
    kRow,
    kCell,
    kCellText,       // a paragraph of a cell, or deeper in it
    kTextContainer,  // the text body, a header, or a table, section, frame, note ... in them
    kList,
    kListItem,
    kListHeader,
    kParagraph,
    kInParagraph,  // a span, link or field in a paragraph
  };
  // An open list: the levels of its style that show a bullet (bit 0 for level 1), and its level.
  struct OpenList {
    uint32_t bullet_levels = 0;
    int level = 0;
  };
  // An open list item: whether its paragraphs show a bullet, and whether it is numbered and has
  // not had its first paragraph yet, which shows the number.
  struct OpenItem {
    bool bullet = false;
    bool number_pending = false;
  };

  Kind ChildOf(Kind parent, XmlNamespace ns, std::string_view local,
               const XmlAttributes& attributes);
  Kind StylesChild(Kind parent, XmlNamespace ns, std::string_view local,
                   const XmlAttributes& attributes);
  Kind SpreadsheetChild(Kind parent, XmlNamespace ns, std::string_view local,
                        const XmlAttributes& attributes);
  Kind TextChild(XmlNamespace ns, std::string_view local, const XmlAttributes& attributes);
  Kind ParagraphChild(XmlNamespace ns, std::string_view local, const XmlAttributes& attributes);
  void Opened(Kind kind, Kind parent);
  void FillParagraph() {
    if (!paragraphs_.empty()) paragraphs_.back() = true;
  }

  const RecoveredContent::Unit unit_;
  std::vector<Kind> open_;
  int64_t count_ = 0;
  // The row and the cell being read.
  int64_t row_repeat_ = 1;
  int64_t row_cells_ = 0;
  int64_t cell_repeat_ = 1;
  bool cell_filled_ = false;
  // Per open paragraph, innermost last: whether it counts so far.
  std::vector<bool> paragraphs_;
  std::vector<OpenList> lists_;
  std::vector<OpenItem> items_;
  // The list styles read so far, by name, and the name of the one being read.
  std::map<std::string, uint32_t, std::less<>> list_styles_;
  std::string list_style_;
};

void ContentCounter::OnStartTag(size_t, XmlNamespace ns, std::string_view local,
                                const XmlAttributes& attributes, XmlTagPlace) {
  const Kind parent = open_.empty() ? Kind::kOther : open_.back();
  const Kind kind = open_.empty() ? Kind::kRoot : ChildOf(parent, ns, local, attributes);
  open_.push_back(kind);
  Opened(kind, parent);
}

// What opening an element of `kind` starts: a list item or a paragraph.
void ContentCounter::Opened(Kind kind, Kind parent) {
  if (kind == Kind::kListItem || kind == Kind::kListHeader) {
    const OpenList list = lists_.empty() ? OpenList{} : lists_.back();
    const int level = std::clamp(list.level, 1, 10);
    const bool bullet = ((list.bullet_levels >> (level - 1)) & 1u) != 0;
    items_.push_back(OpenItem{bullet, kind == Kind::kListItem && !bullet});
  }
  if (kind == Kind::kParagraph) {
    // A paragraph of a bulleted list shows its bullet, and the first one of a numbered item its
    // number, even when it is empty.
    bool shown = false;
    if (parent == Kind::kListItem || parent == Kind::kListHeader) {
      OpenItem& item = items_.back();
      shown = item.bullet || item.number_pending;
      item.number_pending = false;
    }
    paragraphs_.push_back(shown);
  }
}

ContentCounter::Kind ContentCounter::ChildOf(Kind parent, XmlNamespace ns, std::string_view local,
                                             const XmlAttributes& attributes) {
  const bool office = ns == XmlNamespace::kOffice;
  const bool paragraphs = unit_ == RecoveredContent::Unit::kParagraphs;
  switch (parent) {
    case Kind::kRoot:
      if (office && local == "body") return Kind::kBody;
      if (office && (local == "styles" || local == "automatic-styles")) return Kind::kStyles;
      if (office && local == "master-styles" && paragraphs) return Kind::kMasterStyles;
      return Kind::kOther;
    case Kind::kBody:
      if (office && local == "spreadsheet" && !paragraphs) return Kind::kSpreadsheet;
      if (office && local == "text" && paragraphs) return Kind::kTextContainer;
      return Kind::kOther;
    case Kind::kStyles:
    case Kind::kListStyle:
    case Kind::kMasterStyles:
      return StylesChild(parent, ns, local, attributes);
    case Kind::kSpreadsheet:
    case Kind::kSheetRows:
    case Kind::kRow:
    case Kind::kCell:
    case Kind::kCellText:
      return SpreadsheetChild(parent, ns, local, attributes);
    case Kind::kTextContainer:
    case Kind::kList:
    case Kind::kListItem:
    case Kind::kListHeader:
      return TextChild(ns, local, attributes);
    case Kind::kParagraph:
    case Kind::kInParagraph:
      return ParagraphChild(ns, local, attributes);
    case Kind::kOther:
      return Kind::kOther;
  }
  return Kind::kOther;
}

// List styles, and the headers and footers of master pages: the paragraphs of the page styles.
ContentCounter::Kind ContentCounter::StylesChild(Kind parent, XmlNamespace ns,
                                                 std::string_view local,
                                                 const XmlAttributes& attributes) {
  constexpr size_t kMaxListStyles = 10000;
  switch (parent) {
    case Kind::kStyles:
      if (ns != XmlNamespace::kText || local != "list-style") return Kind::kOther;
      list_style_ = attributes.Find(XmlNamespace::kStyle, "name").value_or("");
      if (list_styles_.size() < kMaxListStyles) list_styles_.try_emplace(list_style_, 0);
      return Kind::kListStyle;
    case Kind::kListStyle:
      if (ns == XmlNamespace::kText && local == "list-level-style-bullet") {
        const int64_t level = RepeatOf(attributes.Find(XmlNamespace::kText, "level"));
        const auto style = list_styles_.find(list_style_);
        if (level <= 10 && style != list_styles_.end()) style->second |= 1u << (level - 1);
      }
      return Kind::kOther;
    case Kind::kMasterStyles:
      if (ns != XmlNamespace::kStyle) return Kind::kOther;
      if (local == "master-page") return Kind::kMasterStyles;
      return local.starts_with("header") || local.starts_with("footer") ? Kind::kTextContainer
                                                                        : Kind::kOther;
    default:
      return Kind::kOther;
  }
}

ContentCounter::Kind ContentCounter::SpreadsheetChild(Kind parent, XmlNamespace ns,
                                                      std::string_view local,
                                                      const XmlAttributes& attributes) {
  const bool table = ns == XmlNamespace::kTable;
  switch (parent) {
    case Kind::kSpreadsheet:
      return table && local == "table" ? Kind::kSheetRows : Kind::kOther;
    case Kind::kSheetRows:
      if (table && local == "table-row") {
        row_repeat_ = RepeatOf(attributes.Find(XmlNamespace::kTable, "number-rows-repeated"));
        row_cells_ = 0;
        return Kind::kRow;
      }
      if (table &&
          (local == "table-row-group" || local == "table-header-rows" || local == "table-rows")) {
        return Kind::kSheetRows;
      }
      return Kind::kOther;
    case Kind::kRow:
      if (table && (local == "table-cell" || local == "covered-table-cell")) {
        cell_repeat_ = RepeatOf(attributes.Find(XmlNamespace::kTable, "number-columns-repeated"));
        cell_filled_ = attributes.Find(XmlNamespace::kOffice, "value-type").has_value() ||
                       attributes.Find(XmlNamespace::kTable, "formula").has_value();
        return Kind::kCell;
      }
      return Kind::kOther;
    case Kind::kCell:
      return ns == XmlNamespace::kText && local == "p" ? Kind::kCellText : Kind::kOther;
    case Kind::kCellText:
      // A space, a tab or a line break is text of the cell; a span holds what it holds.
      if (ns == XmlNamespace::kText && (local == "s" || local == "tab" || local == "line-break")) {
        cell_filled_ = true;
      }
      return Kind::kCellText;
    default:
      return Kind::kOther;
  }
}

ContentCounter::Kind ContentCounter::TextChild(XmlNamespace ns, std::string_view local,
                                               const XmlAttributes& attributes) {
  if (ns == XmlNamespace::kText) {
    if (local == "p" || local == "h") return Kind::kParagraph;
    if (local == "list") {
      // A list without a style of its own continues the style of the list it stands in.
      OpenList list = lists_.empty() ? OpenList{} : lists_.back();
      ++list.level;
      if (const auto name = attributes.Find(XmlNamespace::kText, "style-name")) {
        const auto style = list_styles_.find(*name);
        list.bullet_levels = style == list_styles_.end() ? 0 : style->second;
      }
      lists_.push_back(list);
      return Kind::kList;
    }
    if (local == "list-item") return Kind::kListItem;
    if (local == "list-header") return Kind::kListHeader;
    // Deleted text kept for change tracking, and the templates of indexes, are no paragraphs of
    // the document.
    if (local == "tracked-changes" || local.ends_with("-source")) return Kind::kOther;
  }
  if (ns == XmlNamespace::kOffice && (local == "annotation" || local == "forms")) {
    return Kind::kOther;
  }
  return Kind::kTextContainer;
}

ContentCounter::Kind ContentCounter::ParagraphChild(XmlNamespace ns, std::string_view local,
                                                    const XmlAttributes& attributes) {
  if (ns == XmlNamespace::kOffice && local == "annotation") {
    FillParagraph();  // its anchor is a character of the paragraph; its own text is not counted
    return Kind::kOther;
  }
  if (ns == XmlNamespace::kDraw) {
    // A frame anchored as a character is one; either way its text boxes hold paragraphs.
    if (attributes.Find(XmlNamespace::kText, "anchor-type") == "as-char") FillParagraph();
    return Kind::kTextContainer;
  }
  if (ns == XmlNamespace::kText) {
    if (local == "note") {
      FillParagraph();  // the note's citation is a character; its body holds paragraphs
      return Kind::kTextContainer;
    }
    // Bookmarks, index marks and page-break hints hold no text of their own; spans, links and
    // rubies hold what they hold. Everything else (a space, a tab, a line break, a field) is
    // text.
    const bool mark = local.find("mark") != std::string_view::npos || local == "soft-page-break";
    const bool holder = local == "span" || local == "a" || local == "ruby" || local == "meta";
    if (!mark && !holder) FillParagraph();
  }
  return Kind::kInParagraph;
}

void ContentCounter::OnEndTag(size_t) {
  if (open_.empty()) return;
  const Kind kind = open_.back();
  open_.pop_back();
  switch (kind) {
    case Kind::kCell:
      if (cell_filled_) row_cells_ = SaturatingAdd(row_cells_, cell_repeat_);
      break;
    case Kind::kRow:
      count_ = SaturatingAdd(count_, SaturatingMultiply(row_cells_, row_repeat_));
      break;
    case Kind::kParagraph:
      if (paragraphs_.back()) count_ = SaturatingAdd(count_, 1);
      paragraphs_.pop_back();
      break;
    case Kind::kList:
      lists_.pop_back();
      break;
    case Kind::kListItem:
    case Kind::kListHeader:
      items_.pop_back();
      break;
    default:
      break;
  }
}

void ContentCounter::OnText(size_t, std::string_view text) {
  if (open_.empty() || !HasVisibleText(text)) return;
  const Kind kind = open_.back();
  if (kind == Kind::kCellText) cell_filled_ = true;
  if (kind == Kind::kParagraph || kind == Kind::kInParagraph) FillParagraph();
}

// Scans one part with `observer`; false when it could not be read to its end or lay beyond the
// scanner's bounds. A part that is not well-formed counts up to its damage.
bool ScanPart(platform::Folder& folder, const Path& path, XmlObserver& observer) {
  std::unique_ptr<platform::File> file = folder.OpenSharedRead(path);
  if (!file) return false;
  const XmlScanResult scan = completion::ScanXmlPart(*file, {}, &observer);
  return scan.verdict != XmlScanResult::Verdict::kBeyondLimits &&
         scan.verdict != XmlScanResult::Verdict::kReadFailed;
}

}  // namespace

std::u16string MissingMainPart(platform::Folder* workspace_folder, const Path& source_name,
                               bool odf_package) {
  const std::u16string_view part = MainPartOf(workspace_folder, source_name, odf_package);
  if (part.empty() || IsFile(workspace_folder, MemberPath(part))) return {};
  // A document saved with a password in one encrypted package holds its content inside it.
  if (odf_package && IsFile(workspace_folder, MemberPath(u"encrypted-package"))) return {};
  return std::u16string(part);
}

std::u16string MissingMainPart(const Path& workspace_folder, const Path& source_name,
                               bool odf_package) {
  const std::unique_ptr<platform::Folder> folder = Fs().OpenFolder(workspace_folder);
  return MissingMainPart(folder.get(), source_name, odf_package);
}

std::optional<RecoveredContent> CountRecoveredContent(const Path& workspace_folder) {
  const std::unique_ptr<platform::Folder> folder = Fs().OpenFolder(workspace_folder);
  if (!folder) return std::nullopt;
  return CountRecoveredContent(*folder);
}

std::optional<RecoveredContent> CountRecoveredContent(platform::Folder& workspace_folder) {
  StatisticsReader statistics;
  if (!ScanPart(workspace_folder, MemberPath(u"meta.xml"), statistics)) return std::nullopt;
  RecoveredContent recovered;
  if (statistics.cells) {
    recovered.unit = RecoveredContent::Unit::kCells;
    recovered.expected = *statistics.cells;
  } else if (statistics.paragraphs) {
    recovered.unit = RecoveredContent::Unit::kParagraphs;
    recovered.expected = *statistics.paragraphs;
  } else {
    return std::nullopt;
  }
  ContentCounter counter(recovered.unit);
  // A text document's headers and footers and its list styles are in styles.xml; without it
  // the count goes on without them.
  const Path styles = MemberPath(u"styles.xml");
  if (recovered.unit == RecoveredContent::Unit::kParagraphs && IsFile(&workspace_folder, styles) &&
      !ScanPart(workspace_folder, styles, counter)) {
    return std::nullopt;
  }
  const Path content = MemberPath(u"content.xml");
  if (IsFile(&workspace_folder, content) && !ScanPart(workspace_folder, content, counter)) {
    return std::nullopt;
  }
  recovered.counted = counter.count();
  return recovered;
}

}  // namespace vellomir
