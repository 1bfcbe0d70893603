/*
 * Checks minisign signatures on update archives with libsodium and returns the signed trusted
 * comment. The public key and the signature each arrive as base64 of a whole minisign file;
 * read_key_and_signature decodes both, parses their lines and requires the same key id. The
 * signature is then checked over the data itself (algorithm "Ed") or over its BLAKE2b hash ("ED"),
 * taken from memory or from a file descriptor, and only after that is the global signature over
 * the signature and trusted comment checked. check_signed_version finally compares a "version:"
 * field in that comment with the version the endpoint announced.
 */
#include "update/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "shell/semver.h"
#include "text/codec.h"

namespace tolven_studio_lib::update {
namespace {

using shell::Err;

constexpr size_t kKeyIdLen = 8;

std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  // Every 4 base64 characters decode to at most 3 bytes; the extra 3 cover a final partial group,
  // so 8 characters get 9 bytes of room for at most 6.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // With no characters to ignore, decoding stops at any whitespace or stray byte; requiring `end`
  // at the text's end turns such a partial decode into a refusal.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Lines of a minisign file in order, read as minisign reads them: only the line break (and a
// carriage return before it) is taken off, so blanks that end a trusted comment stay signed.
std::vector<std::string> lines_of(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> lines;
  std::string cur;
  auto flush = [&] {
    while (!cur.empty() && cur.back() == '\r') cur.pop_back();
    lines.push_back(std::move(cur));
    cur.clear();
  };
  for (uint8_t b : bytes) {
    if (b == '\n')
      flush();
    else
      cur.push_back(static_cast<char>(b));
  }
  // A final line without a break is kept; a trailing break adds no empty line, while blank lines
  // in between keep their place so line indices match the file.
  if (!cur.empty()) flush();
  return lines;
}

// minisign prints key ids as the little-endian number in upper-case hex.
std::string key_id_text(const uint8_t* id) {
  std::string s;
  // Bytes are printed from last to first: ids 01 02 … 08 print as "0807060504030201".
  for (size_t i = kKeyIdLen; i-- > 0;) text::append_hex(s, id[i], text::HexCase::Upper);
  return s;
}

struct PublicKey {
  std::array<uint8_t, kKeyIdLen> id;
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> key;
};

shell::Result<PublicKey> read_public_key(std::string_view b64) {
  auto file = from_base64(b64);
  if (!file) return Err{"the update public key is not valid base64"};
  auto lines = lines_of(*file);
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0)
    return Err{"the update public key is not a minisign public-key file"};
  auto raw = from_base64(lines[1]);
  // 2 + 8 + 32 = 42 bytes.
  if (!raw || raw->size() != 2 + kKeyIdLen + crypto_sign_PUBLICKEYBYTES)
    return Err{"the update public key is not a minisign public key"};
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Err{"the update public key uses an unsupported algorithm"};
  PublicKey pk;
  std::copy(raw->begin() + 2, raw->begin() + 2 + kKeyIdLen, pk.id.begin());
  std::copy(raw->begin() + 2 + kKeyIdLen, raw->end(), pk.key.begin());
  return pk;
}

struct Signature {
  bool prehashed = false;
  std::array<uint8_t, kKeyIdLen> id;
  std::array<uint8_t, crypto_sign_BYTES> sig;
  std::string trusted_comment;
  std::array<uint8_t, crypto_sign_BYTES> global_sig;
};

shell::Result<Signature> read_signature(std::string_view b64) {
  auto file = from_base64(b64);
  if (!file) return Err{"the update signature is not valid base64"};
  auto lines = lines_of(*file);
  static const std::string kTrusted = "trusted comment: ";
  // A signature file has four lines: untrusted comment, signature, trusted comment, global
  // signature.
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return Err{"the update signature is not a minisign signature file"};
  auto raw = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  if (!raw || raw->size() != 2 + kKeyIdLen + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return Err{"the update signature is not a minisign signature"};
  Signature s;
  // "ED" signs the BLAKE2b hash of the message, "Ed" the message itself.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    s.prehashed = true;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    s.prehashed = false;
  else
    return Err{"the update signature uses an unsupported algorithm"};
  std::copy(raw->begin() + 2, raw->begin() + 2 + kKeyIdLen, s.id.begin());
  std::copy(raw->begin() + 2 + kKeyIdLen, raw->end(), s.sig.begin());
  // The comment text after its prefix, trailing blanks included, is what the global signature
  // covers.
  s.trusted_comment = lines[2].substr(kTrusted.size());
  std::copy(global->begin(), global->end(), s.global_sig.begin());
  return s;
}

std::string strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return std::string(s);
}

struct KeyAndSignature {
  PublicKey key;
  Signature sig;
};

shell::Result<KeyAndSignature> read_key_and_signature(std::string_view pubkey_b64, std::string_view signature_b64) {
  // sodium_init returns 1 when it has already run, so calling it for every verification is
  // allowed; only a negative value means failure.
  if (sodium_init() < 0) return Err{"the cryptography library could not start"};
  auto pk = read_public_key(pubkey_b64);
  if (!pk) return Err{pk.error()};
  auto sig = read_signature(signature_b64);
  if (!sig) return Err{sig.error()};
  // Comparing ids gives a readable error for the wrong key before any signature is checked.
  if (sig.value().id != pk.value().id)
    return Err{"the update was signed with the key " + key_id_text(sig.value().id.data()) +
               ", not with the update key " + key_id_text(pk.value().id.data())};
  return KeyAndSignature{pk.value(), sig.value()};
}

using Digest = std::array<uint8_t, crypto_generichash_BYTES_MAX>;

bool digest_matches(const KeyAndSignature& ks, const Digest& digest) {
  return crypto_sign_verify_detached(ks.sig.sig.data(), digest.data(), digest.size(), ks.key.key.data()) == 0;
}

bool message_matches(const KeyAndSignature& ks, const uint8_t* data, size_t size) {
  if (ks.sig.prehashed) {
    Digest digest;
    // An unkeyed hash with the full 64-byte output, the size Digest holds.
    crypto_generichash(digest.data(), digest.size(), data, size, nullptr, 0);
    return digest_matches(ks, digest);
  }
  return crypto_sign_verify_detached(ks.sig.sig.data(), data, size, ks.key.key.data()) == 0;
}

std::string read_error(int err) { return std::string("the update archive could not be read: ") + std::strerror(err); }

// The pre-hashed form, hashed as the file is read.
shell::Result<bool> file_digest_matches(const KeyAndSignature& ks, int fd) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // pread with its own offset neither uses nor moves the descriptor's file position, so the file
  // is always read from its start whatever the caller did with it.
  std::vector<uint8_t> buf(1 << 20);
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf.data(), buf.size(), at);
    // An interrupted read is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{read_error(errno)};
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
    at += n;
  }
  Digest digest;
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest_matches(ks, digest);
}

