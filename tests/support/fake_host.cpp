#include "support/fake_host.h"

#include <thread>

namespace testing_support {

bool FakeHost::has_window(std::string_view label) { return window_exists && label == "main"; }

void FakeHost::focus_window(std::string_view label) {
  std::lock_guard lk(m_);
  log_.push_back("focus:" + std::string(label));
  if (window_exists && label == "main") ++focus_;
}

void FakeHost::eval_js(std::string_view label, std::string script) {
  std::lock_guard lk(m_);
  log_.push_back("eval:" + std::string(label));
  if (window_exists && label == "main") scripts_.push_back(std::move(script));
}

void FakeHost::message(shell::MessageDialog dialog, std::function<void(bool)> on_answer) {
  {
    std::lock_guard lk(m_);
    log_.push_back("message:" + dialog.message);
    messages_.push_back(dialog);
  }
  if (on_answer) std::thread([on_answer, a = message_answer] { on_answer(a); }).detach();
}

std::optional<std::filesystem::path> FakeHost::save_dialog(const std::string& name) {
  std::lock_guard lk(m_);
  log_.push_back("save:" + name);
  save_names_.push_back(name);
  if (save_answers.empty()) return std::nullopt;
  auto a = save_answers.front();
  save_answers.pop_front();
  return a;
}

shell::Status FakeHost::open_uri(const std::string& uri) {
  std::lock_guard lk(m_);
  log_.push_back("open:" + uri);
  opened_.push_back(uri);
  if (open_error) return shell::Err{*open_error};
  return shell::ok();
}

void FakeHost::exit(bool restart) {
  std::lock_guard lk(m_);
  log_.push_back(restart ? "exit:restart" : "exit");
  ++exits;
  restart_requested = restart_requested || restart;
}

std::vector<std::string> FakeHost::log() const { std::lock_guard lk(m_); return log_; }
std::vector<std::string> FakeHost::scripts() const { std::lock_guard lk(m_); return scripts_; }
std::vector<shell::MessageDialog> FakeHost::messages() const { std::lock_guard lk(m_); return messages_; }
std::vector<std::string> FakeHost::opened() const { std::lock_guard lk(m_); return opened_; }
std::vector<std::string> FakeHost::save_names() const { std::lock_guard lk(m_); return save_names_; }
int FakeHost::focus_count() const { std::lock_guard lk(m_); return focus_; }

}  // namespace testing_support
