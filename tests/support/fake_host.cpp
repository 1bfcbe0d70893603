/*
 * A recording Host for tests. Each call appends a line to a log under one mutex and keeps what it
 * was given. The window calls act only on the window labelled "main", and only while window_exists
 * holds. Save dialogs are answered from scripted values or held until answer_dialog. Message
 * answers run on detached threads, which wait_for_answers waits out through a counter shared with
 * them.
 */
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
  // With no callback nothing is answered, and no thread is counted.
  if (!on_answer) return;
  {
    // The count rises before the thread starts, so a wait_for_answers called right after sees it
    // and cannot return early.
    std::lock_guard lk(answering_->m);
    ++answering_->running;
  }
  // The thread holds its own share of Answering, so it can finish and signal even after the host
  // is gone.
  std::thread([on_answer, a = message_answer, answering = answering_] {
    on_answer(a);
    std::lock_guard lk(answering->m);
    --answering->running;
    answering->done.notify_all();
  }).detach();
}

void FakeHost::wait_for_answers() {
  std::unique_lock lk(answering_->m);
  answering_->done.wait(lk, [&] { return answering_->running == 0; });
}

void FakeHost::save_dialog(const std::string& name, std::function<void(shell::SaveChoice)> on_answer) {
  // Starts as a cancel (an empty path), which is the answer when no path is scripted and no
  // save_error is set.
  shell::SaveChoice choice = std::optional<std::filesystem::path>();
  {
    std::lock_guard lk(m_);
    log_.push_back("save:" + name);
    save_names_.push_back(name);
    if (hold_dialogs) {
      // The callback is kept, not called, until answer_dialog takes it in arrival order.
      held_.push_back(std::move(on_answer));
      return;
    }
    if (!save_answers.empty()) {
      choice = save_answers.front();
      save_answers.pop_front();
    } else if (save_error) {
      choice = shell::Err{*save_error};
    }
  }
  // Called after the lock is released, so the callback may call back into the host without
  // blocking on m_.
  on_answer(std::move(choice));
}

bool FakeHost::answer_dialog(shell::SaveChoice choice) {
  std::function<void(shell::SaveChoice)> f;
  {
    std::lock_guard lk(m_);
    if (held_.empty()) return false;
    f = std::move(held_.front());
    held_.pop_front();
  }
  // Also outside the lock, for the same reason.
  f(std::move(choice));
  return true;
}

size_t FakeHost::open_dialogs() const {
  std::lock_guard lk(m_);
  return held_.size();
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
  // Once any exit asks for a restart, the flag stays set.
  restart_requested = restart_requested || restart;
}

std::vector<std::string> FakeHost::log() const { std::lock_guard lk(m_); return log_; }
std::vector<std::string> FakeHost::scripts() const { std::lock_guard lk(m_); return scripts_; }
std::vector<shell::MessageDialog> FakeHost::messages() const { std::lock_guard lk(m_); return messages_; }
std::vector<std::string> FakeHost::opened() const { std::lock_guard lk(m_); return opened_; }
std::vector<std::string> FakeHost::save_names() const { std::lock_guard lk(m_); return save_names_; }
int FakeHost::focus_count() const { std::lock_guard lk(m_); return focus_; }

}  // namespace testing_support
