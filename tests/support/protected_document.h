// Spreadsheets saved with a password, built as LibreOffice writes them, and the decryption of a
// result's members to check it. Both use libcrypto and libargon2 directly, never the program's own
// code, so that a test compares the program with the format and not with itself.
//
// LibreOffice writes one of two layouts (seen in its own files):
// - every part on its own: each XML part is deflated, padded, encrypted with AES-256-CBC under a
//   key from PBKDF2-HMAC-SHA1 over the SHA-256 of the password, and stored; its manifest entry
//   gives the initialisation vector, the salt, the iteration count, the plain size and the SHA-256
//   of the first kilobyte of the decrypted (still deflated, unpadded) bytes;
// - the whole package: the package is zipped, deflated, encrypted with AES-256-GCM under an
//   Argon2id key and stored as "encrypted-package", its data the initialisation vector, the cipher
//   text and the 16-byte tag; the manifest lists that member alone.
// The key parameters here are small (LibreOffice uses 100,000 iterations and 64 MiB) so that the
// tests stay quick; the manifest gives them, so the program reads them as it reads any others.
#ifndef VELLOMIR_TESTS_SUPPORT_PROTECTED_DOCUMENT_H_
#define VELLOMIR_TESTS_SUPPORT_PROTECTED_DOCUMENT_H_

#include <map>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace vellomir::testing {

inline constexpr char kTestPassword[] = "s\xC3\xA9same 42";  // "sésame 42": UTF-8 counts

enum class Protection { kEveryPart, kWholePackage };

struct ProtectedDocument {
  std::string bytes;
  // Where each member of the container lies (for the whole package: "encrypted-package").
  std::map<std::string, ZipBuilder::Placed> placed;
  // The plain parts as they were before encryption.
  std::map<std::string, std::string> parts;
};

// A spreadsheet package with `content` and small styles, meta and settings parts, saved with
// `password` in the given layout.
ProtectedDocument MakeProtectedDocument(const std::string& content, Protection protection,
                                        const std::string& password = kTestPassword);

// The document's bytes with `count` bytes zeroed in the middle of `member`'s stored data.
std::string ZeroedInTheMiddle(const ProtectedDocument& document, const std::string& member,
                              size_t count);

// The plain bytes of `member` among `members` (name -> bytes as the container stores them), as
// its manifest entry in META-INF/manifest.xml says to decrypt them: the checksum and the GCM tag
// must agree and the stream must inflate to its end at the manifest's size. Nothing otherwise.
// For "encrypted-package" the plain bytes are the inner package.
std::optional<std::string> DecryptMember(const std::map<std::string, std::string>& members,
                                         const std::string& member,
                                         const std::string& password = kTestPassword);

}  // namespace vellomir::testing

#endif  // VELLOMIR_TESTS_SUPPORT_PROTECTED_DOCUMENT_H_
