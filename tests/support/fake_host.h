#pragma once
// A recording Host for tests: no display, no dialogs; answers are scripted.
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace testing_support {

class FakeHost : public shell::Host {
 public:
  struct Message {
    shell::MessageDialog dialog;
  };

  bool window_exists = true;
  // Scripted answers: next save dialog path (nullopt = cancel), next message answer.
  std::deque<std::optional<std::filesystem::path>> save_answers;
  bool message_answer = false;
  std::optional<std::string> open_error;  // what open_uri answers

  bool has_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void eval_js(std::string_view label, std::string script) override;
  void message(shell::MessageDialog dialog, std::function<void(bool)> on_answer) override;
  std::optional<std::filesystem::path> save_dialog(const std::string& name) override;
  shell::Status open_uri(const std::string& uri) override;
  void exit(bool restart) override;

  // What happened, in order.
  std::vector<std::string> log() const;
  std::vector<std::string> scripts() const;
  std::vector<shell::MessageDialog> messages() const;
  std::vector<std::string> opened() const;
  std::vector<std::string> save_names() const;
  int focus_count() const;
  int exits = 0;
  bool restart_requested = false;

 private:
  mutable std::mutex m_;
  std::vector<std::string> log_, scripts_, opened_, save_names_;
  std::vector<shell::MessageDialog> messages_;
  int focus_ = 0;
};

}  // namespace testing_support
