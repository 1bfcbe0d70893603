#pragma once
// Replacing the installation folder with the one in an update archive (tar.gz), in a way that
// a kill or a power cut at any step leaves the old or the new app whole at the installation path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace tolven_studio_lib::update {

// The file at the top of an installation folder that says it is this application's; it holds
// the application's identifier. The build and `cmake --install` put it there.
inline constexpr const char* kMarkerName = "tolven-studio.installation";
// The marker is small: anything longer cannot be an identifier.
inline constexpr size_t kMarkerMax = 4096;

// The identifier a marker's text names: the text without its trailing line breaks.
inline std::string marker_identifier(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

struct InstallOptions {
  std::filesystem::path bundle;  // the installation folder to replace
  // Runs the replacement with administrator rights when the user may not write there.
  std::string privileged_program = "pkexec";
  std::filesystem::path executable;  // the running executable; empty: /proc/self/exe
  std::string identifier = "com.corvane.tolven-studio";
  // Called as each step of the replacement is reached; lets a test end the process there.
  std::function<void(std::string_view step)> at_step;
  // Off: behave as on a file system without the atomic exchange (two moves).
  bool atomic_exchange = true;
  // On: go the administrator's way at once.
  bool privileged_only = false;
  uint64_t max_unpacked_bytes = uint64_t(2) << 30;  // what the archive may unpack to
  // The release's version and the running program's, which is the one installed for as long as
  // the installation holds the running program (checked under the installation's lock): an
  // older release is refused. Either empty: not compared.
  std::string version, installed_version;
};

// Working folders: "tolven-update-*" in the temp folder, ".tolven-update-*" beside the installation.
inline constexpr const char* kWorkName = "tolven-update-";

// The temp folder; "/tmp" when none can be found.
std::filesystem::path temp_dir();

// Reads the small regular file `name` of the folder open at `dirfd` (AT_FDCWD: a path) without
// following a link and without blocking: a link, a FIFO, a device or a file of more than
// `max_bytes` is refused with a text that names `shown`.
shell::Result<std::string> read_regular_file(int dirfd, const std::filesystem::path& name,
                                             const std::filesystem::path& shown, uint64_t max_bytes);

// The folder that holds the folder of the running executable.
std::filesystem::path installation_folder();

// Refuses a folder that is not this application's installation: it must hold `executable`
// at <its folder name>/<its file name> and the marker naming `identifier`.
shell::Status check_installation(const std::filesystem::path& bundle, const std::filesystem::path& executable,
                                 std::string_view identifier);

// The web process extension that carries the page's command calls, in the folder the program
// loads it from (beside itself).
inline constexpr const char* kExtensionFile = "libtolven-carriage.so";

// What an archive must hold, relative to its top folder, and how far it may unpack.
struct ArchiveNeeds {
  std::string program;             // a regular file with the owner's execute bit; empty: none
  std::string identifier;          // the marker must be a plain file naming it; empty: no marker needed
  std::vector<std::string> files;  // further regular files
  uint64_t max_unpacked_bytes = 0;  // 0: no bound
};

// What an update of the app running `executable` needs: the program at the same place, the
// marker naming `identifier`, and the web process extension.
ArchiveNeeds archive_needs(const std::filesystem::path& executable, std::string_view identifier,
                           uint64_t max_unpacked_bytes);

// Unpacks the tar.gz file open at `archive_fd` (read from its start) into `dest` (an existing
// folder), dropping each entry's first path component. Entries that would land outside `dest`
// (absolute paths, "..", links pointing out, also through links of earlier entries) and special
// files are refused before anything is written; so is an archive that misses what `needs` asks
// or whose entries state more bytes than its bound (tar writes what its headers state). Every
// write is checked and the unpacked files and folders are flushed to the disk.
shell::Status extract_archive(int archive_fd, const std::filesystem::path& dest, const ArchiveNeeds& needs = {});

// Flushes one file, or with O_DIRECTORY one folder, to the disk; `flags` add to open's.
shell::Status sync_path(const std::filesystem::path& p, int flags);

// Flushes the files and folders under `root` (and `root` itself) to the disk.
shell::Status sync_tree(const std::filesystem::path& root);

// Replaces opts.bundle with the folder of the archive open at `archive_fd`: exchanged atomically
// where possible, else moved, else moved with administrator rights. On failure the previous
// folder stays in place.
shell::Status install(int archive_fd, const InstallOptions& opts);

// Settles a replacement that a kill interrupted and removes leftover working folders: an
// installation folder that is there stays as it is (old or new, both whole); a missing one gets
// the new folder, else the old one, back. Only this user's own folders, writable by nobody else,
// are touched, and only through their descriptors; one whose journal is not a small regular file
// is left alone. The error names every folder left alone that way. Run at start and before
// every install.
shell::Status recover(const std::filesystem::path& bundle);

// The shell script that does the replacement as administrator: `stage` (anywhere; a folder, not
// a link) becomes `bundle`, owned and permitted like the folder it replaces, which must still be
// the folder `identity` ("device:inode") names. Empty `stage`: only settle what a killed run
// left. `exchange` off: two moves, as where the atomic exchange is refused. Lines
// "# step: NAME" mark its steps.
std::string privileged_script(const std::filesystem::path& stage, const std::filesystem::path& bundle,
                              const std::string& identity = "", bool exchange = true);

// After a failed replacement left `bundle` empty: puts the previous folder (at `aside`, inside
// `backup_dir`) beside the bundle as "<stem> (previous version)<ext>", else into `home`, else
// leaves it. The value is where it now lies.
std::filesystem::path preserve_previous(const std::filesystem::path& bundle, const std::filesystem::path& aside,
                                        const std::filesystem::path& home);

}  // namespace tolven_studio_lib::update
