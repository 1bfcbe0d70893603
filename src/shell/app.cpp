#include "shell/app.h"

#include <cstdlib>

namespace shell {

std::optional<std::filesystem::path> App::config_dir() const {
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && std::filesystem::path(x).is_absolute()) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::filesystem::path(h) / ".config";
  } else {
    return std::nullopt;
  }
  return base / ctx_->identifier;
}

}  // namespace shell
