#pragma once
// Our application shell over GtkApplication and WebKitGTK: single instance, deep links,
// the window "main" with its web view, custom URI schemes, the menu bar, run events, restart.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/command.h"
#include "shell/menu.h"
#include "shell/result.h"

namespace shell {

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;
  // Of the web view; the window adds its menu bar.
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  GdkRGBA background{0, 0, 0, 1};
  bool dark = false;
  // Run at document start: in every frame, then in the top frame only.
  std::string all_frames_script;
  std::string top_frame_script;
  // Called with the new web view before it loads anything (policies, signals).
  std::function<void(WebKitWebView*)> configure;
};

enum class RunEvent { Ready, ExitRequested, Exit };

class Runtime {
 public:
  using SchemeHandler = std::function<void(App&, WebKitURISchemeRequest*)>;
  using ContextHook = std::function<void(App&, WebKitWebContext*)>;

  explicit Runtime(std::shared_ptr<const Context> ctx);
  ~Runtime();

  App& app() { return *app_; }

  // Registration, before run(), in the order the caller wants them to take effect.
  void on_second_instance(std::function<void(App&, std::vector<std::string> args, std::string cwd)> cb);
  void on_menu(std::function<Result<Menu>(App&)> build, std::function<void(App&, const std::string& id)> handler);
  void on_setup(std::function<Status(App&)> setup);
  void on_run_event(std::function<void(App&, RunEvent)> cb);
  void on_web_context(ContextHook hook);  // when the web context exists (register schemes)
  void register_uri_scheme(std::string scheme, SchemeHandler handler);

  // Deep links: listeners of "deep-link://new-url"; payload is a JSON array of texts.
  void listen(const std::string& event, std::function<void(const std::string& payload)> cb);

  // Creates a window with its web view (main thread, inside setup). Error text on failure.
  Status create_window(const WindowSpec& spec);

  // Runs until the application ends. Returns the process exit status.
  int run(int argc, char** argv);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<App> app_;
};

}  // namespace shell
