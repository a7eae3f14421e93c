// Decoding and encoding encrypted package members with OpenSSL's libcrypto and libargon2.
//
// Both directions stream in 64 KiB blocks, so memory does not grow with the member's size:
// decoding runs the cipher over the member's bytes and feeds what comes out to a raw inflater;
// encoding runs a raw deflater over the plain file and feeds what comes out to the cipher.
// Decoding never needs the end of the member: CBC decrypts block by block, and GCM decrypts as
// the counter mode it is built on, its tag checked only when the member ends where it should.
#include "salvage/package_encryption.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace vellomir {
namespace {

using platform::kBlockSize;
constexpr size_t kChecksumSpan = 1024;  // the checksum covers the first kilobyte
constexpr size_t kCbcBlockSize = 16;
constexpr size_t kCbcIvSize = 16;
constexpr size_t kGcmTagSize = 16;
constexpr size_t kGcmShortestIv = 12;
constexpr size_t kGcmLongestIv = 16;
constexpr int kRawDeflateWindowBits = -15;
constexpr int kDeflateMemLevel = 8;
// A member whose plain size the manifest does not give is inflated up to the zip format's bound.
constexpr uint64_t kUnknownPlainBound = 0xFFFFFFFF;

// Bounds on what a manifest may ask for. LibreOffice writes 100,000 PBKDF2 iterations, or Argon2id
// with 3 passes over 64 MiB in 4 lanes; these leave ample room above that while keeping a hostile
// manifest from asking for minutes of work or gigabytes of memory.
constexpr uint32_t kMaxPbkdf2Iterations = 10'000'000;
constexpr uint32_t kMaxArgon2Passes = 16;
constexpr uint32_t kMaxArgon2MemoryKib = 1u << 20;  // 1 GiB
constexpr uint32_t kMaxArgon2Lanes = 64;
constexpr size_t kShortestSalt = 8;
constexpr size_t kLongestSalt = 256;
constexpr size_t kSha256Size = 32;
constexpr size_t kSha1Size = 20;

constexpr std::string_view kManifestNamespacePrefix =
    "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0#";

using Cipher = MemberEncryption::Cipher;
using StartKey = MemberEncryption::StartKey;
using Derivation = MemberEncryption::Derivation;
using Checksum = MemberEncryption::Checksum;

Cipher CipherNamed(std::string_view name) {
  if (name == "http://www.w3.org/2001/04/xmlenc#aes256-cbc") return Cipher::kAes256Cbc;
  if (name == "http://www.w3.org/2009/xmlenc11#aes256-gcm") return Cipher::kAes256Gcm;
  return Cipher::kUnsupported;
}

// Without a start-key-generation element the start key is the password's SHA-1, as in the
// documents of older office programs.
StartKey StartKeyNamed(std::string_view name) {
  if (name == "http://www.w3.org/2000/09/xmldsig#sha256" ||
      name == "http://www.w3.org/2001/04/xmlenc#sha256") {
    return StartKey::kSha256;
  }
  if (name.empty() || name == "http://www.w3.org/2000/09/xmldsig#sha1" || name == "SHA1") {
    return StartKey::kSha1;
  }
  return StartKey::kUnsupported;
}

Derivation DerivationNamed(std::string_view name) {
  if (name == "PBKDF2" || name == std::string(kManifestNamespacePrefix) + "pbkdf2") {
    return Derivation::kPbkdf2;
  }
  if (name == "urn:org:documentfoundation:names:experimental:office:manifest:argon2id" ||
      name == std::string(kManifestNamespacePrefix) + "argon2id") {
    return Derivation::kArgon2id;
  }
  return Derivation::kUnsupported;
}

Checksum ChecksumNamed(std::string_view name) {
  if (name.empty()) return Checksum::kNone;
  if (name == std::string(kManifestNamespacePrefix) + "sha256-1k") return Checksum::kSha256FirstKiB;
  if (name == std::string(kManifestNamespacePrefix) + "sha1-1k" || name == "SHA1/1K") {
    return Checksum::kSha1FirstKiB;
  }
  return Checksum::kUnsupported;
}

template <typename Number>
std::optional<Number> ParseDecimal(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A key-size attribute, where present, must name the size the algorithm gives.
bool SizeAttributeIs(std::string_view text, size_t expected) {
  if (text.empty()) return true;
  const std::optional<uint32_t> size = ParseDecimal<uint32_t>(text);
  return size && *size == expected;
}

size_t StartKeySize(StartKey start_key) {
  return start_key == StartKey::kSha256 ? kSha256Size : kSha1Size;
}

const EVP_MD* ChecksumDigest(Checksum type) {
  return type == Checksum::kSha256FirstKiB ? EVP_sha256() : EVP_sha1();
}

const EVP_CIPHER* CipherOf(Cipher cipher) {
  return cipher == Cipher::kAes256Cbc ? EVP_aes_256_cbc() : EVP_aes_256_gcm();
}

std::vector<uint8_t> Digest(const EVP_MD* digest, const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data, size, out.data(), &length, digest, nullptr) != 1) return {};
  out.resize(length);
  return out;
}

