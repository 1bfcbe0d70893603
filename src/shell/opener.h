#pragma once
// Hands an address to the system's default handler of its scheme (GIO's default application).
#include <optional>
#include <string>

namespace shell {

// Nothing when the system took the address, else a sentence for the user. Main thread only.
std::optional<std::string> open_with_default_handler(const std::string& uri);

}  // namespace shell
