/*
 * Finds the app's configuration folder from the environment, and shows information notices in
 * front of the main window through the host.
 */
#include "shell/app.h"

#include <cstdlib>

namespace shell {

std::optional<std::filesystem::path> App::config_dir() const {
  std::filesystem::path base;
  // XDG_CONFIG_HOME counts only when it is set, non-empty and absolute; otherwise HOME/.config is
  // used.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && std::filesystem::path(x).is_absolute()) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::filesystem::path(h) / ".config";
  } else {
    return std::nullopt;
  }
  return base / ctx_->identifier;
}

void focus_main_window(App& app) { app.host().focus_window(kMainWindow); }

void notice(App& app, const std::string& message) {
  focus_main_window(app);
  app.host().message(MessageDialog::info("TOLVEN Studio", message), nullptr);
}

}  // namespace shell
