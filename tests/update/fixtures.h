/*
 * Builds test material for the updater on the spot. Key makes a libsodium Ed25519 key pair with a
 * random 8-byte id, and writes minisign-format public-key and signature files as base64 text.
 * make_tgz uses libarchive to write entries into a pax archive in memory, gzip-compressed by
 * default. ArchiveFd puts archive bytes into an anonymous memory file, so that extract_archive and
 * install can hand the updater a descriptor. install_fake_app writes the files of an installed app
 * under a root.
 */
#pragma once
// Test material made on the spot: minisign keys and signatures (libsodium), tar.gz archives
// (libarchive), temporary folders.
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"
#include "update/install.h"

namespace update_fixtures {

using Bytes = std::vector<uint8_t>;

inline std::string b64(const void* data, size_t n) {
  // The encoded length counts the terminating NUL; e.g. 3 bytes give 4 characters and a length of
  // 5, so one byte is dropped after encoding.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), n,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
inline std::string b64(const std::string& s) { return b64(s.data(), s.size()); }

inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A signing key laid out as minisign uses it: an 8-byte key id plus the Ed25519 public and secret
// keys.
struct Key {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  static Key make() {
    // sodium_init must succeed before random bytes or keys are made; a repeated call returns 1, so
    // each make may call it.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    Key k;
    randombytes_buf(k.id.data(), k.id.size());
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    return k;
  }
  // The configured form: base64 of the whole public-key file.
  std::string pubkey() const {
    // The key line holds "Ed", then the id, then the public key: 2 + 8 + 32 = 42 bytes,
    // base64-encoded.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    char hex[17];
    // The id is printed last byte first as 16 upper-case hex digits. Each snprintf writes two
    // digits and a NUL that the next call overwrites, and the last NUL lands in hex[16].
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", id[7 - i]);
    // The whole file, comment line and key line, is base64-encoded once more to give the
    // single-string form.
    return b64("untrusted comment: minisign public key " + std::string(hex, 16) + "\n" + b64(raw) + "\n");
  }
  // base64 of a signature file over data.
  std::string sign(const Bytes& data, const std::string& trusted_comment, bool prehashed = true) const {
    // Prehashed signs a 64-byte BLAKE2b digest of the data under the "ED" tag; otherwise the data
    // itself is signed under "Ed".
    if (prehashed) {
      std::array<uint8_t, crypto_generichash_BYTES_MAX> h;
      // No key is passed, so this is the plain unkeyed digest.
      crypto_generichash(h.data(), h.size(), data.data(), data.size(), nullptr, 0);
      return sign_digest(h, trusted_comment);
    }
    std::array<uint8_t, crypto_sign_BYTES> sig;
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), sk.data());
    return signature_file(sig, false, trusted_comment);
  }
  // The pre-hashed form over a BLAKE2b-512 digest of the data.
  std::string sign_digest(const std::array<uint8_t, crypto_generichash_BYTES_MAX>& digest,
                          const std::string& trusted_comment) const {
    std::array<uint8_t, crypto_sign_BYTES> sig;
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
    return signature_file(sig, true, trusted_comment);
  }
  std::string signature_file(const std::array<uint8_t, crypto_sign_BYTES>& sig, bool prehashed,
                             const std::string& trusted_comment) const {
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    // The global signature covers the signature bytes followed by the trusted comment, so a
    // verifier can check the comment as well as the data.
    std::string global_msg(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_msg += trusted_comment;
    std::array<uint8_t, crypto_sign_BYTES> global;
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk.data());
    // The file's lines are: untrusted comment, tagged signature, trusted comment and global
    // signature; as with pubkey, the whole text is base64-encoded again.
    return b64("untrusted comment: signature from minisign secret key\n" + b64(raw) + "\ntrusted comment: " +
               trusted_comment + "\n" + b64(global.data(), global.size()) + "\n");
  }
};

// One archive member. data is the content for File and the link target for Symlink and Hardlink;
// the other types do not use it.
struct Entry {
  enum Type { File, Dir, Symlink, Hardlink, Fifo, CharDevice } type = File;
  std::string path;
  std::string data;  // file content, or link target
  int perm = 0644;
  Entry(Type t, std::string p, std::string d = "", int mode = 0644)
      : type(t), path(std::move(p)), data(std::move(d)), perm(mode) {}
};

