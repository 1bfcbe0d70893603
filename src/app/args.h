#pragma once
// Reading a command's named arguments, apart from the dispatcher so that it builds without a display.
#include <optional>
#include <string>

#include "shell/command.h"
#include "shell/result.h"

namespace tolven_studio_lib {

// A text argument read from the named arguments. With `required` false a missing key and null
// both give nullopt. Failures are the shell's "invalid args `{K}` for command `{C}`: …" texts.
shell::Result<std::optional<std::string>> text_arg(const shell::Request& req, const std::string& key, bool required);

}  // namespace tolven_studio_lib
