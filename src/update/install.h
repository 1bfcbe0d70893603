#pragma once
// Replacing the installation folder with the one in an update archive (tar.gz).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace tolven_studio_lib::update {

struct InstallOptions {
  std::filesystem::path bundle;  // the installation folder to replace
  // Runs the replacement with administrator rights when the user may not write there.
  std::string privileged_program = "pkexec";
};

// The folder that holds the folder of the running executable.
std::filesystem::path installation_folder();

// Unpacks a tar.gz held in memory into `dest` (an existing folder), dropping each entry's
// first path component. Entries that would land outside `dest` (absolute paths, "..", links
// pointing out) and special files are refused before anything is written.
shell::Status extract_archive(const std::vector<uint8_t>& archive, const std::filesystem::path& dest);

// Replaces opts.bundle with the archive's folder: exchanged atomically where possible, else
// moved, else moved with administrator rights. On failure the previous folder stays in place.
shell::Status install(const std::vector<uint8_t>& archive, const InstallOptions& opts);

// The shell script that does the replacement as administrator.
std::string privileged_script(const std::filesystem::path& fresh, const std::filesystem::path& bundle,
                              const std::filesystem::path& aside);

// After a failed replacement left `bundle` empty: puts the previous folder (at `aside`, inside
// `backup_dir`) beside the bundle as "<stem> (previous version)<ext>", else into `home`, else
// leaves it. The value is where it now lies.
std::filesystem::path preserve_previous(const std::filesystem::path& bundle, const std::filesystem::path& aside,
                                        const std::filesystem::path& home);

}  // namespace tolven_studio_lib::update