// One OpenSSL cipher context, freed when it goes.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

enum class Direction { kDecrypt, kEncrypt };

// A context set up for `encryption`'s cipher with `key` and `iv`.
CipherContext StartCipher(const MemberEncryption& encryption, const EncryptionKey& key,
                          const std::vector<uint8_t>& iv, Direction way) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return nullptr;
  const bool encrypt = way == Direction::kEncrypt;
  const int direction = encrypt ? 1 : 0;
  EVP_CIPHER_CTX* c = context.get();
  if (EVP_CipherInit_ex(c, CipherOf(encryption.cipher), nullptr, nullptr, nullptr, direction) !=
      1) {
    return nullptr;
  }
  if (encryption.cipher == Cipher::kAes256Gcm &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1) {
    return nullptr;
  }
  if (EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), iv.data(), direction) != 1) {
    return nullptr;
  }
  // Decrypting, CBC's padding is taken off by hand: office programs fill it with random bytes
  // and only its last byte counts them. Encrypting, the usual padding (every byte the count) is
  // one such padding too.
  if (!encrypt) EVP_CIPHER_CTX_set_padding(c, 0);
  return context;
}

// Runs `size` bytes through the cipher; false when it fails.
bool CipherUpdate(EVP_CIPHER_CTX* context, const uint8_t* data, size_t size,
                  std::vector<uint8_t>& out) {
  out.resize(size + kCbcBlockSize);
  int written = 0;
  if (size > 0 &&
      EVP_CipherUpdate(context, out.data(), &written, data, static_cast<int>(size)) != 1) {
    return false;
  }
  out.resize(static_cast<size_t>(written));
  return true;
}