// The legacy form signs the whole message at once: the file is mapped read-only, so its pages
// are the file's own, which the system may drop and read again, never a copy of it.
shell::Result<bool> file_message_matches(const KeyAndSignature& ks, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Err{read_error(errno)};
  size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file is checked directly.
  if (size == 0) return message_matches(ks, nullptr, 0);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return Err{read_error(errno)};
  // The result is ignored: the advice only hints at sequential reading.
  madvise(map, size, MADV_SEQUENTIAL);
  bool same = message_matches(ks, static_cast<const uint8_t*>(map), size);
  munmap(map, size);
  return same;
}

shell::Result<std::string> trusted_comment_of(const KeyAndSignature& ks, bool message_matched) {
  // The contents are checked first, so a changed archive is reported as such even when the comment
  // is intact.
  if (!message_matched) return Err{"the update's signature does not match its contents"};
  const Signature& s = ks.sig;
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this signature.
  std::vector<uint8_t> global(s.sig.begin(), s.sig.end());
  global.insert(global.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  if (crypto_sign_verify_detached(s.global_sig.data(), global.data(), global.size(), ks.key.key.data()) != 0)
    return Err{"the update signature's trusted comment has been altered"};
  return s.trusted_comment;
}

}  // namespace

shell::Result<std::string> verify_minisign(const std::vector<uint8_t>& data, std::string_view pubkey_b64,
                                           std::string_view signature_b64) {
  auto ks = read_key_and_signature(pubkey_b64, signature_b64);
  if (!ks) return Err{ks.error()};
  return trusted_comment_of(ks.value(), message_matches(ks.value(), data.data(), data.size()));
}

shell::Result<std::string> verify_minisign_file(int fd, std::string_view pubkey_b64, std::string_view signature_b64) {
  auto ks = read_key_and_signature(pubkey_b64, signature_b64);
  if (!ks) return Err{ks.error()};
  // The pre-hashed form streams the file through the hash; the legacy form needs the whole
  // contents at once, so it maps the file.
  auto matched = ks.value().sig.prehashed ? file_digest_matches(ks.value(), fd) : file_message_matches(ks.value(), fd);
  if (!matched) return Err{matched.error()};
  return trusted_comment_of(ks.value(), matched.value());
}

shell::Status check_signed_version(std::string_view trusted_comment, std::string_view announced,
                                   bool require_signed_version) {
  std::optional<std::string_view> signed_version;
  size_t start = 0;
  // The comment is split on tabs and the first field starting "version:" wins; `<=` lets an empty
  // comment be examined as one empty field. "timestamp:1\tversion:1.2.0" yields "1.2.0".
  while (start <= trusted_comment.size()) {
    size_t tab = trusted_comment.find('\t', start);
    std::string_view field =
        trusted_comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.rfind("version:", 0) == 0) {
      // Everything after the 8 characters of "version:", untrimmed.
      signed_version = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (!signed_version) {
    // A comment without a version passes unless the caller requires one.
    if (!require_signed_version) return shell::ok();
    return Err{
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."};
  }
  auto a = shell::parse_semver(strip_v(*signed_version));
  auto b = shell::parse_semver(strip_v(announced));
  // Build metadata counts too, as written.
  bool same = (a && b) ? shell::compare(*a, *b) == 0 && a->build == b->build : *signed_version == announced;
  if (same) return shell::ok();
  return Err{"The update was signed for version " + std::string(*signed_version) +
             " but the update endpoint announced version " + std::string(announced) +
             ". The endpoint response may have been tampered with to force installing a different release."};
}

shell::Status verify_update(const std::vector<uint8_t>& data, std::string_view pubkey_b64,
                            std::string_view signature_b64, std::string_view announced,
                            bool require_signed_version) {
  // The signature is checked before the version, so a version mismatch is reported only for a
  // validly signed archive.
  auto tc = verify_minisign(data, pubkey_b64, signature_b64);
  if (!tc) return Err{tc.error()};
  return check_signed_version(tc.value(), announced, require_signed_version);
}

shell::Status verify_update_file(int fd, std::string_view pubkey_b64, std::string_view signature_b64,
                                 std::string_view announced, bool require_signed_version) {
  // The file form of verify_update: the descriptor is read by offset, so its position is left as
  // the caller had it.
  auto tc = verify_minisign_file(fd, pubkey_b64, signature_b64);
  if (!tc) return Err{tc.error()};
  return check_signed_version(tc.value(), announced, require_signed_version);
}

}  // namespace tolven_studio_lib::update
