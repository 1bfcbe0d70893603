#pragma once
// The save_file command: the page's bytes, through the save dialog, onto disk.
#include <filesystem>
#include <span>
#include <string>

#include "shell/app.h"
#include "shell/command.h"
#include "shell/result.h"

namespace tolven_studio_lib::files {

// A task that waits for the user without holding a thread: checks the request, shows the save
// dialog and returns; the write and the answer follow when the user has answered. `reply` gets
// JSON true when the file was written, false when the user cancelled, or the user's error text.
void save_file(shell::App& app, shell::Request request, shell::Reply reply);

// Writes exactly `bytes` to `path` in place: the file is opened without truncating, the new
// size is reserved first (by writing what the file grows by where the file system cannot
// allocate), and only then written and cut to length. A reservation that fails (a full disk)
// leaves an existing file as it was. No temporary file, no rename, so links,
// owner, permissions and extended attributes stay. Error: "Could not save {path}: {error}".
shell::Status write_in_place(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Switched off; always "Not available".
shell::Status bench_report(const std::string& line);

}  // namespace tolven_studio_lib::files