// Keeps the first bytes of a stream, for the checksum of its first kilobyte.
class StreamHead {
 public:
  explicit StreamHead(size_t keep) : keep_(keep) {}
  void Add(const uint8_t* data, size_t size) {
    const size_t take = std::min(size, keep_ - std::min(keep_, bytes_.size()));
    bytes_.insert(bytes_.end(), data, data + take);
    total_ += size;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint64_t total() const { return total_; }

 private:
  size_t keep_;
  std::vector<uint8_t> bytes_;
  uint64_t total_ = 0;
};

// The checksum over the first kilobyte of the plain (deflated) data. Decrypted CBC data end in
// padding, which the checksum does not cover; the head holds one block beyond the kilobyte, so
// that the padding can be told where the data are that short.
std::vector<uint8_t> ChecksumOfDecrypted(const MemberEncryption& encryption,
                                         const std::vector<uint8_t>& head, bool head_is_all) {
  size_t covered = head.size();
  if (encryption.cipher == Cipher::kAes256Cbc && head_is_all && covered % kCbcBlockSize == 0 &&
      covered > 0) {
    const uint8_t padding = head.back();
    if (padding >= 1 && padding <= kCbcBlockSize) covered -= padding;
  }
  covered = std::min(covered, kChecksumSpan);
  return Digest(ChecksumDigest(encryption.checksum_type), head.data(), covered);
}

bool HasChecksum(const MemberEncryption& encryption) {
  return encryption.checksum_type == Checksum::kSha256FirstKiB ||
         encryption.checksum_type == Checksum::kSha1FirstKiB;
}

// Where the damage begins in `data` (whose first byte is byte `offset` of the cipher text) when
// it holds a cipher block's worth of zero bytes. Cipher text never holds sixteen zero bytes in a
// row (the chance is 2^-128), so they are a hole the damage left: a zeroed block, a lost disk
// extent. Decrypted, the hole would give the inflater random bytes, from which it may decode
// plausible rows; the member is taken to end where the hole begins instead. With GCM that is the
// run's first byte. CBC garbles whole blocks: when the block before the first all-zero one ends in
// a zero byte, the hole may have begun inside it, and the member ends before that block too.
std::optional<size_t> DamageBegins(const uint8_t* data, size_t size, bool gcm, uint64_t offset) {
  size_t run = 0;
  for (size_t i = 0; i < size; ++i) {
    if (!gcm && (offset + i) % kCbcBlockSize == 0) run = 0;
    run = data[i] == 0 ? run + 1 : 0;
    if (run < kCbcBlockSize) continue;
    const size_t start = i + 1 - kCbcBlockSize;
    const bool partly_before = !gcm && start >= kCbcBlockSize && data[start - 1] == 0;
    return partly_before ? start - kCbcBlockSize : start;
  }
  return std::nullopt;
}

// Raw inflate into a file, up to a bound.
class Inflater {
 public:
  Inflater(platform::File& out, uint64_t bound) : out_(out), bound_(bound) {
    ready_ = inflateInit2(&stream_, kRawDeflateWindowBits) == Z_OK;
  }
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Feeds bytes while the stream goes on; false once it has ended, broken off or reached the
  // bound, when further bytes are of no use.
  bool Feed(const uint8_t* data, size_t size) {
    if (!ready_ || done_) return false;
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    while (!done_) {
      stream_.next_out = block_.data();
      stream_.avail_out = static_cast<uInt>(block_.size());
      const int status = inflate(&stream_, Z_NO_FLUSH);
      const size_t produced = block_.size() - stream_.avail_out;
      if (!Write(block_.data(), produced)) return false;
      if (status == Z_STREAM_END) {
        ended_ = true;
        done_ = true;
      } else if (status == Z_BUF_ERROR || (status == Z_OK && stream_.avail_out != 0)) {
        break;  // every byte fed is used up; the stream wants more
      } else if (status != Z_OK) {
        done_ = true;  // the stream breaks off here
      }
    }
    return !done_;
  }

  bool ended() const { return ended_ && !over_bound_; }
  uint64_t written() const { return written_; }
  bool write_failed() const { return write_failed_; }

 private:
  bool Write(const uint8_t* data, size_t size) {
    const uint64_t room = bound_ - written_;
    if (size > room) {
      size = static_cast<size_t>(room);
      over_bound_ = true;
      done_ = true;
    }
    if (size > 0 && !out_.Write(data, size)) {
      write_failed_ = true;
      done_ = true;
      return false;
    }
    written_ += size;
    return !over_bound_;
  }

  platform::File& out_;
  uint64_t bound_;
  std::vector<uint8_t> block_ = std::vector<uint8_t>(kBlockSize);
  z_stream stream_{};
  bool ready_ = false;
  bool done_ = false;
  bool ended_ = false;
  bool over_bound_ = false;
  bool write_failed_ = false;
  uint64_t written_ = 0;
};

// Raw deflate of a whole file, block by block, handing each piece of output on.
template <typename Sink>
bool DeflateFile(platform::File& in, uint64_t& read_total, Sink&& sink) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawDeflateWindowBits,
                   kDeflateMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  std::vector<uint8_t> input(kBlockSize);
  std::vector<uint8_t> output(kBlockSize);
  bool ok = in.Seek(0);
  for (bool last = false; ok && !last;) {
    const int64_t n = in.Read(input.data(), input.size());
    if (n < 0) {
      ok = false;
      break;
    }
    last = n == 0;
    read_total += static_cast<uint64_t>(n);
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(n);
    int status = Z_OK;
    do {
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      ok = sink(output.data(), output.size() - stream.avail_out);
    } while (ok && (stream.avail_out == 0 || (last && status != Z_STREAM_END)));
  }
  deflateEnd(&stream);
  return ok;
}

}  // namespace

