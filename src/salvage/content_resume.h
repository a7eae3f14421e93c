// Rows past a damaged stretch of a spreadsheet's content.xml, private to the member salvage.
//
// When a deflated content.xml is damaged in the middle, the completion step keeps its rows up to
// the damage. ContentResumer goes on from there: it finds the next deflate block start behind
// the damage in the member's compressed bytes, decodes from it to the member's end with the
// window unknown (deflate_resync.h), proves what it can of the unknown bytes from the row shapes
// of the intact part (table_grammar.h, row_rebuilder.h), and writes the rows it can parse in a
// sheet of their own, "<name> (after damage)", right after the damaged sheet: their true row
// numbers are unknown. A cell whose value is not known comes out empty with a comment that says
// it was lost; a row without any known value is left out; formulas keep their last value only.
// Sheets that begin after the damage come back under their own names, formulas included, as
// long as every row of them could be read. A name that lay in lost bytes is taken from the
// document's settings, which list every sheet in order, when exactly one of the sheets that
// follow agrees with what is known of it. A later damaged stretch (a decoded block that is not
// text, or markup that cannot be parsed) is passed over the same way.
//
// Time and memory are bounded per member: the search tries a fixed number of bit positions per
// damaged stretch, at most kMaxResumePoints stretches are passed over, and the work per resumed
// stretch is linear in its size with buffers of fixed size.
//
// Usage:
//   ContentResumer resumer(location, part_file, scan, SheetOrderFromSettings(settings_xml));
//   if (resumer.Prepare()) {
//     ResumeFigures figures;
//     resumer.Write(out_file, &figures);   // instead of the plain cut and its closing tags
//   }
#ifndef VELLOMIR_SALVAGE_CONTENT_RESUME_H_
#define VELLOMIR_SALVAGE_CONTENT_RESUME_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "salvage/deflate_resync.h"
#include "salvage/part_completion.h"
#include "salvage/table_grammar.h"
#include "salvage/xml_part_scanner.h"

namespace vellomir::resume {

inline constexpr int kMaxResumePoints = 64;

class SheetWriter;
class LabelDomains;

// The sheet names that a document's settings.xml lists, in their order, as written (escaped as
// in content.xml); empty when it lists none. The settings may be cut: the names before the cut.
std::vector<std::string> SheetOrderFromSettings(std::string_view settings);

class ContentResumer {
 public:
  // `sheet_order`: the document's sheet names in order (SheetOrderFromSettings), may be empty.
  ContentResumer(const DeflatedLocation& location, platform::File& part,
                 const completion::XmlScanResult& scan, std::vector<std::string> sheet_order = {},
                 const SearchLimits& search = SearchLimits{});
  ~ContentResumer();
  ContentResumer(const ContentResumer&) = delete;
  ContentResumer& operator=(const ContentResumer&) = delete;

  // Learns the row shapes of the intact part and finds the first block start behind the damage.
  // False when there is nothing to resume: the part is then completed by a plain cut.
  bool Prepare();
  // Writes the completed part to `out`: the intact part up to the cut, the end of the damaged
  // sheet, the sheets of rows found past the damage, and the end of the document. False when a
  // read or a write failed.
  bool Write(platform::File& out, ResumeFigures* figures);

 private:
  // Where decoding goes on: a block start, or a code boundary inside the damaged block.
  struct Start {
    uint64_t bit = 0;
    std::shared_ptr<const SymbolicInflater::Codes> inside;  // the damaged block's codes
    bool final = false;                                     // ... and whether it is the final block
    bool after_prefix = false;  // the first start: the window before it follows the intact part
  };
  struct Segment;
  bool LearnFromPart();
  std::optional<uint64_t> DamagedBlockEnd() const;
  bool EndsTheDamagedBlock(uint64_t end_bit, uint64_t block_end) const;
  std::optional<uint64_t> ZeroRunEnd(uint64_t limit) const;
  bool LinesUpWithPrefix(const Start& start);
  std::optional<Start> ChooseFirstStart();
  void RestartAt(SymbolicInflater& inflater, const Start& start) const;
  Segment DecodeSegment(const Start& start);
  std::optional<size_t> FirstContradictingBlock(const Segment& segment) const;
  void EmitSegment(Segment segment, SheetWriter& writer, std::optional<uint64_t>* next_search);
  bool AlignWithPrefix(LabelDomains& domains);

  DeflatedLocation location_;
  platform::File& part_;
  const completion::XmlScanResult& scan_;
  SearchLimits search_;
  std::unique_ptr<MemberBits> bits_;
  std::optional<TableGrammar> grammar_;
  std::string damaged_sheet_;  // the name of the sheet open at the cut, as written
  std::set<std::string> sheet_names_;
  std::vector<std::string> sheet_order_;  // from the settings
  bool general_floats_ = false;           // float cells without a style show their value as written
  std::optional<uint64_t> styles_at_;     // where the style for lost cells is written
  bool styles_empty_ = false;             // ... in place of an empty automatic-styles element
  uint64_t damage_bit_ = 0;
  std::optional<uint64_t> next_block_;  // the first block start behind the damage
  std::shared_ptr<const SymbolicInflater::Codes> damaged_codes_;  // the damaged block's codes
  bool damaged_final_ = false;
};

}  // namespace vellomir::resume

#endif  // VELLOMIR_SALVAGE_CONTENT_RESUME_H_
