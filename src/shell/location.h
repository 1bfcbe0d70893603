#pragma once
// Locations chosen in a file dialog, as the local paths the program writes to.
#include <gio/gio.h>

#include <filesystem>

#include "result.h"

namespace shell {

// The local path of `file`; an error text naming the location when it has none (a location on
// a remote or virtual file system, or none at all).
Result<std::filesystem::path> local_path(GFile* file);

}  // namespace shell