bool MemberEncryption::Supported() const {
  if (cipher == Cipher::kUnsupported || start_key == StartKey::kUnsupported ||
      derivation == Derivation::kUnsupported || checksum_type == Checksum::kUnsupported) {
    return false;
  }
  const bool iv_fits = cipher == Cipher::kAes256Cbc
                           ? iv.size() == kCbcIvSize
                           : iv.size() >= kGcmShortestIv && iv.size() <= kGcmLongestIv;
  if (!iv_fits || salt.size() < kShortestSalt || salt.size() > kLongestSalt) return false;
  if (derivation == Derivation::kPbkdf2) {
    return iterations >= 1 && iterations <= kMaxPbkdf2Iterations;
  }
  return iterations >= 1 && iterations <= kMaxArgon2Passes && argon2_lanes >= 1 &&
         argon2_lanes <= kMaxArgon2Lanes && argon2_memory_kib >= 8 * argon2_lanes &&
         argon2_memory_kib <= kMaxArgon2MemoryKib;
}

MemberEncryption ReadMemberEncryption(const EncryptionAttributes& attributes) {
  MemberEncryption encryption;
  encryption.cipher = CipherNamed(attributes.algorithm);
  encryption.iv = DecodeBase64(attributes.initialisation_vector).value_or(std::vector<uint8_t>());
  encryption.start_key = StartKeyNamed(attributes.start_key_generation);
  if (encryption.start_key != StartKey::kUnsupported &&
      !SizeAttributeIs(attributes.start_key_size, StartKeySize(encryption.start_key))) {
    encryption.start_key = StartKey::kUnsupported;
  }
  encryption.derivation = DerivationNamed(attributes.key_derivation);
  if (!SizeAttributeIs(attributes.key_size, EncryptionKey::kSize)) {
    encryption.derivation = Derivation::kUnsupported;
  }
  encryption.salt = DecodeBase64(attributes.salt).value_or(std::vector<uint8_t>());
  if (encryption.derivation == Derivation::kPbkdf2) {
    encryption.iterations = ParseDecimal<uint32_t>(attributes.iteration_count).value_or(0);
  } else if (encryption.derivation == Derivation::kArgon2id) {
    encryption.iterations = ParseDecimal<uint32_t>(attributes.argon2_iterations).value_or(0);
    encryption.argon2_memory_kib = ParseDecimal<uint32_t>(attributes.argon2_memory).value_or(0);
    encryption.argon2_lanes = ParseDecimal<uint32_t>(attributes.argon2_lanes).value_or(0);
  }
  encryption.checksum_type = ChecksumNamed(attributes.checksum_type);
  if (encryption.checksum_type != Checksum::kNone) {
    const std::optional<std::vector<uint8_t>> checksum = DecodeBase64(attributes.checksum);
    const size_t expected =
        encryption.checksum_type == Checksum::kSha256FirstKiB ? kSha256Size : kSha1Size;
    if (checksum && checksum->size() == expected) {
      encryption.checksum = *checksum;
    } else if (encryption.checksum_type != Checksum::kUnsupported) {
      encryption.checksum_type = Checksum::kUnsupported;
    }
  }
  encryption.plain_size = ParseDecimal<uint64_t>(attributes.size);
  return encryption;
}

EncryptionKey::~EncryptionKey() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::optional<EncryptionKey> DeriveKey(const MemberEncryption& encryption,
                                       std::string_view password) {
  if (!encryption.Supported()) return std::nullopt;
  std::vector<uint8_t> start_key =
      Digest(encryption.start_key == StartKey::kSha256 ? EVP_sha256() : EVP_sha1(),
             reinterpret_cast<const uint8_t*>(password.data()), password.size());
  if (start_key.empty()) return std::nullopt;
  EncryptionKey key;
  bool derived = false;
  if (encryption.derivation == Derivation::kPbkdf2) {
    derived = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(start_key.data()),
                                static_cast<int>(start_key.size()), encryption.salt.data(),
                                static_cast<int>(encryption.salt.size()),
                                static_cast<int>(encryption.iterations), EVP_sha1(),
                                static_cast<int>(EncryptionKey::kSize), key.data()) == 1;
  } else {
    derived = argon2id_hash_raw(encryption.iterations, encryption.argon2_memory_kib,
                                encryption.argon2_lanes, start_key.data(), start_key.size(),
                                encryption.salt.data(), encryption.salt.size(), key.data(),
                                EncryptionKey::kSize) == ARGON2_OK;
  }
  OPENSSL_cleanse(start_key.data(), start_key.size());
  if (!derived) return std::nullopt;
  return key;
}