inline Bytes make_tgz(const std::vector<Entry>& entries, bool gzip = true) {
  Bytes out;
  archive* a = archive_write_new();
  // With gzip false the output is a bare tar with no compression filter.
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The write callback appends each block to out, which is passed as the user pointer; returning n
  // reports the whole block as written. The open and close callbacks are null.
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        auto* o = static_cast<Bytes*>(user);
        o->insert(o->end(), static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_perm(ae, e.perm);
    switch (e.type) {
      case Entry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        // Only regular files get a size; every other type is written as a header alone.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir: archive_entry_set_filetype(ae, AE_IFDIR); break;
      case Entry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case Entry::Hardlink:
        // A hard link is written as a regular-file header that names its target, with no size and
        // no data.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.data.c_str());
        break;
      case Entry::Fifo: archive_entry_set_filetype(ae, AE_IFIFO); break;
      case Entry::CharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        // Each character-device entry gets the same fixed device number.
        archive_entry_set_rdev(ae, makedev(1, 3));
        break;
    }
    archive_write_header(a, ae);
    // Data is written only for files with content; an empty file has size zero and needs none.
    if (e.type == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  // Closing writes the last blocks and the gzip trailer into out before it is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A release of the app as the archive holds it.
inline Bytes app_archive(const std::string& top, const std::string& version) {
  // Every path lies under top, e.g. top "app-1" gives "app-1/VERSION"; folders end in '/', the
  // script and folders get 0755, and the symlink's target is relative to top.
  return make_tgz({{Entry::Dir, top + "/", "", 0755},
                   {Entry::Dir, top + "/bin/", "", 0755},
                   {Entry::File, top + "/bin/tolven-studio", "#!/bin/sh\necho " + version + "\n", 0755},
                   {Entry::File, top + "/VERSION", version, 0644},
                   {Entry::File, top + "/tolven-studio.installation", "com.corvane.tolven-studio\n", 0644},
                   {Entry::Dir, top + "/bin/tolven-studio-extensions/", "", 0755},
                   {Entry::File, top + "/bin/tolven-studio-extensions/libtolven-carriage.so", "ELF", 0644},
                   {Entry::Symlink, top + "/current", "bin/tolven-studio"}});
}

// The archive as the updater holds it: in a file (here one in memory), closed with the object.
class ArchiveFd {
 public:
  // memfd_create gives a file with no name on disk, and MFD_CLOEXEC keeps it out of child
  // processes; a failed create or a short write throws.
  explicit ArchiveFd(const Bytes& b) : fd_(memfd_create("archive", MFD_CLOEXEC)) {
    if (fd_ < 0 || write(fd_, b.data(), b.size()) != static_cast<ssize_t>(b.size()))
      throw std::runtime_error("could not write the archive file");
  }
  // The constructor throws when the file cannot be made or filled, so this runs only on a
  // descriptor it opened.
  ~ArchiveFd() { close(fd_); }
  ArchiveFd(const ArchiveFd&) = delete;
  ArchiveFd& operator=(const ArchiveFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

inline shell::Status extract_archive(const Bytes& archive, const std::filesystem::path& dest,
                                     const tolven_studio_lib::update::ArchiveNeeds& needs = {}) {
  // The temporary ArchiveFd lives until the end of the full expression, so the descriptor stays
  // open for the whole call and is closed right after it.
  return tolven_studio_lib::update::extract_archive(ArchiveFd(archive).fd(), dest, needs);
}

inline shell::Status install(const Bytes& archive, const tolven_studio_lib::update::InstallOptions& opts) {
  // The same lifetime as in extract_archive: the descriptor is closed once install returns.
  return tolven_studio_lib::update::install(ArchiveFd(archive).fd(), opts);
}

using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// The app as installed: <root>/bin/tolven-studio, VERSION and the installation marker.
inline void install_fake_app(const std::filesystem::path& root, const std::string& version) {
  // write_text makes the bin folder first, so root need not exist beforehand.
  write_text(root / "bin" / "tolven-studio", "#!/bin/sh\necho " + version + "\n");
  write_text(root / "VERSION", version);
  write_text(root / "tolven-studio.installation", "com.corvane.tolven-studio\n");
}

}  // namespace update_fixtures
