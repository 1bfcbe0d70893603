#pragma once
// Application updates: the background and menu-started checks, the restart prompt, and
// installation now or at exit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.h"
#include "shell/menu.h"
#include "shell/result.h"
#include "update/updater.h"

namespace tolven_studio_lib::update {

struct Waiting {
  Release release;
  ArchiveFile archive;  // verified at download
};

struct Updates {
  std::mutex ready_m;
  std::optional<Waiting> ready;  // guarded by ready_m
  std::atomic<bool> busy{false};

  // Fixed for the run; tests set them before start.
  std::chrono::milliseconds first_check{std::chrono::seconds(10)};
  std::chrono::milliseconds period{std::chrono::seconds(21600)};
  std::filesystem::path install_root;  // empty: the running executable's installation folder
  std::filesystem::path executable;    // empty: the running executable
  std::string privileged_program = "pkexec";
  Limits limits;
};

inline constexpr const char* kMenuId = "check-updates";

// Starts the update thread: first check after 10 s, then every 6 hours.
void start(shell::App& app);
// The default menu with "Check for Updates…" after the first entry of the application submenu.
shell::Result<shell::Menu> menu(shell::App& app);
// Handles a menu activation; main thread, returns at once.
void on_menu(shell::App& app, const std::string& id);

// One check; interactive checks also tell the user when nothing is new or the check failed.
void check(shell::App& app, bool interactive);
void check_now(shell::App& app);
// Checks, downloads and verifies; stores the update in `ready`. Value: its version, or nullopt.
shell::Result<std::optional<std::string>> download(shell::App& app);

// The restart prompt; returns at once.
void ask(shell::App& app, const std::string& version);
// Installs the waiting update, then restarts; failures are told to the user.
void install_now(shell::App& app);
// Installs the waiting update silently; main thread, at exit; never fails.
void install_on_exit(shell::App& app);

}  // namespace tolven_studio_lib::update