bool DecodedMember::Whole(const MemberEncryption& encryption) const {
  if (!stream_ended || write_failed || checksum == ChecksumVerdict::kDiffers) return false;
  if (encryption.plain_size && *encryption.plain_size != plain_size) return false;
  return encryption.cipher != Cipher::kAes256Gcm || authenticated;
}

DecodedMember DecodeMember(const MemberEncryption& encryption, const EncryptionKey& key,
                           platform::File& encrypted, platform::File& plain) {
  DecodedMember decoded;
  const bool gcm = encryption.cipher == Cipher::kAes256Gcm;
  CipherContext context = StartCipher(encryption, key, encryption.iv, Direction::kDecrypt);
  if (!context) return decoded;
  Inflater inflater(plain, encryption.plain_size.value_or(kUnknownPlainBound));
  StreamHead head(kChecksumSpan + kCbcBlockSize);
  bool inflating = true;
  const auto take = [&](const std::vector<uint8_t>& bytes) {
    head.Add(bytes.data(), bytes.size());
    if (inflating) inflating = inflater.Feed(bytes.data(), bytes.size());
  };

  // With GCM the data begin with a copy of the initialisation vector and end with the tag. The
  // last 16 bytes read are held back until the next ones are seen: with GCM they may be the tag,
  // with CBC a block that a hole beginning in the next bytes has partly zeroed.
  int64_t position = gcm ? static_cast<int64_t>(encryption.iv.size()) : 0;
  std::vector<uint8_t> block(kBlockSize + kCbcBlockSize);
  std::vector<uint8_t> decrypted;
  size_t held = 0;
  uint64_t fed = 0;  // cipher text given to the cipher so far
  bool hole = false;
  while (!hole) {
    const int64_t n = platform::ReadAt(encrypted, position, block.data() + held, kBlockSize);
    if (n <= 0) break;
    position += n;
    const size_t available = held + static_cast<size_t>(n);
    size_t usable = available - std::min(available, kCbcBlockSize);
    if (const std::optional<size_t> damage = DamageBegins(block.data(), available, gcm, fed)) {
      hole = true;
      usable = std::min(usable, *damage);
    }
    if (!CipherUpdate(context.get(), block.data(), usable, decrypted)) break;
    take(decrypted);
    fed += usable;
    held = available - usable;
    std::copy(block.begin() + static_cast<std::ptrdiff_t>(usable),
              block.begin() + static_cast<std::ptrdiff_t>(available), block.begin());
    // Once the stream has broken off, the bytes beyond the checksum's span are of no use.
    if (!inflating && !inflater.ended() && head.total() > kChecksumSpan + kCbcBlockSize) break;
  }
  if (!gcm && !hole && CipherUpdate(context.get(), block.data(), held, decrypted)) {
    take(decrypted);
  }
  if (gcm && !hole && held == kGcmTagSize) {
    std::array<uint8_t, kCbcBlockSize> nothing{};
    int final_size = 0;
    decoded.authenticated = EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG,
                                                static_cast<int>(kGcmTagSize), block.data()) == 1 &&
                            EVP_CipherFinal_ex(context.get(), nothing.data(), &final_size) == 1;
  }
  if (HasChecksum(encryption)) {
    const bool head_is_all = head.total() == head.bytes().size();
    decoded.checksum =
        ChecksumOfDecrypted(encryption, head.bytes(), head_is_all) == encryption.checksum
            ? DecodedMember::ChecksumVerdict::kMatches
            : DecodedMember::ChecksumVerdict::kDiffers;
  }
  decoded.plain_size = inflater.written();
  decoded.stream_ended = inflater.ended();
  decoded.write_failed = inflater.write_failed();
  return decoded;
}

