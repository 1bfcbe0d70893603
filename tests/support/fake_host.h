#pragma once
// A recording Host for tests: no display, no dialogs; answers are scripted.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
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
  // Scripted answers: next save dialog path (nullopt = cancel), next message answer. With
  // no scripted path left, save_error (when set) answers as a location that is not local.
  // With hold_dialogs, save dialogs stay open until answer_dialog.
  std::deque<std::optional<std::filesystem::path>> save_answers;
  std::optional<std::string> save_error;
  bool hold_dialogs = false;
  bool message_answer = false;
  std::optional<std::string> open_error;  // what open_uri answers

  bool has_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void eval_js(std::string_view label, std::string script) override;
  void message(shell::MessageDialog dialog, std::function<void(bool)> on_answer) override;
  void save_dialog(const std::string& name, std::function<void(shell::SaveChoice)> on_answer) override;

  // Waits until every message answer, each given on a thread of its own, has returned.
  void wait_for_answers();

  // Answers the oldest dialog held open; false when none is.
  bool answer_dialog(shell::SaveChoice choice);
  size_t open_dialogs() const;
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
  // Shared with the answer threads, which may end after the host.
  struct Answering {
    std::mutex m;
    std::condition_variable done;
    int running = 0;
  };
  std::shared_ptr<Answering> answering_ = std::make_shared<Answering>();
  mutable std::mutex m_;
  std::vector<std::string> log_, scripts_, opened_, save_names_;
  std::vector<shell::MessageDialog> messages_;
  int focus_ = 0;
  std::deque<std::function<void(shell::SaveChoice)>> held_;
};

}  // namespace testing_support
