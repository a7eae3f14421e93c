// Members whose local header has a damaged signature or name: found through the surviving index
// or by the header's shape, and never at the cost of a member found by its header.
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "salvage/member_names.h"
#include "salvage/salvage.h"
#include "salvage/salvaged.h"
#include "support/test_support.h"

namespace vellomir {
namespace {

using testing::Salvage;
using testing::Salvaged;
using testing::U16;
using testing::ZipBuilder;
using FoundBy = MemberRecord::FoundBy;
using Outcome = MemberRecord::Outcome;

const std::string kMimetype = "application/vnd.oasis.opendocument.spreadsheet";
const std::string kStyles = testing::TextRows(200, 11);
const std::string kContent = testing::TextRows(400, 12);
const std::string kPicture = "\x89PNG\r\n\x1a\n" + testing::RandomBytes(5000, 13);
const std::string kManifest = testing::TextRows(20, 14);
// An extended timestamp block, as Info-ZIP writes one into local headers only.
const std::string kTimestampExtra = std::string("UT\x05\x00\x01\x00\x00\x00\x60", 9);

// The fields that local headers and central records share, from the version needed to the name
// length, for a deflated member of `text` whose compressed bytes are `payload`.
void PutSharedFields(std::string& out, const std::string& name, const std::string& text,
                     const std::string& payload) {
  testing::PutU16(out, 20);
  testing::PutU16(out, 0);
  testing::PutU16(out, 8);
  testing::PutU16(out, 0x7000);
  testing::PutU16(out, 0x5A21);
  testing::PutU32(out, testing::Crc32(text));
  testing::PutU32(out, static_cast<uint32_t>(payload.size()));
  testing::PutU32(out, static_cast<uint32_t>(text.size()));
  testing::PutU16(out, static_cast<uint16_t>(name.size()));
}

// A local header whose signature is zeroed, with a deflated member after it (or other bytes): a
// false member when it lies inside another member's data or in junk.
std::string FalseMember(const std::string& name, const std::string& text,
                        const std::optional<std::string>& payload = std::nullopt) {
  const std::string compressed = payload.value_or(testing::Deflate(text));
  std::string bytes(4, '\0');
  PutSharedFields(bytes, name, text, compressed);
  testing::PutU16(bytes, 0);
  return bytes + name + compressed;
}

// An OpenDocument package laid out as writers do: styles.xml and the manifest with their sizes
// deferred to a descriptor (as LibreOffice writes them), content.xml with its sizes in the header
// and a local extra field, a stored picture.
struct Document {
  std::string bytes;
  std::map<std::string, ZipBuilder::Placed> placed;
  size_t index_offset = 0;  // where the central directory begins

