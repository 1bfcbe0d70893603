#pragma once
// The application context compiled into the program, and the embedded page behind it.
#include <memory>
#include <span>
#include <string_view>

#include "shell/context.h"

namespace tolven_studio_lib {

// Builds the context from the values fixed at build time. Throws std::runtime_error when a
// compiled-in value is unusable (the build checks them, so this means a broken build).
std::shared_ptr<const shell::Context> build_context();

// The embedded page: exact-key lookup ("/index.html"), nullptr when absent.
const shell::Asset* find_embedded_asset(std::string_view key);
// Every embedded entry, in no particular order.
std::span<const shell::Asset> embedded_assets();

}  // namespace tolven_studio_lib
