// minisign: a fixed test key signs a fixed archive once; each input then changes one byte of
// the archive, the signature, the trusted comment, the global signature or the public key and
// the verifier must refuse it (a change to the untrusted comment alone must still verify).
// Inputs that start with a byte of 0x80 or more feed the readers directly instead:
// key NUL signature NUL data, each either as given or as a file the target encodes.
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "fuzz.h"
#include "update/minisign.h"

using fuzz::check;
namespace update = tolven_studio_lib::update;
using Bytes = std::vector<uint8_t>;

namespace {

std::string b64(std::string_view s) {
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string raw(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The parts a signature and a key are made of, before they are written out as files.
struct Signed {
  std::string sig_line;      // "ED"/"Ed", key id, signature
  std::string trusted;       // the trusted comment
  std::string global;        // signature over signature + trusted comment
  std::string untrusted = "signature from minisign secret key";
  std::string key_line;      // "Ed", key id, public key
  Bytes data;

  std::string signature_file() const {
    return b64("untrusted comment: " + untrusted + "\n" + b64(sig_line) + "\ntrusted comment: " + trusted + "\n" +
               b64(global) + "\n");
  }
  std::string key_file() const { return b64("untrusted comment: minisign public key\n" + b64(key_line) + "\n"); }
};

Signed make(bool prehashed) {
  if (sodium_init() < 0) std::abort();
  std::array<uint8_t, crypto_sign_SEEDBYTES> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 7 + 1);
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  const uint8_t id[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

  Signed s;
  std::string archive = "\x1f\x8b fixed update archive bytes";
  s.data.assign(archive.begin(), archive.end());
  s.trusted = "timestamp:1700000000\tfile:tolven.tar.gz\tversion:0.2.8";
  uint8_t sig[crypto_sign_BYTES];
  if (prehashed) {
    uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, s.data.data(), s.data.size(), nullptr, 0);
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk.data());
  } else {
    crypto_sign_detached(sig, nullptr, s.data.data(), s.data.size(), sk.data());
  }
  s.sig_line = std::string(prehashed ? "ED" : "Ed") + raw(id, 8) + raw(sig, sizeof sig);
  std::string covered = raw(sig, sizeof sig) + s.trusted;
  uint8_t global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const uint8_t*>(covered.data()), covered.size(), sk.data());
  s.global = raw(global, sizeof global);
  s.key_line = "Ed" + raw(id, 8) + raw(pk.data(), pk.size());
  return s;
}

const Signed& fixture(bool prehashed) {
  static const Signed pre = make(true), legacy = make(false);
  return prehashed ? pre : legacy;
}

bool verifies(const Signed& s) {
  return update::verify_minisign(s.data, s.key_file(), s.signature_file()).ok();
}

void flip(std::string& s, size_t pos, uint8_t mask) { s[pos % s.size()] ^= char(mask); }

void one_change(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const Signed& base = fixture(data[0] & 1);
  static const bool sound = verifies(fixture(true)) && verifies(fixture(false));
  check(sound, "the untouched signatures verify");
  Signed s = base;
  size_t pos = size_t(data[1]) | size_t(data[2]) << 8;
  uint8_t mask = data[3] ? data[3] : 1;
  struct Part {
    std::string Signed::*bytes;
    const char* refused;
  };
  static const Part kParts[] = {
      {&Signed::sig_line, "a changed signature byte is refused"},
      {&Signed::trusted, "a changed trusted comment is refused"},
      {&Signed::global, "a changed global signature is refused"},
      {&Signed::key_line, "a changed key is refused"},
  };
  size_t which = (data[0] >> 1) % 6;
  if (which == 0) {
    s.data[pos % s.data.size()] ^= mask;
    check(!verifies(s), "a changed archive byte is refused");
  } else if (which <= 4) {
    const Part& part = kParts[which - 1];
    flip(s.*part.bytes, pos, mask);
    check(!verifies(s), part.refused);
  } else {
    // The untrusted comment is not signed; a change that keeps it one line still verifies.
    flip(s.untrusted, pos, mask);
    if (s.untrusted.find_first_of("\r\n") == std::string::npos && s.untrusted.back() != ' ' &&
        s.untrusted.back() != '\t')
      check(verifies(s), "a changed untrusted comment still verifies");
  }
}

void readers(const uint8_t* data, size_t size) {
  auto p = fuzz::parts(fuzz::text(data + 1, size - 1), 3);
  while (p.size() < 3) p.push_back({});
  bool encode = data[0] & 1;
  std::string key = encode ? b64(p[0]) : std::string(p[0]);
  std::string sig = encode ? b64(p[1]) : std::string(p[1]);
  Bytes bytes(p[2].begin(), p[2].end());
  update::verify_minisign(bytes, key, sig);
  // Under the fixed key nothing but the fixed signature over the fixed archive may verify.
  const Signed& f = fixture(data[0] & 2);
  auto forged = update::verify_minisign(bytes, f.key_file(), sig);
  if (forged) check(bytes == f.data && forged.value() == f.trusted, "only the real signature verifies");
  auto comment = std::string(p[0]);
  update::check_signed_version(comment, std::string(p[1]), true);
  if (comment.find("version:") == std::string::npos)
    check(update::check_signed_version(comment, std::string(p[1]), false).ok(), "no version field passes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] >= 0x80)
    readers(data, size);
  else
    one_change(data, size);
  return 0;
}
