// Documents saved with a password, through the whole pipeline: a sound one comes back equal, a
// damaged one keeps its encrypted parts unless the password is given, and with the password its
// content comes back up to the damage, encrypted again so that the password opens it.
#include <expat.h>
#include <gtest/gtest.h>

#include "engine/repair_engine.h"
#include "support/protected_document.h"
#include "support/test_support.h"

namespace vellomir {
namespace {

using testing::kTestPassword;
using testing::MakeProtectedDocument;
using testing::ProtectedDocument;
using testing::Protection;
using testing::ReadFile;
using testing::U16;

bool IsWellFormed(const std::string& xml) {
  XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// `completed` is `original` up to the end of one of its rows, closed.
::testing::AssertionResult KeepsRowsBeforeTheDamage(const std::string& completed,
                                                    const std::string& original) {
  if (!IsWellFormed(completed)) return ::testing::AssertionFailure() << "not well-formed";
  if (!completed.ends_with(std::string_view(testing::kSheetContentClose)))
    return ::testing::AssertionFailure() << "not closed";
  const std::string kept =
      completed.substr(0, completed.size() - std::string_view(testing::kSheetContentClose).size());
  if (!original.starts_with(kept)) return ::testing::AssertionFailure() << "not the original's";
  if (!kept.ends_with("</table:table-row>")) return ::testing::AssertionFailure() << "half a row";
  return ::testing::AssertionSuccess();
}

enum class Damage {
  kNone,
  kZeroedInContent,    // 512 bytes zeroed in the middle of the encrypted content (or package)
  kCutBeforeManifest,  // the file ends in the middle of the last encrypted member
};

// What the result holds.
enum class Expect {
  kAsSource,             // every member byte for byte as the source stores it
  kContentCompleted,     // content.xml decrypts (with the manifest's new values) to its rows
  kPackageCompleted,     // the package decrypts to one whose content.xml holds its rows
  kKeptWithoutManifest,  // the members as salvaged, and no manifest
};

struct Case {
  const char* name;
  Protection protection;
  Damage damage;
  const char* password;               // what the view answers when asked; null: no password
  std::vector<std::u16string> lines;  // of the completion step, between its first and last
  int asked;                          // how often a password was asked for
  EncryptionOutcome outcome;
  Expect expect;
};

const std::u16string kNeeded(kLogPasswordNeeded);
const std::u16string kWrong(kLogWrongPassword);
const std::u16string kLost(kLogKeyParametersLost);

const Case kCases[] = {
    {"sound parts",
     Protection::kEveryPart,
     Damage::kNone,
     kTestPassword,
     {},
     0,
     EncryptionOutcome::kIntact,
     Expect::kAsSource},
    {"sound package",
     Protection::kWholePackage,
     Damage::kNone,
     kTestPassword,
     {},
     0,
     EncryptionOutcome::kIntact,
     Expect::kAsSource},
    {"damaged part, no password",
     Protection::kEveryPart,
     Damage::kZeroedInContent,
     nullptr,
     {u"Part kept encrypted : content.xml", kNeeded},
     1,
     EncryptionOutcome::kPasswordNeeded,
     Expect::kAsSource},
    {"damaged part, wrong password",
     Protection::kEveryPart,
     Damage::kZeroedInContent,
     "sesame",
     {u"Part kept encrypted : content.xml", kWrong},
     1,
     EncryptionOutcome::kWrongPassword,
     Expect::kAsSource},
    {"damaged part, password",
     Protection::kEveryPart,
     Damage::kZeroedInContent,
     kTestPassword,
     {u"Part completed : content.xml"},
     1,
     EncryptionOutcome::kCompleted,
     Expect::kContentCompleted},
    {"damaged package, no password",
     Protection::kWholePackage,
     Damage::kZeroedInContent,
     nullptr,
     {u"Part kept encrypted : encrypted-package", kNeeded},
     1,
     EncryptionOutcome::kPasswordNeeded,
     Expect::kAsSource},
    {"damaged package, wrong password",
     Protection::kWholePackage,
     Damage::kZeroedInContent,
     "sesame",
     {u"Part kept encrypted : encrypted-package", kWrong},
     1,
     EncryptionOutcome::kWrongPassword,
     Expect::kAsSource},
    {"damaged package, password",
     Protection::kWholePackage,
     Damage::kZeroedInContent,
     kTestPassword,
     {u"Part completed : content.xml", u"Part rebuilt : META-INF/manifest.xml",
      u"Part completed : encrypted-package"},
     1,
     EncryptionOutcome::kCompleted,
     Expect::kPackageCompleted},
    // The manifest is written last: a file cut short loses every key parameter with it.
    {"parts cut before the manifest",
     Protection::kEveryPart,
     Damage::kCutBeforeManifest,
     kTestPassword,
     {u"Part kept encrypted : content.xml", u"Part kept encrypted : meta.xml",
      u"Part kept encrypted : settings.xml", u"Part kept encrypted : styles.xml", kLost},
     0,
     EncryptionOutcome::kKeyParametersLost,
     Expect::kKeptWithoutManifest},
    {"package cut before the manifest",
     Protection::kWholePackage,
     Damage::kCutBeforeManifest,
     kTestPassword,
     {u"Part kept encrypted : encrypted-package", kLost},
     0,
     EncryptionOutcome::kKeyParametersLost,
     Expect::kKeptWithoutManifest},
};

std::string Damaged(const ProtectedDocument& document, Damage damage) {
  std::string bytes = document.bytes;
  const bool package = document.placed.count("encrypted-package") != 0;
  switch (damage) {
    case Damage::kNone:
      break;
    case Damage::kZeroedInContent:
      return testing::ZeroedInTheMiddle(document, package ? "encrypted-package" : "content.xml",
                                        512);
    case Damage::kCutBeforeManifest: {
      const auto& last = document.placed.at(package ? "encrypted-package" : "styles.xml");
      bytes.resize((last.data_offset + last.data_end) / 2);
      break;
    }
  }
  return bytes;
}

// The members as the (damaged) source stores them: the encrypted ones stored, the manifest
// deflated. A member cut short gives what the source still holds of it.
std::map<std::string, std::string> SourceMembers(const ProtectedDocument& document,
                                                 const std::string& source) {
  std::map<std::string, std::string> members;
  for (const auto& [name, placed] : document.placed) {
    if (placed.data_offset >= source.size()) continue;
    const std::string bytes =
        source.substr(placed.data_offset, placed.data_end - placed.data_offset);
    members[name] = name == "META-INF/manifest.xml" ? testing::Inflate(bytes) : bytes;
  }
  return members;
}

class ProtectedDocumentTest : public ::testing::TestWithParam<Case> {
 protected:
  testing::ScopedTempFolder temp_;
  testing::TempDir dir_;
};

TEST_P(ProtectedDocumentTest, RepairsAsThePasswordAllows) {
  const Case& c = GetParam();
  const std::string original = testing::SheetContent(3000, 7);
  const ProtectedDocument document = MakeProtectedDocument(original, c.protection);
  const std::string source = Damaged(document, c.damage);
  ASSERT_TRUE(testing::WriteFile(dir_ / "Book.ods", source));

  int asked = 0;
  RepairOptions options;
  options.ask_password = [&](const platform::Path& document_path) {
    ++asked;
    EXPECT_EQ(document_path, U16(dir_ / "Book.ods"));
    return c.password ? std::optional<std::u16string>(U16(c.password)) : std::nullopt;
  };
  TextRepairLog log;
  FileOutcome outcome;
  {
    CRepairEngine engine(options);
    ASSERT_TRUE(engine.RepairFile(U16(dir_ / "Book.ods"), U16(dir_.path() + "/"), &log));
    outcome = engine.Outcome();
  }

  std::u16string expected_lines;
  if (!c.lines.empty()) {
    expected_lines = u"Completing damaged parts..\r\n";
    for (const std::u16string& line : c.lines) expected_lines += line + u"\r\n";
    expected_lines += u"Completing damaged parts Done..\r\n";
  }
  const std::u16string text = log.Text();
  const size_t from = text.find(u"Extracting file content Done..\r\n") + 32;
  EXPECT_EQ(text.substr(from, text.find(u"Making new file..") - from), expected_lines);
  EXPECT_EQ(asked, c.asked);
  EXPECT_EQ(outcome.completion.encryption, c.outcome);
  EXPECT_EQ(ReadFile(dir_ / "Book.ods"), source);

  std::string problem;
  const auto listing = testing::ReadZipListingFile(dir_ / "REC_Book.ods", &problem);
  ASSERT_TRUE(listing) << problem;
  const auto result = testing::ReadZipMembers(*ReadFile(dir_ / "REC_Book.ods"));
  const std::map<std::string, std::string> stored = SourceMembers(document, source);
  ASSERT_TRUE(result);
  // Encrypted members are stored as they are, never compressed once more.
  for (const auto& entry : listing->entries) {
    if (entry.name != "META-INF/manifest.xml") {
      EXPECT_EQ(entry.method, 0) << entry.name;
    }
  }

  switch (c.expect) {
    case Expect::kAsSource:
      EXPECT_EQ(*result, stored);
      break;
    case Expect::kContentCompleted: {
      const std::optional<std::string> content = testing::DecryptMember(*result, "content.xml");
      ASSERT_TRUE(content);
      EXPECT_TRUE(KeepsRowsBeforeTheDamage(*content, original));
      for (const char* part : {"styles.xml", "meta.xml", "settings.xml"}) {
        EXPECT_EQ(result->at(part), stored.at(part)) << part;
        EXPECT_EQ(testing::DecryptMember(*result, part), document.parts.at(part)) << part;
      }
      break;
    }
    case Expect::kPackageCompleted: {
      const std::optional<std::string> package =
          testing::DecryptMember(*result, "encrypted-package");
      ASSERT_TRUE(package);
      const auto inner = testing::ReadZipMembers(*package);
      ASSERT_TRUE(inner);
      EXPECT_TRUE(KeepsRowsBeforeTheDamage(inner->at("content.xml"), original));
      EXPECT_EQ(inner->at("mimetype"), "application/vnd.oasis.opendocument.spreadsheet");
      EXPECT_EQ(inner->count("META-INF/manifest.xml"), 1u);
      break;
    }
    case Expect::kKeptWithoutManifest:
      EXPECT_EQ(*result, stored);
      EXPECT_EQ(result->count("META-INF/manifest.xml"), 0u);
      break;
  }
}

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtectedDocumentTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace vellomir
