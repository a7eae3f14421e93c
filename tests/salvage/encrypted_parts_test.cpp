// The completion step's handling of encrypted parts, on salvaged workspaces: what counts as
// encrypted, when a password is asked for, and what a manifest entry's values must be.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "salvage/odf_manifest.h"
#include "salvage/package_encryption.h"
#include "salvage/part_completion.h"
#include "salvage/salvage.h"
#include "salvage/workspace.h"
#include "support/protected_document.h"
#include "support/test_support.h"

namespace vellomir {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::U16;

constexpr char kSpreadsheetType[] = "application/vnd.oasis.opendocument.spreadsheet";
const std::string kPlainManifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest:manifest "
    "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
    "<manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"" +
    std::string(kSpreadsheetType) +
    "\"/><manifest:file-entry manifest:full-path=\"content.xml\" "
    "manifest:media-type=\"text/xml\"/></manifest:manifest>";

class EncryptedPartsTest : public ::testing::Test {
 protected:
  std::string Folder() const { return dir_ / "TempDirZanth/"; }
  void Put(const std::string& member, const std::string& bytes) {
    const size_t slash = member.rfind('/');
    testing::MakeFolders(Folder() + (slash == std::string::npos ? "" : member.substr(0, slash)));
    ASSERT_TRUE(testing::WriteFile(Folder() + member, bytes));
  }
  std::string Get(const std::string& member) const {
    return ReadFile(Folder() + member).value_or("<none>");
  }
  // Salvages `document` into an empty workspace, as the pipeline does.
  void Salvage(const std::string& document) {
    testing::RemoveTree(Folder());
    ASSERT_TRUE(testing::WriteFile(dir_ / "Book.ods", document));
    auto source = platform::Fs().OpenExclusiveRead(U16(dir_ / "Book.ods"));
    ASSERT_TRUE(source);
    ExtractMembers(*source, RepairWorkspace::Below(dir_.u16() + u"/"), nullptr, nullptr, nullptr);
  }
  CompletionResult Complete(std::set<std::string> damaged = {}, const char* password = nullptr) {
    CompletionOptions options;
    for (const std::string& member : damaged) options.unconfirmed_files.insert(U16(member));
    const std::unique_ptr<platform::Folder> scratch = platform::Fs().OpenFolder(dir_.u16());
    options.scratch_folder = scratch.get();
    options.ask_password = [this, password]() -> std::optional<std::u16string> {
      ++asked_;
      if (password == nullptr) return std::nullopt;
      return U16(password);
    };
    return CompleteDamagedParts(U16(Folder()), u"/home/me/Book.ods", options);
  }

