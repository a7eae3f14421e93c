/*
 * Builds password-protected spreadsheet packages for tests and reads their members back.
 * MakeProtectedDocument seeds a generator and hands the parts to EveryPart, which encrypts each
 * part on its own with a PBKDF2 key and AES-256-CBC, or to WholePackage, which zips all parts,
 * deflates the whole package and encrypts it once with an Argon2id key and AES-256-GCM. Both write
 * a manifest holding the salts, vectors and counts that DecryptMember reads to reverse either
 * form. ZeroedInTheMiddle damages one member's data, using the offsets recorded in `placed`, so
 * tests can see how readers fail.
 */
#include "support/protected_document.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <vector>

namespace vellomir::testing {
namespace {

constexpr char kSpreadsheetType[] = "application/vnd.oasis.opendocument.spreadsheet";
// These counts go both into the key derivation and, as text, into the manifest, so the reader
// derives with the same values the writer used.
constexpr uint32_t kPbkdf2Iterations = 1000;
constexpr uint32_t kArgon2Passes = 2;
constexpr uint32_t kArgon2MemoryKib = 256;
constexpr uint32_t kArgon2Lanes = 2;
// The GCM vector is 12 bytes, unlike the 16-byte CBC vectors; WholePackage draws it at this size,
// and the tag is 16 bytes at the end of the encrypted data.
constexpr size_t kGcmIvSize = 12;
constexpr size_t kGcmTagSize = 16;

// Salts and initialisation vectors. LibreOffice draws them at random; here they come from a seeded
// generator, so that a damaged document decrypts to the same bytes in every run.
std::string RandomString(std::mt19937& generator, size_t size) {
  // Each call to the generator gives 32 bits, of which only the low 8 are kept per byte; the order
  // of calls fixes which bytes each salt and vector gets.
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Views a string's bytes as the unsigned char pointer that the OpenSSL calls take.
const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

// Derives a 32-byte key with HMAC-SHA1; the return value of the call is not checked.
std::string Pbkdf2(const std::string& start_key, const std::string& salt, uint32_t iterations) {
  std::string key(32, '\0');
  PKCS5_PBKDF2_HMAC(start_key.data(), static_cast<int>(start_key.size()), U(salt),
                    static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha1(), 32,
                    reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

std::string Argon2id(const std::string& start_key, const std::string& salt, uint32_t passes,
                     uint32_t memory_kib, uint32_t lanes) {
  std::string key(32, '\0');
  // An empty key on failure, so a failed derivation makes the later cipher calls fail or decrypt
  // wrongly rather than return early here.
  if (argon2id_hash_raw(passes, memory_kib, lanes, start_key.data(), start_key.size(), salt.data(),
                        salt.size(), key.data(), key.size()) != ARGON2_OK) {
    return {};
  }
  return key;
}

// Frees the cipher context when a Context goes out of scope, so every early return below releases
// it.
struct ContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

enum class Mode { kCbc, kGcm };
enum class Direction { kDecrypt, kEncrypt };

// Runs `in` through a cipher: AES-256-CBC (padding added when encrypting, left on when
// decrypting) or AES-256-GCM (`tag` written or checked). Nothing when the cipher fails.
std::optional<std::string> Cipher(Mode mode, Direction way, const std::string& key,
                                  const std::string& iv, std::string_view in,
                                  std::string* tag = nullptr) {
  const bool gcm = mode == Mode::kGcm;
  const int encrypt = way == Direction::kEncrypt ? 1 : 0;
  Context c(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc();
  // The cipher is set up first without key or vector, so that for GCM the vector length can be
  // changed before the vector itself is given on the next call.
  if (EVP_CipherInit_ex(c.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1) return {};
  if (gcm)
    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  if (EVP_CipherInit_ex(c.get(), nullptr, nullptr, U(key), U(iv), encrypt) != 1) return {};
  // Padding is left on the decrypted data; DecryptMember strips it by hand. With padding off, CBC
  // input that is not a multiple of 16 bytes makes the final step fail.
  if (!encrypt) EVP_CIPHER_CTX_set_padding(c.get(), 0);
  // The extra 32 bytes leave room for the padding block that CBC encryption adds; 100 plain bytes
  // become 112.
  std::string out(in.size() + 32, '\0');
  int n = 0;
  int total = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(c.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return {};
  }
  total = n;
  // For decryption the expected tag must be set before the final step, which then fails if the
  // data or tag was changed.
  if (gcm && !encrypt) {
    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag->size()), tag->data());
  }
  if (EVP_CipherFinal_ex(c.get(), o + total, &n) != 1) return {};
  total += n;
  out.resize(static_cast<size_t>(total));
  // The tag is only available after the final step, so it is read last.
  if (gcm && encrypt) {
    tag->assign(kGcmTagSize, '\0');
    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag->data());
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  // Four characters per started group of three bytes, plus one for the terminating zero that the
  // encoder writes; 16 bytes take 24 characters and a buffer of 25.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), U(bytes),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

// The decoder counts each '=' as a zero byte, so those bytes are cut off after; a 16-byte salt is
// 24 characters ending in "==", decodes to 18 bytes and is cut to 16.
std::string Unbase64(const std::string& text) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()), U(text),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  bytes.resize(static_cast<size_t>(n) - padding);
  return bytes;
}

// A raw deflate that must reach the stream's end; nothing otherwise.
std::optional<std::string> InflateWhole(std::string_view raw) {
  z_stream stream{};
  // Negative window bits select raw deflate without a zlib header.
  if (inflateInit2(&stream, -15) != Z_OK) return {};
  std::string out;
  std::vector<char> buffer(1 << 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream.avail_in = static_cast<uInt>(raw.size());
  int status = Z_OK;
  // Z_OK means progress was made; Z_STREAM_END ends the loop with success, while running out of
  // input early gives Z_BUF_ERROR and so nothing.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return {};
  return out;
}

// The value of attribute `name` in `text`, as the manifests here write attributes.
std::string Attribute(const std::string& text, const std::string& name) {
  // Only the first occurrence is found, and the leading space keeps "salt" from matching inside a
  // longer name. A missing attribute gives the empty string.
  const size_t at = text.find(" " + name + "=\"");
  if (at == std::string::npos) return {};
  // Skips the space, `=` and opening quote: for "manifest:salt", 13 characters, the value starts
  // 16 bytes after the match.
  const size_t begin = at + name.size() + 3;
  return text.substr(begin, text.find('"', begin) - begin);
}

// The loext namespace is declared for the Argon2 attributes that only WholePackage writes.
const std::string kManifestHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
    "manifest:version=\"1.3\" "
    "xmlns:loext=\"urn:org:documentfoundation:names:experimental:office:xmlns:loext:1.0\">\n";
const std::string kRootEntry =
    " <manifest:file-entry manifest:full-path=\"/\" "
    "manifest:version=\"1.3\" manifest:media-type=\"" +
    std::string(kSpreadsheetType) + "\"/>\n";

std::string FileEntryStart(const std::string& path, const std::string& media_type, size_t size) {
  return " <manifest:file-entry manifest:full-path=\"" + path + "\" manifest:media-type=\"" +
         media_type + "\" manifest:size=\"" + std::to_string(size) + "\">\n";
}

// The fixed parts of every document; MakeProtectedDocument adds content.xml beside them.
const std::map<std::string, std::string> kSmallParts = {
    {"styles.xml",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-styles "
     "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" office:version=\"1.3\"/>"},
    {"meta.xml",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-meta "
     "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" office:version=\"1.3\">"
     "<office:meta/></office:document-meta>"},
    {"settings.xml",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-settings "
     "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" office:version=\"1.3\"/>"},
};

// ZIP method 0 stores the data as it is; encrypted data is not compressed again.
ZipBuilder::Member Stored(const std::string& name, const std::string& data) {
  return ZipBuilder::Simple(name, data, 0);
}

// Method 8 deflates, and the sizes follow the data in a descriptor instead of standing in the
// local header.
ZipBuilder::Member DeflatedWithDescriptor(const std::string& name, const std::string& data) {
  ZipBuilder::Member member = ZipBuilder::Simple(name, data, 8);
  member.descriptor = true;
  return member;
}

ProtectedDocument EveryPart(const std::map<std::string, std::string>& parts,
                            const std::string& password, std::mt19937& generator) {
  ProtectedDocument document;
  document.parts = parts;
  ZipBuilder zip;
  // The mimetype member is added first and stored, as the package format expects.
  document.placed["mimetype"] = zip.Add(Stored("mimetype", kSpreadsheetType));
  std::string manifest = kManifestHead + kRootEntry;
  const std::string start_key = Digest(EVP_sha256(), password);
  // Parts are taken in name order, so the salt and vector each part gets depend only on the set of
  // names and the seed.
  for (const auto& [name, plain] : parts) {
    // Each part is deflated before encryption; the manifest records the plain size and a SHA-256
    // checksum of the first 1024 deflated bytes, which DecryptMember checks after decryption.
    const std::string deflated = Deflate(plain);
    const std::string salt = RandomString(generator, 16);
    const std::string iv = RandomString(generator, 16);
    const std::string key = Pbkdf2(start_key, salt, kPbkdf2Iterations);
    document.placed[name] =
        zip.Add(Stored(name, *Cipher(Mode::kCbc, Direction::kEncrypt, key, iv, deflated)));
    manifest +=
        FileEntryStart(name, "text/xml", plain.size()) +
        "  <manifest:encryption-data manifest:checksum-type=\"urn:oasis:names:tc:opendocument:"
        "xmlns:manifest:1.0#sha256-1k\" manifest:checksum=\"" +
        Base64(Digest(EVP_sha256(), std::string_view(deflated).substr(0, 1024))) +
        "\">\n   <manifest:algorithm manifest:algorithm-name=\"http://www.w3.org/2001/04/"
        "xmlenc#aes256-cbc\" manifest:initialisation-vector=\"" +
        Base64(iv) +
        "\"/>\n   <manifest:start-key-generation manifest:start-key-generation-name=\"http://"
        "www.w3.org/2000/09/xmldsig#sha256\" manifest:key-size=\"32\"/>\n"
        "   <manifest:key-derivation manifest:key-derivation-name=\"PBKDF2\" "
        "manifest:iteration-count=\"" +
        std::to_string(kPbkdf2Iterations) + "\" manifest:salt=\"" + Base64(salt) +
        "\" manifest:key-size=\"32\"/>\n  </manifest:encryption-data>\n </manifest:file-entry>\n";
  }
  manifest += "</manifest:manifest>\n";
  document.placed["META-INF/manifest.xml"] =
      zip.Add(DeflatedWithDescriptor("META-INF/manifest.xml", manifest));
  zip.Finish();
  document.bytes = zip.bytes();
  return document;
}

ProtectedDocument WholePackage(const std::map<std::string, std::string>& parts,
                               const std::string& password, std::mt19937& generator) {
  ProtectedDocument document;
  document.parts = parts;
  ZipBuilder inner;
  inner.Add(Stored("mimetype", kSpreadsheetType));
  std::string inner_manifest = kManifestHead + kRootEntry;
  for (const auto& [name, plain] : parts) {
    // Parts of the inner package are not encrypted, so the inner manifest lists them without
    // encryption data.
    inner.Add(DeflatedWithDescriptor(name, plain));
    inner_manifest += " <manifest:file-entry manifest:full-path=\"" + name +
                      "\" manifest:media-type=\"text/xml\"/>\n";
  }
  inner.Add(
      DeflatedWithDescriptor("META-INF/manifest.xml", inner_manifest + "</manifest:manifest>\n"));
  inner.Finish();

  const std::string salt = RandomString(generator, 16);
  const std::string iv = RandomString(generator, kGcmIvSize);
  const std::string key =
      Argon2id(Digest(EVP_sha256(), password), salt, kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes);
  std::string tag;
  // The encrypted package is the vector, then the ciphertext of the deflated inner package, then
  // the tag; DecryptMember checks that the data begins with the vector.
  const std::string data =
      iv + *Cipher(Mode::kGcm, Direction::kEncrypt, key, iv, Deflate(inner.bytes()), &tag) + tag;
  const std::string manifest =
      kManifestHead + FileEntryStart("encrypted-package", kSpreadsheetType, inner.bytes().size()) +
      "  <manifest:encryption-data>\n   <manifest:algorithm manifest:algorithm-name=\"http://"
      "www.w3.org/2009/xmlenc11#aes256-gcm\" manifest:initialisation-vector=\"" +
      Base64(iv) +
      "\"/>\n   <manifest:start-key-generation manifest:start-key-generation-name=\"http://"
      "www.w3.org/2001/04/xmlenc#sha256\" manifest:key-size=\"32\"/>\n"
      "   <manifest:key-derivation manifest:key-derivation-name=\"urn:org:documentfoundation:"
      "names:experimental:office:manifest:argon2id\" loext:argon2-iterations=\"" +
      std::to_string(kArgon2Passes) + "\" loext:argon2-memory=\"" +
      std::to_string(kArgon2MemoryKib) + "\" loext:argon2-lanes=\"" + std::to_string(kArgon2Lanes) +
      "\" manifest:salt=\"" + Base64(salt) +
      "\" manifest:key-size=\"32\"/>\n  </manifest:encryption-data>\n </manifest:file-entry>\n"
      "</manifest:manifest>\n";
  ZipBuilder zip;
  document.placed["mimetype"] = zip.Add(Stored("mimetype", kSpreadsheetType));
  document.placed["encrypted-package"] = zip.Add(Stored("encrypted-package", data));
  document.placed["META-INF/manifest.xml"] =
      zip.Add(DeflatedWithDescriptor("META-INF/manifest.xml", manifest));
  zip.Finish();
  document.bytes = zip.bytes();
  return document;
}

}  // namespace

std::string ZeroedInTheMiddle(const ProtectedDocument& document, const std::string& member,
                              size_t count) {
  const ZipBuilder::Placed& placed = document.placed.at(member);
  std::string bytes = document.bytes;
  // Overwrites `count` bytes starting halfway between the member's data start and end; with data
  // from 100 to 200, bytes from 150 on become zero.
  bytes.replace((placed.data_offset + placed.data_end) / 2, count, std::string(count, '\0'));
  return bytes;
}

ProtectedDocument MakeProtectedDocument(const std::string& content, Protection protection,
                                        const std::string& password) {
  std::map<std::string, std::string> parts = kSmallParts;
  parts["content.xml"] = content;
  // A fixed seed gives the same salts and vectors in every run, so a damaged document decrypts to
  // the same bytes each time.
  std::mt19937 generator(1);
  return protection == Protection::kEveryPart ? EveryPart(parts, password, generator)
                                              : WholePackage(parts, password, generator);
}

std::optional<std::string> DecryptMember(const std::map<std::string, std::string>& members,
                                         const std::string& member, const std::string& password) {
  const auto manifest = members.find("META-INF/manifest.xml");
  const auto data = members.find(member);
  if (manifest == members.end() || data == members.end()) return std::nullopt;
  const std::string& text = manifest->second;
  // The entry runs from the member's full-path attribute to its closing tag, so attributes of
  // other members are not read.
  const size_t begin = text.find("manifest:full-path=\"" + member + "\"");
  if (begin == std::string::npos) return std::nullopt;
  const std::string entry = text.substr(begin, text.find("</manifest:file-entry>", begin) - begin);

  // The start key is a SHA-256 digest of the password when the manifest names sha256, otherwise a
  // SHA-1 digest.
  const bool sha256_start =
      Attribute(entry, "manifest:start-key-generation-name").find("sha256") != std::string::npos;
  const std::string start_key = Digest(sha256_start ? EVP_sha256() : EVP_sha1(), password);
  const std::string salt = Unbase64(Attribute(entry, "manifest:salt"));
  const bool argon2 =
      Attribute(entry, "manifest:key-derivation-name").find("argon2id") != std::string::npos;
  // A count attribute that is missing leaves an empty string, on which std::stoul throws.
  const std::string key =
      argon2
          ? Argon2id(start_key, salt,
                     static_cast<uint32_t>(std::stoul(Attribute(entry, "loext:argon2-iterations"))),
                     static_cast<uint32_t>(std::stoul(Attribute(entry, "loext:argon2-memory"))),
                     static_cast<uint32_t>(std::stoul(Attribute(entry, "loext:argon2-lanes"))))
          : Pbkdf2(start_key, salt,
                   static_cast<uint32_t>(std::stoul(Attribute(entry, "manifest:iteration-count"))));
  const std::string iv = Unbase64(Attribute(entry, "manifest:initialisation-vector"));
  const std::string& bytes = data->second;

  std::optional<std::string> deflated;
  if (Attribute(entry, "manifest:algorithm-name").find("aes256-gcm") != std::string::npos) {
    // Data too short to hold the vector and the tag, or not beginning with the vector, is rejected
    // before decryption.
    if (bytes.size() < iv.size() + kGcmTagSize || bytes.compare(0, iv.size(), iv) != 0) {
      return std::nullopt;
    }
    std::string tag = bytes.substr(bytes.size() - kGcmTagSize);
    deflated = Cipher(
        Mode::kGcm, Direction::kDecrypt, key, iv,
        std::string_view(bytes).substr(iv.size(), bytes.size() - iv.size() - kGcmTagSize), &tag);
  } else {
    deflated = Cipher(Mode::kCbc, Direction::kDecrypt, key, iv, bytes);
    if (!deflated || deflated->empty()) return std::nullopt;
    // Padding: its last byte counts it.
    const auto padding = static_cast<unsigned char>(deflated->back());
    // A last byte outside 1 to 16, or larger than the data, cannot be padding, so the wrong key or
    // damaged data usually ends here.
    if (padding < 1 || padding > 16 || padding > deflated->size()) return std::nullopt;
    deflated->resize(deflated->size() - padding);
    const std::string checksum = Unbase64(Attribute(entry, "manifest:checksum"));
    // The checksum covers at most the first 1024 deflated bytes, so damage further on passes here
    // and is caught when inflating or comparing the size.
    if (Digest(EVP_sha256(), std::string_view(*deflated).substr(0, 1024)) != checksum) {
      return std::nullopt;
    }
  }
  if (!deflated) return std::nullopt;
  std::optional<std::string> plain = InflateWhole(*deflated);
  // The inflated size is compared as decimal text with the manifest size, which also rejects an
  // entry that has no size attribute.
  if (!plain || std::to_string(plain->size()) != Attribute(entry, "manifest:size")) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace vellomir::testing
