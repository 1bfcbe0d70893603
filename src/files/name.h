#pragma once
// The rule every proposed file name must pass before the save dialog shows it.
#include <string>
#include <string_view>

#include "shell/result.h"

namespace tolven_studio_lib::files {

// Takes the percent-encoded x-file-name value; gives the bare, trimmed name or the user's text.
shell::Result<std::string> file_name(std::string_view header_value);

}  // namespace tolven_studio_lib::files
