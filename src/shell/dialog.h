#pragma once
// Native dialogs. None blocks its caller: they are shown on the main loop and answer later.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "result.h"

namespace shell {

struct MessageDialog {
  enum class Kind { Info, Warning, Error } kind = Kind::Info;
  std::string title;
  std::string message;
  // Empty labels: the single OK button. With ok_label and cancel_label set: two buttons,
  // the confirming one the default response.
  std::string ok_label;
  std::string cancel_label;

  // A plain notice with the single OK button.
  static MessageDialog info(std::string title, std::string message) {
    MessageDialog d;
    d.title = std::move(title);
    d.message = std::move(message);
    return d;
  }
};

// The answer of the save dialog: the chosen local path, nullopt when cancelled, or an error
// text when the location the user chose is not a local path.
using SaveChoice = Result<std::optional<std::filesystem::path>>;

}  // namespace shell
