#pragma once
// Writing a whole file: in place for a file that is new, or through a temporary file beside it
// for a file whose readers must see the old contents or the new, never part of either.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "shell/result.h"

namespace shell {

// Writes all of `bytes` to `fd`; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// Creates `path`, which must not exist yet, with `mode` (less the umask), writes `bytes` and flushes them to disk.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Writes `bytes` to a temporary file beside `path`, gives it exactly `mode`, flushes it to disk and
// renames it over `path`. The new file is never readable beyond `mode`, not even for an instant
// and not when the old one was; on failure `path` keeps what it held and no temporary file stays.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace shell