  testing::ScopedTempFolder temp_;
  TempDir dir_;
  int asked_ = 0;
};

// Without a manifest to say so, only parts whose bytes are not text and take many values are
// taken for encrypted ones; a plain part zeroed or garbled by the damage is still completed (or
// removed) and the manifest written afresh. A manifest without encryption data says the parts
// are plain, whatever they hold.
TEST_F(EncryptedPartsTest, TellsEncryptedPartsFromDamagedPlainOnes) {
  const std::string random = testing::RandomBytes(3000, 9);
  struct Case {
    const char* name;
    std::map<std::string, std::string> members;
    EncryptionOutcome outcome;
    bool manifest_written;
  };
  const Case cases[] = {
      {"zeroed plain part",
       {{"content.xml", std::string(3000, '\0')}},
       EncryptionOutcome::kNone,
       true},
      {"text that is not XML",
       {{"content.xml", testing::TextRows(100, 1)}},
       EncryptionOutcome::kNone,
       true},
      {"random bytes, plain manifest",
       {{"content.xml", random}, {"META-INF/manifest.xml", kPlainManifest}},
       EncryptionOutcome::kNone,
       false},
      {"random bytes, no manifest",
       {{"content.xml", random}},
       EncryptionOutcome::kKeyParametersLost,
       false},
      // About one encrypted part in 256 begins with "<", and a few in 65,536 with a pair that
      // begins UTF-16 text: the bytes after them tell.
      {"random bytes that begin with \"<\", no manifest",
       {{"content.xml", "<" + random}},
       EncryptionOutcome::kKeyParametersLost,
       false},
      {"random bytes that begin with a UTF-16 byte order mark, no manifest",
       {{"content.xml", "\xFF\xFE" + random}},
       EncryptionOutcome::kKeyParametersLost,
       false},
      {"an encrypted package, no manifest",
       {{"encrypted-package", "short"}},
       EncryptionOutcome::kKeyParametersLost,
       false},
      {"a part too short to tell beside one that looks encrypted",
       {{"content.xml", random}, {"meta.xml", std::string("\x8F\x01\x7C", 3)}},
       EncryptionOutcome::kKeyParametersLost,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RemoveTree(Folder());
    Put("mimetype", kSpreadsheetType);
    Put("styles.xml", "<office:document-styles/>");
    for (const auto& [member, bytes] : c.members) Put(member, bytes);
    const bool had_manifest = c.members.count("META-INF/manifest.xml") != 0;
    const CompletionResult result = Complete();
    EXPECT_EQ(result.encryption, c.outcome);
    EXPECT_EQ(testing::Exists(Folder() + "META-INF/manifest.xml"),
              c.manifest_written || had_manifest);
    if (c.outcome == EncryptionOutcome::kKeyParametersLost) {
      for (const auto& [member, bytes] : c.members) EXPECT_EQ(Get(member), bytes) << member;
      EXPECT_EQ(result.parts.size(), c.members.size());
      for (const CompletedPart& part : result.parts) {
        EXPECT_EQ(part.action, CompletedPart::Action::kKeptEncrypted);
      }
    }
  }
  EXPECT_EQ(asked_, 0);
}

// A password is asked for once per document, and only when it can be of use: when a damaged
// part is encrypted, with key parameters the manifest still holds, in a way this program can
// decrypt.
TEST_F(EncryptedPartsTest, AsksForThePasswordOnlyWhenItCanBeOfUse) {
  const testing::ProtectedDocument document =
      MakeProtectedDocument(testing::SheetContent(400, 7), testing::Protection::kEveryPart);
  Salvage(document.bytes);
  const std::string sound_manifest = Get("META-INF/manifest.xml");

  EXPECT_EQ(Complete().encryption, EncryptionOutcome::kIntact);
  EXPECT_EQ(asked_, 0);

  // Two damaged parts, one question; the password completes one and removes the other, of which
  // nothing could be kept.
  const std::string whole_content = Get("content.xml");
  Put("content.xml", whole_content.substr(0, whole_content.size() / 2));
  Put("styles.xml", Get("styles.xml").substr(0, 100));
  const CompletionResult completed =
      Complete({"content.xml", "styles.xml"}, testing::kTestPassword);
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(completed.encryption, EncryptionOutcome::kCompleted);
  ASSERT_EQ(completed.parts.size(), 2u);
  for (const CompletedPart& part : completed.parts) EXPECT_TRUE(part.encrypted);
  EXPECT_NE(Get("META-INF/manifest.xml"), sound_manifest);

  // A damaged part encrypted in a way this program does not decrypt: no question, kept.
  asked_ = 0;
  Salvage(document.bytes);
  std::string manifest = Get("META-INF/manifest.xml");
  const size_t cbc = manifest.find("http://www.w3.org/2001/04/xmlenc#aes256-cbc");
  manifest.replace(cbc, 43, "Blowfish CFB");
  Put("META-INF/manifest.xml", manifest);
  const std::string content = Get("content.xml");
  const CompletionResult unsupported = Complete({"content.xml"}, testing::kTestPassword);
  EXPECT_EQ(asked_, 0);
  EXPECT_EQ(unsupported.encryption, EncryptionOutcome::kNotSupported);
  EXPECT_EQ(Get("content.xml"), content);
  EXPECT_EQ(Get("META-INF/manifest.xml"), manifest);
}

// A manifest cut short is no base for decrypting: the parts it names are kept, and the manifest
// is left as it was rather than written afresh without their key parameters.
TEST_F(EncryptedPartsTest, KeepsAManifestCutShortAndTheParts) {
  const testing::ProtectedDocument document =
      MakeProtectedDocument(testing::SheetContent(50, 7), testing::Protection::kEveryPart);
  Salvage(document.bytes);
  const std::string cut = Get("META-INF/manifest.xml").substr(0, 900);
  Put("META-INF/manifest.xml", cut);
  const std::string content = Get("content.xml");
  const CompletionResult result = Complete({"content.xml"}, testing::kTestPassword);
  EXPECT_EQ(result.encryption, EncryptionOutcome::kKeyParametersLost);
  EXPECT_EQ(Get("META-INF/manifest.xml"), cut);
  EXPECT_EQ(Get("content.xml"), content);
  EXPECT_EQ(asked_, 0);
}

// Only the value of the named attribute changes, wherever the tag has it and however it is
// quoted and spaced.
TEST(ManifestValues, ChangesOneAttributeOfATag) {
  struct Case {
    const char* tag;
    const char* name;
    std::optional<std::string> changed;
  };
  const Case cases[] = {
      {"<m:a m:size=\"10\" m:sizes=\"2\"/>", "m:size", "<m:a m:size=\"99\" m:sizes=\"2\"/>"},
      {"<m:a m:sizes=\"2\" m:size=\"10\">", "m:size", "<m:a m:sizes=\"2\" m:size=\"99\">"},
      {"<m:a\n  m:size = '10'\t/>", "m:size", "<m:a\n  m:size = '99'\t/>"},
      {"<m:a x=\"m:size=&quot;1&quot;\"/>", "m:size", std::nullopt},
      {"<m:a m:other=\"10\"/>", "m:size", std::nullopt},
      {"<m:a m:size=\"10/>", "m:size", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(completion::WithAttributeValue(c.tag, c.name, "99"), c.changed) << c.tag;
  }
}

// What a manifest may ask for, and what it may not: unknown algorithms and parameters beyond
// what any office program writes (which would cost minutes or gigabytes) are refused.
TEST(ManifestValues, ReadsOnlyEncryptionThatCanBeDecrypted) {
  EncryptionAttributes cbc;
  cbc.algorithm = "http://www.w3.org/2001/04/xmlenc#aes256-cbc";
  cbc.initialisation_vector = "gsKZVVC3EiWWkkyWUHEupQ==";
  cbc.start_key_generation = "http://www.w3.org/2000/09/xmldsig#sha256";
  cbc.start_key_size = "32";
  cbc.key_derivation = "PBKDF2";
  cbc.iteration_count = "100000";
  cbc.salt = "Q/MoG9HfeOmkSRvmmXYIEQ==";
  cbc.key_size = "32";
  cbc.checksum_type = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0#sha256-1k";
  cbc.checksum = "UFiz5+4pBSOXrkC4we4K+ZvBy0FiHeBBp9I1y4l2zeg=";
  cbc.size = "14074";
  EncryptionAttributes gcm;
  gcm.algorithm = "http://www.w3.org/2009/xmlenc11#aes256-gcm";
  gcm.initialisation_vector = "kBNZebX5qot2ax1D";
  gcm.start_key_generation = "http://www.w3.org/2001/04/xmlenc#sha256";
  gcm.key_derivation = "urn:org:documentfoundation:names:experimental:office:manifest:argon2id";
  gcm.argon2_iterations = "3";
  gcm.argon2_memory = "65536";
  gcm.argon2_lanes = "4";
  gcm.salt = "u+CyajZ5L7qZYPgE03AkdQ==";
  gcm.key_size = "32";

  struct Case {
    const char* name;
    EncryptionAttributes attributes;
    bool supported;
  };
  const auto with = [](EncryptionAttributes a, std::string EncryptionAttributes::*field,
                       std::string value) {
    a.*field = std::move(value);
    return a;
  };
  using A = EncryptionAttributes;
  const Case cases[] = {
      {"LibreOffice's CBC", cbc, true},
      {"LibreOffice's GCM", gcm, true},
      {"a SHA-1 start key by default",
       with(with(cbc, &A::start_key_generation, ""), &A::start_key_size, ""), true},
      {"Blowfish", with(cbc, &A::algorithm, "Blowfish CFB"), false},
      {"a CBC vector of 12 bytes", with(cbc, &A::initialisation_vector, "kBNZebX5qot2ax1D"), false},
      {"no vector", with(cbc, &A::initialisation_vector, "not base64!"), false},
      {"no iterations", with(cbc, &A::iteration_count, "0"), false},
      {"too many iterations", with(cbc, &A::iteration_count, "10000001"), false},
      {"a salt of 4 bytes", with(cbc, &A::salt, "AAAAAA=="), false},
      {"a 128-bit key", with(cbc, &A::key_size, "16"), false},
      {"an unknown checksum", with(cbc, &A::checksum_type, "MD5/1K"), false},
      {"a checksum too short", with(cbc, &A::checksum, "AAAA"), false},
      {"a SHA-1 start key of 32 bytes",
       with(cbc, &A::start_key_generation, "http://www.w3.org/2000/09/xmldsig#sha1"), false},
      {"Argon2 over 1 GiB", with(gcm, &A::argon2_memory, "1048577"), false},
      {"Argon2 in 0 lanes", with(gcm, &A::argon2_lanes, "0"), false},
      {"Argon2 for 17 passes", with(gcm, &A::argon2_iterations, "17"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadMemberEncryption(c.attributes).Supported(), c.supported) << c.name;
  }
  EXPECT_EQ(ReadMemberEncryption(cbc).plain_size, 14074u);
}

}  // namespace
}  // namespace vellomir
