// Encryption of OpenDocument package members, as office programs write a document saved with a
// password, and the means to decode such a member and encode it again.
//
// An encrypted member is deflated, then encrypted, and stored in the container without
// compression; META-INF/manifest.xml, which is never encrypted, records per member how: the cipher
// and its initialisation vector, how the start key is made from the password, how the key is
// derived from the start key (with its salt), the size of the plain member and, for CBC, a checksum
// of the first kilobyte of the decrypted data that tells a wrong password. LibreOffice writes
// either every XML part encrypted on its own (AES-256-CBC, PBKDF2-HMAC-SHA1, SHA-256 start key,
// SHA-256 checksum) or, in its newer documents, one member "encrypted-package" that holds the
// whole package as a zip container (AES-256-GCM, Argon2id). With GCM the member's data begin with
// the initialisation vector and end with the 16-byte authentication tag.
//
// This file offers:
// - MemberEncryption: what a manifest entry says, read from its attribute texts;
// - DeriveKey: the key from a password (OpenSSL's libcrypto for the hashes and PBKDF2, libargon2
//   for Argon2id);
// - DecodeMember: decrypts an encrypted member as far as its bytes go and inflates what it can,
//   so a member cut short or damaged still yields the plain bytes before the damage;
// - EncodeMember: deflates and encrypts a plain file again with the same key and a fresh
//   initialisation vector, and gives the values its manifest entry must take.
//
// Usage:
//   const MemberEncryption encryption = ReadMemberEncryption(attributes);
//   if (std::optional<EncryptionKey> key = DeriveKey(encryption, password_utf8)) {
//     DecodedMember decoded = DecodeMember(encryption, *key, encrypted_file, plain_file);
//     ...complete plain_file...
//     std::optional<EncodedMember> encoded = EncodeMember(encryption, *key, plain_file, out);
//   }
#ifndef VELLOMIR_SALVAGE_PACKAGE_ENCRYPTION_H_
#define VELLOMIR_SALVAGE_PACKAGE_ENCRYPTION_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vellomir {

// The member of a newer document that holds the whole package, encrypted.
inline constexpr std::string_view kEncryptedPackageName = "encrypted-package";

// The attribute texts of one manifest entry that describe its encryption, as they stand (entities
// resolved). A text that is absent is empty.
struct EncryptionAttributes {
  std::string size;  // manifest:size of the file entry: the plain member's size
  std::string checksum_type;
  std::string checksum;
  std::string algorithm;
  std::string initialisation_vector;
  std::string start_key_generation;
  std::string start_key_size;
  std::string key_derivation;
  std::string iteration_count;
  std::string salt;
  std::string key_size;
  std::string argon2_iterations;
  std::string argon2_memory;  // in KiB
  std::string argon2_lanes;
};

// One member's encryption, as its manifest entry gives it.
struct MemberEncryption {
  enum class Cipher { kUnsupported, kAes256Cbc, kAes256Gcm };
  enum class StartKey { kUnsupported, kSha256, kSha1 };
  enum class Derivation { kUnsupported, kPbkdf2, kArgon2id };
  enum class Checksum { kNone, kUnsupported, kSha256FirstKiB, kSha1FirstKiB };

  Cipher cipher = Cipher::kUnsupported;
  std::vector<uint8_t> iv;
  StartKey start_key = StartKey::kUnsupported;
  Derivation derivation = Derivation::kUnsupported;
  uint32_t iterations = 0;  // PBKDF2's iteration count, or Argon2's passes
  uint32_t argon2_memory_kib = 0;
  uint32_t argon2_lanes = 0;
  std::vector<uint8_t> salt;
  Checksum checksum_type = Checksum::kNone;
  std::vector<uint8_t> checksum;
  std::optional<uint64_t> plain_size;

  // Every value is one this program can use, within bounds that keep a hostile manifest from
  // asking for hours of key derivation or gigabytes of memory.
  bool Supported() const;
};

MemberEncryption ReadMemberEncryption(const EncryptionAttributes& attributes);

// A derived key; wiped from memory when it goes.
class EncryptionKey {
 public:
  static constexpr size_t kSize = 32;  // AES-256
  EncryptionKey() = default;
  ~EncryptionKey();
  EncryptionKey(const EncryptionKey& other) = default;
  EncryptionKey& operator=(const EncryptionKey& other) = default;

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// The key for `password` (its UTF-8 bytes). Nothing when the encryption is not supported or the
// derivation failed.
std::optional<EncryptionKey> DeriveKey(const MemberEncryption& encryption,
                                       std::string_view password);

struct DecodedMember {
  enum class ChecksumVerdict { kNone, kMatches, kDiffers };

  uint64_t plain_size = 0;  // bytes written to the plain file
  // The deflated stream ended by itself, before any damage and within the expected size.
  bool stream_ended = false;
  // GCM: the authentication tag confirmed every byte. Always false for CBC.
  bool authenticated = false;
  // The checksum of the first kilobyte, where the entry has one.
  ChecksumVerdict checksum = ChecksumVerdict::kNone;
  bool write_failed = false;

  // The whole member decoded: its stream ended at the size the manifest gives, and nothing says
  // a byte of it was changed.
  bool Whole(const MemberEncryption& encryption) const;
};

// Decrypts `encrypted` from its first byte and inflates the result into `plain`, as far as the
// bytes allow: a cut or damaged member yields the plain bytes before the damage. At most the
// manifest's plain size is written (4 GiB without one), so a damaged stream cannot fill the disk.
DecodedMember DecodeMember(const MemberEncryption& encryption, const EncryptionKey& key,
                           platform::File& encrypted, platform::File& plain);

// Whether `key` opens `encrypted`, by the checksum of its decrypted first kilobyte: a quick test of
// a password on a member that came out whole. False when the entry has no checksum.
bool ChecksumMatches(const MemberEncryption& encryption, const EncryptionKey& key,
                     platform::File& encrypted);

// The values a manifest entry takes for a member encoded afresh.
struct EncodedMember {
  std::vector<uint8_t> iv;
  std::vector<uint8_t> checksum;  // empty when the entry has no checksum
  uint64_t plain_size = 0;
};

// Deflates `plain` from its first byte and encrypts it into `encrypted` (written from its
// position) with the same cipher, key and checksum kind and a fresh initialisation vector of the
// same length. Nothing when reading, writing or the cipher failed.
std::optional<EncodedMember> EncodeMember(const MemberEncryption& encryption,
                                          const EncryptionKey& key, platform::File& plain,
                                          platform::File& encrypted);

// Overwrites a secret (a password) before its memory is given back, and empties it.
void WipeSecret(std::string& secret);
void WipeSecret(std::u16string& secret);

// Base64 as manifests write binary values.
std::string EncodeBase64(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace vellomir

#endif  // VELLOMIR_SALVAGE_PACKAGE_ENCRYPTION_H_
