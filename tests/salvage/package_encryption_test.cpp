// Decoding and encoding encrypted members: against documents LibreOffice saved with a password,
// against members built with libcrypto as LibreOffice builds them, and on damaged bytes.
#include "salvage/package_encryption.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "salvage/odf_manifest.h"
#include "salvage/salvage.h"
#include "salvage/workspace.h"
#include "salvage/xml_part_scanner.h"
#include "support/protected_document.h"
#include "support/test_support.h"

namespace vellomir {
namespace {

using completion::ManifestReader;
using testing::ReadFile;
using testing::TempDir;
using testing::U16;

constexpr char kSamplePassword[] = "vellomir";  // of the two samples LibreOffice saved

std::unique_ptr<platform::File> Open(const std::string& path) {
  return platform::Fs().OpenSharedRead(U16(path));
}
std::unique_ptr<platform::File> Create(const std::string& path) {
  return platform::Fs().CreateFile(U16(path), platform::CreateMode::kReplace,
                                   platform::kAttrNormal);
}

// The members of a document, salvaged into a folder, and what its manifest says of each
// encrypted one.
struct Unpacked {
  std::string folder;
  std::map<std::string, MemberEncryption> encrypted;
};

Unpacked Unpack(const std::string& document, const TempDir& dir) {
  const RepairWorkspace workspace = RepairWorkspace::Below(dir.u16() + u"/");
  std::unique_ptr<platform::File> source = platform::Fs().OpenExclusiveRead(U16(document));
  EXPECT_TRUE(source);
  if (source) ExtractMembers(*source, workspace, nullptr, nullptr, nullptr);
  Unpacked unpacked{testing::U8(workspace.PathOf(RepairWorkspace::kFolderName)) + "/", {}};
  const std::set<std::string> members = {"content.xml",  "styles.xml",   "meta.xml",
                                         "settings.xml", "manifest.rdf", "encrypted-package"};
  ManifestReader reader(members);
  if (std::unique_ptr<platform::File> manifest = Open(unpacked.folder + "META-INF/manifest.xml")) {
    completion::ScanXmlPart(*manifest, {}, &reader);
  }
  for (const auto& [path, entry] : reader.encrypted()) {
    unpacked.encrypted[path] = ReadMemberEncryption(entry.attributes);
  }
  return unpacked;
}

// LibreOffice's own files: every XML part encrypted with AES-256-CBC (saved as ODF 1.3), and the
// whole package encrypted with AES-256-GCM and an Argon2id key (its default).
TEST(PackageEncryption, DecodesWhatLibreOfficeWrites) {
  struct Sample {
    const char* file;
    std::vector<std::string> members;
    MemberEncryption::Cipher cipher;
    std::string_view begins;
  };
  const Sample samples[] = {
      {"Protected-parts.ods",
       {"content.xml", "manifest.rdf", "meta.xml", "settings.xml", "styles.xml"},
       MemberEncryption::Cipher::kAes256Cbc,
       "<?xml"},
      {"Protected-package.ods",
       {"encrypted-package"},
       MemberEncryption::Cipher::kAes256Gcm,
       std::string_view("PK\x03\x04", 4)},
  };
  for (const Sample& sample : samples) {
    SCOPED_TRACE(sample.file);
    TempDir dir;
    const Unpacked unpacked =
        Unpack(std::string(VELLOMIR_TEST_DATA) + "/samples/" + sample.file, dir);
    ASSERT_EQ(unpacked.encrypted.size(), sample.members.size());
    for (const std::string& member : sample.members) {
      SCOPED_TRACE(member);
      const MemberEncryption& encryption = unpacked.encrypted.at(member);
      EXPECT_EQ(encryption.cipher, sample.cipher);
      ASSERT_TRUE(encryption.Supported());
      const std::optional<EncryptionKey> key = DeriveKey(encryption, kSamplePassword);
      ASSERT_TRUE(key);
      auto encrypted = Open(unpacked.folder + member);
      auto plain = Create(dir / "plain");
      const DecodedMember decoded = DecodeMember(encryption, *key, *encrypted, *plain);
      EXPECT_TRUE(decoded.Whole(encryption));
      EXPECT_TRUE(ReadFile(dir / "plain")->starts_with(sample.begins));
      if (sample.cipher == MemberEncryption::Cipher::kAes256Cbc) {
        EXPECT_TRUE(ChecksumMatches(encryption, *key, *encrypted));
        EXPECT_FALSE(ChecksumMatches(encryption, *DeriveKey(encryption, "Vellomir"), *encrypted));
      } else {
        EXPECT_TRUE(decoded.authenticated);
      }
    }
  }
}

// Members built as LibreOffice builds them, then damaged: decoding gives the plain bytes before
// the damage and says that the member is not whole. A cut member ends the stream; a block of
// zeros is no cipher text (sixteen zero bytes in a row never are), so the member is taken to end
// there rather than feed the inflater the random bytes it decrypts to. Random bytes over the
// cipher text do decrypt to random bytes, of which the inflater may decode a little before it
// breaks off.
TEST(PackageEncryption, DecodesADamagedMemberUpToTheDamage) {
  const std::string content = testing::TextRows(4000, 11);
  enum class Damage { kCut, kZeroed, kRandom };
  struct Case {
    const char* name;
    testing::Protection protection;
    Damage damage;
  };
  const Case cases[] = {
      {"CBC cut", testing::Protection::kEveryPart, Damage::kCut},
      {"CBC zeroed", testing::Protection::kEveryPart, Damage::kZeroed},
      {"CBC random", testing::Protection::kEveryPart, Damage::kRandom},
      {"GCM cut", testing::Protection::kWholePackage, Damage::kCut},
      {"GCM zeroed", testing::Protection::kWholePackage, Damage::kZeroed},
      {"GCM random", testing::Protection::kWholePackage, Damage::kRandom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const testing::ProtectedDocument document = MakeProtectedDocument(content, c.protection);
    const bool package = c.protection == testing::Protection::kWholePackage;
    const std::string member = package ? "encrypted-package" : "content.xml";
    ASSERT_TRUE(testing::WriteFile(dir / "Book.ods", document.bytes));
    const Unpacked unpacked = Unpack(dir / "Book.ods", dir);
    const MemberEncryption& encryption = unpacked.encrypted.at(member);
    const std::optional<EncryptionKey> key = DeriveKey(encryption, testing::kTestPassword);
    ASSERT_TRUE(key);

    // The whole member first, for the plain bytes to compare with.
    auto whole = Open(unpacked.folder + member);
    auto plain = Create(dir / "whole");
    const DecodedMember sound = DecodeMember(encryption, *key, *whole, *plain);
    EXPECT_TRUE(sound.Whole(encryption));
    const std::string expected = *ReadFile(dir / "whole");
    EXPECT_EQ(expected.size(), *encryption.plain_size);

    std::string bytes = *ReadFile(unpacked.folder + member);
    const size_t damage = bytes.size() / 2 + 5;  // inside a cipher block
    switch (c.damage) {
      case Damage::kCut:
        bytes.resize(damage);
        break;
      case Damage::kZeroed:
        bytes.replace(damage, 64, std::string(64, '\0'));
        break;
      case Damage::kRandom:
        bytes.replace(damage, 64, testing::RandomBytes(64, 3));
        break;
    }
    ASSERT_TRUE(testing::WriteFile(dir / "damaged", bytes));
    auto damaged = Open(dir / "damaged");
    plain = Create(dir / "prefix");
    const DecodedMember decoded = DecodeMember(encryption, *key, *damaged, *plain);
    EXPECT_FALSE(decoded.Whole(encryption));
    const std::string prefix = *ReadFile(dir / "prefix");
    EXPECT_EQ(prefix.size(), decoded.plain_size);
    size_t same = 0;
    while (same < prefix.size() && prefix[same] == expected[same]) ++same;
    EXPECT_GT(same, expected.size() / 4);
    EXPECT_LT(same, expected.size());
    if (c.damage != Damage::kRandom) {
      EXPECT_EQ(same, prefix.size()) << "bytes that are not the member's";
    }
  }
}

// Sets the value of the attribute `name` in the manifest entry of `member`.
void SetValue(std::string& manifest, const std::string& member, const std::string& name,
              const std::string& value) {
  const size_t entry = manifest.find("manifest:full-path=\"" + member + "\"");
  ASSERT_NE(entry, std::string::npos) << member;
  const size_t begin = manifest.find(" " + name + "=\"", entry) + name.size() + 3;
  ASSERT_LT(begin, manifest.find("</manifest:file-entry>", entry)) << name;
  manifest.replace(begin, manifest.find('"', begin) - begin, value);
}

// A member encoded here decrypts, with libcrypto alone, as its manifest entry says; short ones
// too, whose checksum covers less than a kilobyte and not the padding.
TEST(PackageEncryption, EncodesWhatLibreOfficeReads) {
  for (const auto protection :
       {testing::Protection::kEveryPart, testing::Protection::kWholePackage}) {
    for (const size_t rows : {size_t{3}, size_t{5000}}) {
      SCOPED_TRACE(std::to_string(rows) + " rows");
      TempDir dir;
      const testing::ProtectedDocument document = MakeProtectedDocument("<x/>", protection);
      ASSERT_TRUE(testing::WriteFile(dir / "Book.ods", document.bytes));
      const Unpacked unpacked = Unpack(dir / "Book.ods", dir);
      const std::string member =
          protection == testing::Protection::kEveryPart ? "content.xml" : "encrypted-package";
      MemberEncryption encryption = unpacked.encrypted.at(member);
      const std::optional<EncryptionKey> key = DeriveKey(encryption, testing::kTestPassword);
      ASSERT_TRUE(key);
      const std::string text = testing::TextRows(rows, 5);
      ASSERT_TRUE(testing::WriteFile(dir / "plain", text));

      std::optional<EncodedMember> encoded[2];
      for (int i = 0; i < 2; ++i) {
        auto in = Open(dir / "plain");
        auto out = Create(dir / ("encoded" + std::to_string(i)));
        encoded[i] = EncodeMember(encryption, *key, *in, *out);
        ASSERT_TRUE(encoded[i]);
      }
      EXPECT_NE(encoded[0]->iv, encoded[1]->iv);  // a fresh initialisation vector each time
      EXPECT_EQ(encoded[0]->iv.size(), encryption.iv.size());
      EXPECT_EQ(encoded[0]->plain_size, text.size());

      // The manifest entry with the new values, and the member, read back by the independent
      // decrypter.
      std::string manifest = *ReadFile(unpacked.folder + "META-INF/manifest.xml");
      SetValue(manifest, member, "manifest:initialisation-vector", EncodeBase64(encoded[0]->iv));
      SetValue(manifest, member, "manifest:size", std::to_string(encoded[0]->plain_size));
      if (!encoded[0]->checksum.empty()) {
        SetValue(manifest, member, "manifest:checksum", EncodeBase64(encoded[0]->checksum));
      }
      const std::map<std::string, std::string> members = {{"META-INF/manifest.xml", manifest},
                                                          {member, *ReadFile(dir / "encoded0")}};
      EXPECT_EQ(testing::DecryptMember(members, member), text);
    }
  }
}

}  // namespace
}  // namespace vellomir
