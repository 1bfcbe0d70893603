#pragma once
// Hands an address to the system's default handler of its scheme (GIO's default application).
#include <string>

#include "shell/result.h"

namespace shell {

// Whether the system took the address; the error is a sentence for the user. Main thread only.
Status open_with_default_handler(const std::string& uri);

}  // namespace shell