  // The bytes before the index.
  std::string WithoutIndex() const { return bytes.substr(0, index_offset); }
  size_t HeaderOf(const std::string& name) const { return placed.at(name).header_offset; }
  // The offset of the central record of `name`.
  size_t RecordOf(const std::string& name) const {
    for (size_t at = bytes.find("PK\x01\x02", index_offset); at != std::string::npos;
         at = bytes.find("PK\x01\x02", at + 4)) {
      if (bytes.compare(at + 46, name.size(), name) == 0 &&
          testing::GetU16(bytes, at + 28) == name.size()) {
        return at;
      }
    }
    ADD_FAILURE() << "no record of " << name;
    return 0;
  }
};

Document MakeDocument(const std::string& picture = kPicture) {
  ZipBuilder zip;
  Document document;
  const auto add = [&](ZipBuilder::Member member) {
    document.placed[member.name] = zip.Add(member);
  };
  add(ZipBuilder::Simple("mimetype", kMimetype, 0));
  ZipBuilder::Member styles = ZipBuilder::Simple("styles.xml", kStyles, 8);
  styles.descriptor = true;
  add(styles);
  ZipBuilder::Member content = ZipBuilder::Simple("content.xml", kContent, 8);
  content.extra = kTimestampExtra;
  add(content);
  add(ZipBuilder::Simple("Pictures/p.png", picture, 0));
  ZipBuilder::Member manifest = ZipBuilder::Simple("META-INF/manifest.xml", kManifest, 8);
  manifest.descriptor = true;
  add(manifest);
  document.index_offset = zip.size();
  zip.Finish();
  document.bytes = zip.bytes();
  return document;
}

const std::map<std::string, std::string> kAllFiles = {{"mimetype", kMimetype},
                                                      {"styles.xml", kStyles},
                                                      {"content.xml", kContent},
                                                      {"Pictures/p.png", kPicture},
                                                      {"META-INF/manifest.xml", kManifest}};

void Zero(std::string& bytes, size_t at, size_t count) {
  bytes.replace(at, count, count, '\0');
}

// Appends a central record for a member that is not where it says, and counts it in the end
// record.
std::string WithExtraRecord(const std::string& bytes, const std::string& name,
                            const std::string& text, uint32_t local_header_offset) {
  std::string record;
  testing::PutU32(record, 0x02014B50);
  testing::PutU16(record, 0x0314);
  PutSharedFields(record, name, text, testing::Deflate(text));
  record += std::string(12, '\0');
  testing::PutU32(record, local_header_offset);
  record += name;
  const size_t end = bytes.size() - 22;
  std::string result = bytes.substr(0, end) + record + bytes.substr(end);
  const size_t new_end = end + record.size();
  const auto count = static_cast<uint16_t>(testing::GetU16(result, new_end + 10) + 1);
  std::string fields;
  testing::PutU16(fields, count);
  testing::PutU16(fields, count);
  testing::PutU32(fields,
                  testing::GetU32(result, new_end + 12) + static_cast<uint32_t>(record.size()));
  result.replace(new_end + 8, fields.size(), fields);
  return result;
}

const MemberRecord* RecordNamed(const Salvaged& s, const std::u16string& name) {
  for (const MemberRecord& member : s.members) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

// ---------------------------------------------------------------- damaged signatures

TEST(DamagedSignatures, MembersBehindThemComeBackWhole) {
  const Document document = MakeDocument();
  struct Case {
    const char* what;
    std::string bytes;
    std::string member;
    FoundBy found_by;
  };
  std::vector<Case> cases;
  const auto zeroed = [&](const std::string& member, size_t count, bool keep_index) {
    std::string bytes = keep_index ? document.bytes : document.WithoutIndex();
    Zero(bytes, document.HeaderOf(member), count);
    return bytes;
  };
  cases.push_back({"content.xml's signature zeroed, the index intact",
                   zeroed("content.xml", 4, true), "content.xml", FoundBy::kIndex});
  cases.push_back({"styles.xml's signature zeroed (sizes in its descriptor), the index intact",
                   zeroed("styles.xml", 4, true), "styles.xml", FoundBy::kIndex});
  cases.push_back({"content.xml's signature zeroed, the index cut away",
                   zeroed("content.xml", 4, false), "content.xml", FoundBy::kHeaderShape});
  cases.push_back({"styles.xml's signature zeroed, the index cut away",
                   zeroed("styles.xml", 4, false), "styles.xml", FoundBy::kHeaderShape});
  cases.push_back({"the stored picture's signature zeroed, the index cut away",
                   zeroed("Pictures/p.png", 4, false), "Pictures/p.png", FoundBy::kHeaderShape});
  // Damaged beyond the signature: only the name and extra field lengths (and the name) are
  // left, and the local extra field is one the index does not know.
  cases.push_back({"content.xml's header zeroed but for its lengths, the index intact",
                   zeroed("content.xml", 26, true), "content.xml", FoundBy::kIndex});
  cases.push_back({"styles.xml's whole fixed header zeroed, the index intact",
                   zeroed("styles.xml", 30, true), "styles.xml", FoundBy::kIndex});
  {
    std::string bytes = zeroed("styles.xml", 4, true);
    bytes[document.HeaderOf("styles.xml") + 29] = 1;  // an extra field of 256 bytes
    cases.push_back({"styles.xml's signature zeroed and its extra field length damaged", bytes,
                     "styles.xml", FoundBy::kIndex});
  }
  {
    std::string bytes = zeroed("content.xml", 4, true);
    bytes[document.HeaderOf("content.xml") + 30 + 3] ^= 0x80;
    cases.push_back({"content.xml's signature zeroed and a bit of its name flipped", bytes,
                     "content.xml", FoundBy::kIndex});
  }
  {
    // 100 bytes in front of the container shift every offset of the index; its end record
    // tells by how much.
    std::string bytes = zeroed("content.xml", 4, true);
    bytes.insert(0, testing::RandomBytes(100, 15));
    cases.push_back(
        {"junk in front, content.xml's signature zeroed", bytes, "content.xml", FoundBy::kIndex});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Salvaged s = Salvage(c.bytes);
    EXPECT_TRUE(s.files == kAllFiles);
    for (const MemberRecord& member : s.members) {
      SCOPED_TRACE(testing::U8(member.name));
      EXPECT_EQ(member.outcome, Outcome::kWhole);
      EXPECT_EQ(member.found_by, member.name == U16(c.member) ? c.found_by : FoundBy::kLocalHeader);
    }
    const MemberRecord* found = RecordNamed(s, U16(c.member));
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->crc_known);
    EXPECT_EQ(s.members.size(), kAllFiles.size());
  }
}

TEST(DamagedSignatures, RecordsAndShapesThatLeadNowhereInventNothing) {
  struct Case {
    const char* what;
    std::string bytes;
    std::map<std::string, std::string> files;
  };
  std::vector<Case> cases;
  const std::string settings = testing::TextRows(50, 16);
  // A stored picture whose bytes hold a member-shaped header and a deflate stream that decodes.
  const std::string holder =
      kPicture.substr(0, 1000) + FalseMember("settings.xml", settings) + kPicture.substr(1000);
  std::map<std::string, std::string> with_holder = kAllFiles;
  with_holder["Pictures/p.png"] = holder;
  {
    const Document document = MakeDocument(holder);
    const auto inside =
        static_cast<uint32_t>(document.placed.at("Pictures/p.png").data_offset + 1000);
    cases.push_back({"an index record pointing into another member's data",
                     WithExtraRecord(document.bytes, "settings.xml", settings, inside),
                     with_holder});
    cases.push_back({"a false name-shaped header inside a stored picture, the index cut away",
                     document.WithoutIndex(), with_holder});
  }
  {
    const Document document = MakeDocument();
    cases.push_back({"an index record pointing past the end",
                     WithExtraRecord(document.bytes, "settings.xml", settings,
                                     static_cast<uint32_t>(document.bytes.size() + 100)),
                     kAllFiles});
  }
  {
    // A false content.xml in junk between two members, with and without an index record that
    // points at it: the content.xml found by its header stays.
    ZipBuilder zip;
    zip.Add(ZipBuilder::Simple("mimetype", kMimetype, 0));
    zip.Add(ZipBuilder::Simple("content.xml", kContent, 8));
    const size_t junk = zip.size();
    zip.Raw(FalseMember("content.xml", settings));
    zip.Add(ZipBuilder::Simple("styles.xml", kStyles, 8));
    zip.Raw(FalseMember("settings.xml", settings, testing::RandomBytes(3000, 17)));
    const std::string without_index = zip.bytes();
    zip.Finish();
    const std::map<std::string, std::string> files = {
        {"mimetype", kMimetype}, {"content.xml", kContent}, {"styles.xml", kStyles}};
    cases.push_back(
        {"false headers in junk: one of a member found by its own header, one whose "
         "data do not inflate",
         without_index, files});
    cases.push_back(
        {"a second index record of that member, pointing at the false header",
         WithExtraRecord(zip.bytes(), "content.xml", settings, static_cast<uint32_t>(junk)),
         files});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Salvaged s = Salvage(c.bytes);
    EXPECT_TRUE(s.files == c.files);
    for (const MemberRecord& member : s.members) {
      EXPECT_EQ(member.found_by, FoundBy::kLocalHeader) << testing::U8(member.name);
    }
  }
}

// ---------------------------------------------------------------------- damaged names

TEST(DamagedNames, TheIndexGivesASoundNameBackAndUnsoundOnesStayOut) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string file;  // the file content.xml's data went to; "" when none
    std::string header_name;
    Outcome outcome;
  };
  std::vector<Case> cases;
  // mimetype and a content.xml whose local name (or its record's) is damaged.
  const auto document = [](const std::string& local_name, bool with_index,
                           const std::string& record_name = "content.xml",
                           bool record_agrees = true, bool mimetype_signature = true) {
    ZipBuilder zip;
    zip.Add(ZipBuilder::Simple("mimetype", kMimetype, 0));
    const size_t content = zip.Add(ZipBuilder::Simple("content.xml", kContent, 8)).header_offset;
    const size_t index = zip.size();
    zip.Finish();
    std::string bytes = zip.bytes();
    bytes.replace(content + 30, local_name.size(), local_name);
    if (!mimetype_signature) bytes[0] = 'Q';
    if (!with_index) return bytes.substr(0, index);
    const size_t record = bytes.find("PK\x01\x02", bytes.find("PK\x01\x02", index) + 4);
    bytes.replace(record + 46, record_name.size(), record_name);
    if (!record_agrees) bytes[record + 16] ^= 0x01;  // another CRC-32
    return bytes;
  };
  const std::string invalid = "\xE3ontent.xml";  // 'c' with its high bit set
  cases.push_back({"a local name that is not UTF-8, the index intact", document(invalid, true),
                   "content.xml", invalid, Outcome::kWhole});
  cases.push_back({"a local name with another letter, the index intact",
                   document("content.Xml", true), "content.xml", "content.Xml", Outcome::kWhole});
  cases.push_back({"a damaged name in the index, the local one sound",
                   document("content.xml", true, "contenu.xml"), "content.xml", "",
                   Outcome::kWhole});
  cases.push_back({"an index record that disagrees with the header",
                   document("content.Xml", true, "content.xml", false), "content.Xml", "",
                   Outcome::kWhole});
  cases.push_back({"a local name that is not UTF-8, without index", document(invalid, false), "",
                   "", Outcome::kLeftOut});
  cases.push_back({"a local name with a control character, without index",
                   document("conte\nt.xml", false), "", "", Outcome::kLeftOut});
  // The package is known as one only through a member found by its header's shape.
  cases.push_back({"a local name that is not UTF-8, without index, the mimetype's signature lost",
                   document(invalid, false, "content.xml", true, false), "", "",
                   Outcome::kLeftOut});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Salvaged s = Salvage(c.bytes);
    std::map<std::string, std::string> expected = {{"mimetype", kMimetype}};
    if (!c.file.empty()) expected[c.file] = kContent;
    EXPECT_TRUE(s.files == expected);
    ASSERT_EQ(s.members.size(), 2u);
    const MemberRecord& content = s.members.at(1);
    EXPECT_EQ(content.outcome, c.outcome);
    EXPECT_EQ(content.header_name, platform::FromNative(c.header_name));
    EXPECT_EQ(content.found_by, FoundBy::kLocalHeader);
  }
}

