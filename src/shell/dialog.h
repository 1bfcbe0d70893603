#pragma once
// Native dialogs. Message dialogs never block their caller; the save dialog blocks a
// worker thread while the main thread shows it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

}  // namespace shell