bool ChecksumMatches(const MemberEncryption& encryption, const EncryptionKey& key,
                     platform::File& encrypted) {
  if (!HasChecksum(encryption)) return false;
  const bool gcm = encryption.cipher == Cipher::kAes256Gcm;
  const int64_t size = encrypted.Size();
  const uint64_t skipped = gcm ? encryption.iv.size() : 0;
  const uint64_t tag = gcm ? kGcmTagSize : 0;
  if (size < 0 || static_cast<uint64_t>(size) < skipped + tag) return false;
  const uint64_t data_size = static_cast<uint64_t>(size) - skipped - tag;
  // A kilobyte and a block: enough to tell the padding of data that short from data.
  const size_t wanted =
      static_cast<size_t>(std::min<uint64_t>(data_size, kChecksumSpan + kCbcBlockSize));
  std::vector<uint8_t> bytes(wanted);
  if (!platform::ReadExactAt(encrypted, static_cast<int64_t>(skipped), bytes.data(), wanted)) {
    return false;
  }
  CipherContext context = StartCipher(encryption, key, encryption.iv, Direction::kDecrypt);
  std::vector<uint8_t> decrypted;
  if (!context || !CipherUpdate(context.get(), bytes.data(), bytes.size(), decrypted)) {
    return false;
  }
  return ChecksumOfDecrypted(encryption, decrypted, wanted == data_size) == encryption.checksum;
}

void WipeSecret(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void WipeSecret(std::u16string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size() * sizeof(char16_t));
  secret.clear();
}

std::optional<EncodedMember> EncodeMember(const MemberEncryption& encryption,
                                          const EncryptionKey& key, platform::File& plain,
                                          platform::File& encrypted) {
  if (!encryption.Supported()) return std::nullopt;
  EncodedMember encoded;
  encoded.iv.resize(encryption.iv.size());
  if (RAND_bytes(encoded.iv.data(), static_cast<int>(encoded.iv.size())) != 1) return std::nullopt;
  CipherContext context = StartCipher(encryption, key, encoded.iv, Direction::kEncrypt);
  if (!context) return std::nullopt;
  const bool gcm = encryption.cipher == Cipher::kAes256Gcm;
  if (gcm && !encrypted.Write(encoded.iv.data(), encoded.iv.size())) return std::nullopt;

  StreamHead head(kChecksumSpan);
  std::vector<uint8_t> out;
  const bool deflated =
      DeflateFile(plain, encoded.plain_size, [&](const uint8_t* data, size_t size) {
        head.Add(data, size);
        return CipherUpdate(context.get(), data, size, out) &&
               (out.empty() || encrypted.Write(out.data(), out.size()));
      });
  if (!deflated) return std::nullopt;
  out.resize(kCbcBlockSize);
  int final_size = 0;
  if (EVP_CipherFinal_ex(context.get(), out.data(), &final_size) != 1) return std::nullopt;
  if (final_size > 0 && !encrypted.Write(out.data(), static_cast<size_t>(final_size))) {
    return std::nullopt;
  }
  if (gcm) {
    std::array<uint8_t, kGcmTagSize> tag{};
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                            tag.data()) != 1 ||
        !encrypted.Write(tag.data(), tag.size())) {
      return std::nullopt;
    }
  }
  if (HasChecksum(encryption)) {
    encoded.checksum =
        Digest(ChecksumDigest(encryption.checksum_type), head.bytes().data(), head.bytes().size());
  }
  return encoded;
}

std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(std::max(length, 0)));
  return text;
}

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  constexpr size_t kLongestText = 1024;  // far beyond any salt, vector or checksum
  if (text.empty() || text.size() % 4 != 0 || text.size() > kLongestText) return std::nullopt;
  std::vector<uint8_t> bytes(text.size() / 4 * 3);
  const int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // The decoder counts the padding characters as bytes of zero.
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i) ++padding;
  bytes.resize(static_cast<size_t>(length) - padding);
  return bytes;
}

}  // namespace vellomir