TEST(DamagedNames, OutsideAnOpenDocumentPackageAreKeptAsTheyAre) {
  ZipBuilder zip;
  zip.Add(ZipBuilder::Simple("data.bin", "first", 0));
  zip.Add(ZipBuilder::Simple("r\xE9sum\xE9.txt", "Latin-1 name", 0));
  const Salvaged s = Salvage(zip.bytes());
  EXPECT_EQ(s.file("r\xE9sum\xE9.txt"), "Latin-1 name");
  EXPECT_EQ(s.members.at(1).outcome, Outcome::kWhole);
}

TEST(MemberNames, SoundAndOpenDocumentNames) {
  struct Case {
    std::string name;
    bool sound;
    bool open_document;
  };
  const Case cases[] = {
      {"content.xml", true, true},
      {"META-INF/manifest.xml", true, true},
      {"Pictures/10000000000000C8.png", true, true},
      {"Object 12/content.xml", true, true},
      {"Object /content.xml", true, false},
      {"Object 1", true, false},
      {"contents.xml", true, false},
      {"Pictures/caf\xC3\xA9.png", true, true},
      {"Pictures/caf\xE9.png", false, true},    // Latin-1, not UTF-8
      {"Pictures/\xC0\xAF.png", false, true},   // an overlong "/"
      {"Pictures/a\x7F.png", false, true},      // DEL
      {"Pictures/a\xC2\x85.png", false, true},  // NEL, a C1 control character
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(salvage_internal::IsSoundName(c.name), c.sound);
    EXPECT_EQ(salvage_internal::IsOpenDocumentMemberName(c.name), c.open_document);
  }
}

}  // namespace
}  // namespace vellomir
