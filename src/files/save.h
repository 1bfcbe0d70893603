#pragma once
// The save_file command: the page's bytes, through the save dialog, onto disk.
#include <filesystem>
#include <string>

#include "shell/app.h"
#include "shell/command.h"
#include "shell/result.h"

namespace tolven_studio_lib::files {

// Runs on a worker thread (it blocks while the dialog is open). Answers JSON true when the
// file was written, false when the user cancelled, or the user's error text.
shell::Result<shell::Answer> save_file(shell::App& app, const shell::Request& request);

// Replaces `path` with exactly `bytes`: a new file in the same folder, flushed, then renamed
// over the old one, so a failed write never leaves the old file half overwritten.
// Error: "Could not save {path}: {error}".
shell::Status write_whole(const std::filesystem::path& path, const shell::Bytes& bytes);

// Switched off; always "Not available".
shell::Status bench_report(const std::string& line);

}  // namespace tolven_studio_lib::files
