#pragma once
// The application handle: context, managed state and the host (windows, dialogs, opener).
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "context.h"
#include "dialog.h"
#include "result.h"

namespace shell {

// What the running desktop provides. The GTK host is the real one; tests use a recorder.
class Host {
 public:
  virtual ~Host() = default;
  // Window operations are queued to the main thread; unknown labels do nothing.
  virtual bool has_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;  // unminimise, show, focus
  virtual void eval_js(std::string_view label, std::string script) = 0;  // failures dropped
  // Shows a message dialog on the main thread and returns at once; on_answer (may be empty)
  // gets true for the confirming button, on a thread that is not the main thread.
  virtual void message(MessageDialog dialog, std::function<void(bool)> on_answer) = 0;
  // Shows the save dialog proposing `name` on the main thread and returns at once; nothing
  // waits for the user. on_answer runs once, as a task (never on the main thread), with the
  // chosen local path, nullopt when the user cancelled, or an error text when the chosen
  // location is not a local path.
  virtual void save_dialog(const std::string& name, std::function<void(SaveChoice)> on_answer) = 0;
  // Hands uri to the system's default handler; the error is the refusal text.
  virtual Status open_uri(const std::string& uri) = 0;
  // Asks the event loop to end; with restart, the program starts again after the exit hook.
  virtual void exit(bool restart) = 0;
};

class App {
 public:
  App(std::shared_ptr<const Context> ctx, std::shared_ptr<Host> host)
      : ctx_(std::move(ctx)), host_(std::move(host)) {}

  const Context& context() const { return *ctx_; }
  Host& host() { return *host_; }

  // Managed state: one object per type, registered before set-up.
  template <class T>
  void manage(std::shared_ptr<T> obj) {
    std::lock_guard lk(m_);
    auto [it, fresh] = state_.emplace(std::type_index(typeid(T)), std::move(obj));
    if (!fresh) throw std::logic_error("state registered twice");
  }
  template <class T>
  T* try_state() {
    std::lock_guard lk(m_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  T& state() {
    if (T* p = try_state<T>()) return *p;
    throw std::logic_error("state not registered");
  }

  // $XDG_CONFIG_HOME (else $HOME/.config) joined with the identifier; nullopt when neither is known.
  std::optional<std::filesystem::path> config_dir() const;

 private:
  std::shared_ptr<const Context> ctx_;
  std::shared_ptr<Host> host_;
  std::mutex m_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

// The label of the app's one window.
inline constexpr std::string_view kMainWindow = "main";

// The process status when the app cannot start (no context, no menu, a failed set-up).
inline constexpr int kStartFailedExitCode = 101;

// Brings the main window forward; nothing happens when it is gone.
void focus_main_window(App& app);
// Brings the main window forward and shows `message` in an information dialog; returns at once.
void notice(App& app, const std::string& message);

}  // namespace shell
