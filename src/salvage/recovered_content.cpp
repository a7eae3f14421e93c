// The main part of a package and the count of its content against its own statistics.
//
// The count runs the XML scanner of the completion over meta.xml and content.xml with observers
// that follow the elements they care about, so memory stays flat for a content of any size and
// the scanner's bounds against hostile parts hold here too.
#include "salvage/recovered_content.h"

#include <array>
#include <limits>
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
using platform::Fs;
using platform::Path;

constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max();
// Far beyond the rows or columns of any office program's sheet: a hostile repetition counts no
// more than this.
constexpr int64_t kMaxRepeat = int64_t{1} << 31;

Path MemberPath(Path folder, std::u16string_view member) {
  if (folder.empty() || folder.back() != platform::kSeparator) folder.push_back(platform::kSeparator);
  for (const char16_t c : member) folder.push_back(c == u'/' ? platform::kSeparator : c);
  return folder;
}

bool IsFile(const Path& path) {
  return Fs().Exists(path) && !Fs().IsFolder(path);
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
bool MimetypeIsOpenDocument(const Path& folder) {
  std::unique_ptr<platform::File> file = Fs().OpenSharedRead(MemberPath(folder, u"mimetype"));
  if (!file) return false;
  constexpr size_t kPrefixSize = completion::kOdfMediaTypePrefix.size();
  std::array<char, kPrefixSize> start{};
  return platform::ReadExactAt(*file, 0, start.data(), start.size()) &&
         std::string_view(start.data(), start.size()) == completion::kOdfMediaTypePrefix;
}

std::u16string_view MainPartOf(const Path& folder, const Path& source_name, bool odf_package) {
  if (odf_package || MimetypeIsOpenDocument(folder)) return u"content.xml";
  const std::string extension = completion::LowerExtension(source_name);
  for (const OfficeOpenXmlKind& kind : kOfficeOpenXmlKinds) {
    for (const std::string_view known : kind.extensions) {
      if (extension == known) return kind.main_part;
    }
  }
  if (IsFile(MemberPath(folder, u"[Content_Types].xml"))) {
    for (const OfficeOpenXmlKind& kind : kOfficeOpenXmlKinds) {
      if (Fs().IsFolder(MemberPath(folder, kind.folder))) return kind.main_part;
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
  void OnStartTag(size_t, XmlNamespace ns, std::string_view local,
                  const XmlAttributes& attributes) override {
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

// Counts non-empty cells of a spreadsheet's sheets or non-empty paragraphs of a text document's
// body while content.xml is scanned, keeping one small entry per open element.
class ContentCounter : public XmlObserver {
 public:
  explicit ContentCounter(RecoveredContent::Unit unit) : unit_(unit) {}

  void OnStartTag(size_t depth, XmlNamespace ns, std::string_view local,
                  const XmlAttributes& attributes) override;
  void OnEndTag(size_t depth) override;
  void OnText(size_t depth, std::string_view text) override;

  int64_t count() const { return count_; }

 private:
  enum class Kind : uint8_t {
    kOther,        // nothing below it is counted
    kRoot,         // office:document-content
    kBody,         // office:body
    kSpreadsheet,  // office:spreadsheet
    kSheetRows,    // a sheet or one of its row groups
    kRow,
    kCell,
    kCellText,       // a paragraph of a cell, or deeper in it
    kTextContainer,  // the text body, or a table, section, list, frame, note ... in it
    kListItem,       // its first paragraph is numbered or bulleted
    kParagraph,
    kInParagraph,  // a span, link or field in a paragraph
  };

  Kind ChildOf(Kind parent, XmlNamespace ns, std::string_view local,
               const XmlAttributes& attributes);
  Kind SpreadsheetChild(Kind parent, XmlNamespace ns, std::string_view local,
                        const XmlAttributes& attributes);
  Kind TextChild(Kind parent, XmlNamespace ns, std::string_view local,
                 const XmlAttributes& attributes);
  Kind ParagraphChild(XmlNamespace ns, std::string_view local, const XmlAttributes& attributes);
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
  // Per open paragraph, innermost last: whether it holds anything yet.
  std::vector<bool> paragraphs_;
  // Per open list item, innermost last: whether its first paragraph has begun.
  std::vector<bool> list_items_;
};

void ContentCounter::OnStartTag(size_t, XmlNamespace ns, std::string_view local,
                                const XmlAttributes& attributes) {
  const Kind parent = open_.empty() ? Kind::kOther : open_.back();
  const Kind kind = open_.empty() ? Kind::kRoot : ChildOf(parent, ns, local, attributes);
  open_.push_back(kind);
  if (kind == Kind::kListItem) list_items_.push_back(false);
  if (kind == Kind::kParagraph) {
    // The first paragraph of a list item shows its number or bullet even when it is empty.
    const bool numbered = parent == Kind::kListItem && !list_items_.back();
    if (parent == Kind::kListItem) list_items_.back() = true;
    paragraphs_.push_back(numbered);
  }
}

ContentCounter::Kind ContentCounter::ChildOf(Kind parent, XmlNamespace ns, std::string_view local,
                                             const XmlAttributes& attributes) {
  switch (parent) {
    case Kind::kRoot:
      return ns == XmlNamespace::kOffice && local == "body" ? Kind::kBody : Kind::kOther;
    case Kind::kBody:
      if (ns != XmlNamespace::kOffice) return Kind::kOther;
      if (local == "spreadsheet" && unit_ == RecoveredContent::Unit::kCells) {
        return Kind::kSpreadsheet;
      }
      if (local == "text" && unit_ == RecoveredContent::Unit::kParagraphs) {
        return Kind::kTextContainer;
      }
      return Kind::kOther;
    case Kind::kSpreadsheet:
    case Kind::kSheetRows:
    case Kind::kRow:
    case Kind::kCell:
    case Kind::kCellText:
      return SpreadsheetChild(parent, ns, local, attributes);
    case Kind::kTextContainer:
    case Kind::kListItem:
      return TextChild(parent, ns, local, attributes);
    case Kind::kParagraph:
    case Kind::kInParagraph:
      return ParagraphChild(ns, local, attributes);
    case Kind::kOther:
      return Kind::kOther;
  }
  return Kind::kOther;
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
        cell_repeat_ =
            RepeatOf(attributes.Find(XmlNamespace::kTable, "number-columns-repeated"));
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

ContentCounter::Kind ContentCounter::TextChild(Kind, XmlNamespace ns, std::string_view local,
                                               const XmlAttributes&) {
  if (ns == XmlNamespace::kText) {
    if (local == "p" || local == "h") return Kind::kParagraph;
    if (local == "list-item") return Kind::kListItem;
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
    const bool mark =
        local.find("mark") != std::string_view::npos || local == "soft-page-break";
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
    case Kind::kListItem:
      list_items_.pop_back();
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
bool ScanPart(const Path& path, XmlObserver& observer) {
  std::unique_ptr<platform::File> file = Fs().OpenSharedRead(path);
  if (!file) return false;
  const XmlScanResult scan = completion::ScanXmlPart(*file, {}, &observer);
  return scan.verdict != XmlScanResult::Verdict::kBeyondLimits &&
         scan.verdict != XmlScanResult::Verdict::kReadFailed;
}

}  // namespace

std::u16string MissingMainPart(const Path& workspace_folder, const Path& source_name,
                               bool odf_package) {
  const std::u16string_view part = MainPartOf(workspace_folder, source_name, odf_package);
  if (part.empty() || IsFile(MemberPath(workspace_folder, part))) return {};
  return std::u16string(part);
}

std::optional<RecoveredContent> CountRecoveredContent(const Path& workspace_folder) {
  StatisticsReader statistics;
  if (!ScanPart(MemberPath(workspace_folder, u"meta.xml"), statistics)) return std::nullopt;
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
  const Path content = MemberPath(workspace_folder, u"content.xml");
  if (!IsFile(content)) return recovered;  // nothing of the content came back
  ContentCounter counter(recovered.unit);
  if (!ScanPart(content, counter)) return std::nullopt;
  recovered.counted = counter.count();
  return recovered;
}

}  // namespace vellomir
