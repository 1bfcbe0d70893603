#pragma once
// The updater: reads the release manifest from the update endpoints, downloads and verifies
// the archive, and installs it over the running installation.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.h"
#include "shell/result.h"
#include "update/manifest.h"

namespace tolven_studio_lib::update {

inline constexpr const char* kTarget = "linux";
// The processor word of the build target.
#if defined(__x86_64__)
inline constexpr const char* kArch = "x86_64";
#elif defined(__i386__)
inline constexpr const char* kArch = "x86";
#elif defined(__aarch64__)
inline constexpr const char* kArch = "aarch64";
#elif defined(__arm__)
inline constexpr const char* kArch = "arm";
#else
#error "the updater knows the processors x86, x86_64, arm and aarch64 only"
#endif
// The installation kind: an application folder unpacked from a tar.gz.
inline constexpr const char* kBundleWord = "app";
inline constexpr const char* kUserAgent = "tolven-updater/1.0.0";

// Bounds on what the update server may make this program hold or wait for.
struct Limits {
  uint64_t manifest_bytes = uint64_t(1) << 20;  // 1 MiB
  uint64_t archive_bytes = uint64_t(2) << 30;   // 2 GiB
  uint64_t unpacked_bytes = uint64_t(2) << 30;  // 2 GiB: what the archive may unpack to
  // A check or download ends when fewer than stall_bytes arrive within stall_time.
  std::chrono::milliseconds stall_time{std::chrono::seconds(60)};
  uint64_t stall_bytes = 1024;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
  shell::SemVer current_version;
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers (none in the app)
  Limits limits;
  std::string extra_roots_pem;  // trusted on top of the system store (the stand-in's CA in a dev build)
};

// What the check found: everything needed to download, verify and install it.
struct Release {
  std::string version;  // semantic-version form, without leading "v"
  std::string download_url;
  std::string signature;
  std::string pubkey;
  bool require_signed_version = true;
  std::optional<std::string> notes, pub_date;
  shell::SemVer current_version;
  nlohmann::json raw;
  Limits limits;
  std::string extra_roots_pem;  // the download trusts what the check trusted
};

// The updater for this application; fails when no endpoint is configured.
shell::Result<UpdaterConfig> make_updater(const AppContext& ctx);

// Fills the endpoint placeholders (percent-encoded forms first).
std::string fill_placeholders(std::string endpoint, const shell::SemVer& current);

// Asks the endpoints in order; nullopt when there is nothing newer.
shell::Result<std::optional<Release>> check(const UpdaterConfig& cfg);

// A downloaded archive: the file "archive" in a working folder of its own in the temp folder
// (mode 0700), locked for as long as this object lives so that no settling removes it while the
// update waits. Dropping it removes the file and the folder; after a kill, the next start does.
class ArchiveFile {
 public:
  static shell::Result<ArchiveFile> create();
  ArchiveFile(ArchiveFile&& other) noexcept;
  ArchiveFile& operator=(ArchiveFile&& other) noexcept;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile();
  int fd() const { return file_; }  // open for reading and writing
  const std::filesystem::path& folder() const { return folder_; }

 private:
  ArchiveFile() = default;
  void release();
  std::filesystem::path folder_;
  int dir_ = -1, file_ = -1;
};

// Downloads the archive into a file as it arrives and verifies it from there.
shell::Result<ArchiveFile> download(const Release& r);

// Verifies the archive file against the release's signature and version.
shell::Status verify(const Release& r, const ArchiveFile& archive);

// "404 Not Found"; the bare number for codes without a standard phrase.
std::string status_text(long status);

}  // namespace tolven_studio_lib::update
