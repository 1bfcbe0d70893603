/*
 * Drives a GtkApplication around WebKit windows. run() collects the arguments and registers one
 * instance on the session bus. In the primary process it builds the menu, and on the local command
 * line it runs the Ready and setup hooks and hands over deep links; a later launch forwards its
 * links or reaches the second-instance callback. Windows are made on the main thread and listed by
 * label in a mutex-guarded map, which the lookup helpers and GtkHost read. GtkHost queues requests
 * from task threads onto the main loop and resumes their answers as tasks. After the loop ends,
 * Exit is reported and a requested restart re-executes the binary.
 */
#include "shell/runtime.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "shell/callback_data.h"
#include "shell/ipc_webkit.h"
#include "shell/location.h"
#include "shell/navigation_webkit.h"
#include "shell/opener.h"
#include "shell/pool.h"
#include "shell/scheme_webkit.h"
#include "shell/signals.h"
#include "shell/window.h"
#include "shell/window_size.h"

namespace shell {

namespace {

// No references are taken: the entry is erased on the window's destroy signal, so a looked-up
// pointer is only good on the main thread until then.
struct WindowRec {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

std::mutex g_windows_m;
// find_window locks this map, so has_window can read it without asserting the main thread;
// std::less<> lets a string_view label look up without building a string.
std::map<std::string, WindowRec, std::less<>> g_windows;

// Returns a copy of the record, so the lock is released before the caller uses it.
std::optional<WindowRec> find_window(std::string_view label) {
  std::lock_guard lk(g_windows_m);
  auto it = g_windows.find(label);
  if (it == g_windows.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Linear scan by view pointer; a view that is not listed gives an empty label.
std::string view_label(WebKitWebView* view) {
  assert_main_thread();
  std::lock_guard lk(g_windows_m);
  for (const auto& [label, rec] : g_windows)
    if (rec.view == view) return label;
  return {};
}

GtkWindow* window_by_label(std::string_view label) {
  assert_main_thread();
  auto rec = find_window(label);
  return rec ? rec->window : nullptr;
}

WebKitWebView* view_by_label(std::string_view label) {
  assert_main_thread();
  auto rec = find_window(label);
  return rec ? rec->view : nullptr;
}

struct Runtime::Impl {
  std::shared_ptr<const Context> ctx;
  std::shared_ptr<App> app;
  GtkApplication* gapp = nullptr;
  WebKitWebContext* wctx = nullptr;
#ifdef TOLVEN_AUTOMATION
  bool automation = false;
#else
  // As a constant, every `if (automation)` compiles away in a build without automation.
  static constexpr bool automation = false;  // a release cannot be driven by automation
#endif
  std::vector<std::string> own_links;  // deep links this launch carried
  // Atomic because exit() may set it from a task thread while run() reads it after the loop.
  std::atomic<bool> restart{false};
  std::string exe_path;
  std::vector<std::string> argv;
  // Set once by start_local; run() reports Exit only when the start actually ran.
  bool started = false;
  int status = 0;

  std::function<void(App&, std::vector<std::string>, std::string)> second_instance;
  std::function<Result<Menu>(App&)> build_menu;
  std::function<void(App&, const std::string&)> menu_handler;
  std::function<Status(App&)> setup;
  std::function<void(App&, RunEvent)> run_event;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  // Several callbacks may listen to one event; none is ever removed.
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> listeners;
  std::optional<Menu> menu;

  // Listeners run synchronously on the calling thread, in the order they were added; an event
  // nobody listens to is dropped, not queued.
  void emit(const std::string& event, const std::string& payload) {
    auto it = listeners.find(event);
    if (it == listeners.end()) return;
    for (auto& cb : it->second) cb(payload);
  }
  void emit_links(const std::vector<std::string>& links) {
    if (links.empty()) return;
    // All links go out as one JSON array payload, e.g. two links give ["a","b"].
    emit("deep-link://new-url", nlohmann::json(links).dump());
  }
  void make_web_context();
  GtkWidget* make_menu_bar();
  GtkWidget* make_window(const WindowSpec& spec);
  void report_close_requests(GtkWidget* win);
  void take_arguments(int argc, char** argv);
  bool prepare_menu();
  int restart_self();
  void on_command_line(GApplicationCommandLine* cl);
  void start_local();
};

namespace {

// "--open-url URL" or "--open-url=URL", possibly several.
std::vector<std::string> links_in(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Starts at 1 to skip the program name. E.g. {prog, --open-url, x, --open-url=y} gives {x, y}; a
  // final --open-url with nothing after it is ignored.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--open-url" && i + 1 < args.size()) {
      out.push_back(args[++i]);
    } else if (a.rfind("--open-url=", 0) == 0) {
      // 11 is the length of "--open-url=", so the rest is the address; an empty value gives an
      // empty string.
      out.push_back(a.substr(11));
    }
  }
  return out;
}

bool session_bus_reachable() {
  // Either an explicit bus address or the usual bus socket in the runtime directory counts. Any
  // error while checking the socket path counts as unreachable.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(r) / "bus", ec);
  }
  return false;
}

using SaveAnswer = std::function<void(SaveChoice)>;

// A button activated from the keyboard shows itself pressed until the key is released, or for a
// quarter of a second when the release goes elsewhere; only then does it click. The save dialog's
// Return goes to the name field, and the dialog activates its accept button a second time, with no
// key at all, once it has checked the name: half a second before the answer, each save. Ended
// as the release would end it, the button clicks at once. From the main loop, as the quarter
// second would: the click may close the dialog, which the code that activated it still uses.
gboolean release_button(gpointer data) {
  assert_main_thread();
  GtkWidget* button = GTK_WIDGET(data);
  if (gtk_widget_get_realized(button)) {  // a dialog that closed ended the activation itself
    GdkEvent* up = gdk_event_new(GDK_KEY_RELEASE);
    // The event takes its own reference to the window, which gdk_event_free drops along with the
    // event.
    if (GdkWindow* window = gtk_widget_get_window(button)) up->key.window = GDK_WINDOW(g_object_ref(window));
    up->key.send_event = TRUE;
    up->key.time = GDK_CURRENT_TIME;
    gtk_widget_event(button, up);
    gdk_event_free(up);
  }
  return G_SOURCE_REMOVE;
}

void release_soon(GtkWidget* button, gpointer) {
  assert_main_thread();
  // The extra reference keeps the button alive until the idle source runs, and g_object_unref
  // drops it when the source is removed.
  g_idle_add_full(G_PRIORITY_DEFAULT, release_button, g_object_ref(button), g_object_unref);
}

// Main thread. Unless a portal shows it in another process, the file chooser is a dialog of this
// process: its accept button is made to answer at once. Each dialog is prepared once.
void answer_on_activation() {
  // Marks a dialog that is already wired, so repeated calls never connect a second handler to the
  // same button.
  static const char kPrepared[] = "tolven-answers-on-activation";
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    // Only a chooser that GTK shows in this process is among these top-levels; a portal dialog is
    // not, and nothing is changed for it.
    if (!GTK_IS_FILE_CHOOSER_DIALOG(it->data) || g_object_get_data(G_OBJECT(it->data), kPrepared)) continue;
    g_object_set_data(G_OBJECT(it->data), kPrepared, GINT_TO_POINTER(1));
    GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(it->data), GTK_RESPONSE_ACCEPT);
    // Connected after the button's own activate handler, so the release follows the pressed state
    // that handler started.
    if (GTK_IS_BUTTON(accept)) g_signal_connect_after(accept, "activate", G_CALLBACK(release_soon), nullptr);
  }
  g_list_free(windows);
}

// Main thread. The dialog runs on the main loop; its one answer resumes the save as a task.
void show_save_dialog(const std::string& name, SaveAnswer on_answer) {
  GtkFileChooserNative* fc =
      gtk_file_chooser_native_new(nullptr, window_by_label(kMainWindow), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(fc), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(fc), name.c_str());
  connect_with(
      fc, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
        assert_main_thread();
        // Taken out so that a second response finds nothing to answer.
        SaveAnswer answer = std::move(CallbackData<SaveAnswer>::of(data));
        // A moved-from std::function is left in an unspecified state, so it is cleared explicitly.
        CallbackData<SaveAnswer>::of(data) = nullptr;
        if (answer) {
          // Cancel or closing gives an empty optional; only accept carries a path, or the error
          // local_path gave.
          SaveChoice choice = std::optional<std::filesystem::path>();
          if (response == GTK_RESPONSE_ACCEPT) {
            GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(self));
            auto path = local_path(file);
            if (file) g_object_unref(file);
            choice = path ? SaveChoice(std::optional(path.value())) : SaveChoice(Err{path.error()});
          }
          // The answer runs as a task, off the main loop, because it may wait on the disk.
          spawn([answer = std::move(answer), choice = std::move(choice)]() mutable { answer(std::move(choice)); });
        }
        // Drops the reference gtk_file_chooser_native_new returned, once the first response has
        // been handled.
        g_object_unref(self);
      }),
      std::move(on_answer));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
  // Called after show so that a dialog in this process already exists among the top-levels.
  answer_on_activation();
}

// Host for the App. Each call that touches GTK is queued to the main loop, and dialog answers come
// back as tasks through spawn.
class GtkHost : public Host {
 public:
  explicit GtkHost(Runtime::Impl* impl) : impl_(impl) {}

  bool has_window(std::string_view label) override { return find_window(label).has_value(); }

  void focus_window(std::string_view label) override {
    // The label is copied because the string_view may no longer be valid when the main loop runs
    // the lambda.
    run_on_main([l = std::string(label)] {
      if (GtkWindow* w = window_by_label(l)) {
        // Deiconify and show first, so a minimized or hidden window comes forward too.
        gtk_window_deiconify(w);
        gtk_widget_show(GTK_WIDGET(w));
        gtk_window_present(w);
      }
    });
  }

  void eval_js(std::string_view label, std::string script) override {
    run_on_main([l = std::string(label), s = std::move(script)] {
      // A window that is gone drops the script silently; its result is never read.
      if (WebKitWebView* v = view_by_label(l))
        webkit_web_view_evaluate_javascript(v, s.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void message(MessageDialog d, std::function<void(bool)> on_answer) override {
    run_on_main([d = std::move(d), on_answer = std::move(on_answer)]() mutable {
      GtkWindow* parent = window_by_label(kMainWindow);
      GtkMessageType type = d.kind == MessageDialog::Kind::Error     ? GTK_MESSAGE_ERROR
                            : d.kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                     : GTK_MESSAGE_INFO;
      // Both labels are needed for two buttons; otherwise the dialog has a single OK.
      bool two = !d.ok_label.empty() && !d.cancel_label.empty();
      GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                              two ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", d.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
      if (two) {
        gtk_dialog_add_button(GTK_DIALOG(dlg), d.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dlg), d.ok_label.c_str(), GTK_RESPONSE_OK);
      }
      // Return picks the confirming button, not the cancelling one.
      gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
      connect_with(dlg, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                     assert_main_thread();
                     const auto& answer = CallbackData<std::function<void(bool)>>::of(data);
                     // Any response other than OK, including cancel, Escape or closing, answers
                     // false.
                     bool yes = response == GTK_RESPONSE_OK;
                     // The answer is copied into the task because its data goes with the dialog,
                     // which is destroyed right after.
                     if (answer) spawn([answer, yes] { answer(yes); });
                     gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   std::move(on_answer));
      gtk_widget_show(dlg);
    });
  }

  void save_dialog(const std::string& name, std::function<void(SaveChoice)> on_answer) override {
    run_on_main([name, on_answer = std::move(on_answer)]() mutable { show_save_dialog(name, std::move(on_answer)); });
  }

  Status open_uri(const std::string& uri) override {
    auto launch = [uri] { return open_with_default_handler(uri); };
    // On the main thread it launches directly; run_on_main_sync there would wait for a queue the
    // thread itself must run.
    if (on_main_thread()) return launch();
    // A calling task blocks until the main loop has tried the launch.
    return run_on_main_sync(launch);
  }

  void exit(bool restart) override {
    // The flag is set before the quit is queued, so run() sees it once g_application_run returns.
    if (restart) impl_->restart = true;
    run_on_main([g = impl_->gapp] { g_application_quit(G_APPLICATION(g)); });
  }

 private:
  Runtime::Impl* impl_;
};

struct SchemeEntry {
  App* app;
  Runtime::SchemeHandler answer;
};

// The answer is made on a worker and handed to WebKit on the main thread.
void scheme_cb(WebKitURISchemeRequest* req, gpointer data) {
  assert_main_thread();
  const SchemeEntry& entry = CallbackData<SchemeEntry>::of(data);
  // The request is referenced before the hop to a worker and released after finish on the main
  // thread, so it outlives the time the answer takes.
  g_object_ref(req);
  // The URI is copied here, on the main thread, so the worker never touches the request object.
  spawn_work([app = entry.app, answer = entry.answer, req, uri = std::string(webkit_uri_scheme_request_get_uri(req))] {
    // A shared_ptr lets the main-thread lambda stay copyable, as std::function requires, while
    // finish still gets the response moved.
    auto response = std::make_shared<SchemeResponse>(answer(*app, uri));
    run_on_main([req, response] {
      finish(req, std::move(*response));
      g_object_unref(req);
    });
  });
}

}  // namespace

void Runtime::Impl::make_web_context() {
  // Made once, on the first window: schemes and IPC are installed on the default context then.
  // Schemes must therefore be registered before the first create_window; later windows reuse the
  // context.
  if (wctx) return;
  wctx = webkit_web_context_get_default();
  // Each registration owns a copy of the handler and the app pointer, freed through
  // CallbackData::free.
  for (auto& [name, handler] : schemes)
    register_scheme(wctx, name, scheme_cb, CallbackData<SchemeEntry>::make(SchemeEntry{app.get(), handler}),
                    CallbackData<SchemeEntry>::free);
#ifdef TOLVEN_AUTOMATION
  // The carriage asks whether this run is driven by automation.
  if (automation) webkit_web_context_set_automation_allowed(wctx, TRUE);
#endif
  ipc::install(wctx, *app);
#ifdef TOLVEN_AUTOMATION
  if (automation) {
    g_signal_connect(wctx, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       assert_main_thread();
                       auto* self = static_cast<Impl*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       // The session is told the product name and its major, minor and patch
                       // numbers from the context.
                       webkit_application_info_set_name(info, self->ctx->product_name.c_str());
                       webkit_application_info_set_version(info, self->ctx->version.major, self->ctx->version.minor,
                                                           self->ctx->version.patch);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                                          // A session that asks for a new view is handed the
                                          // existing main window's view instead.
                                          return view_by_label(kMainWindow);
                                        }),
                                        nullptr);
                     }),
                     this);
  }
#endif
}

namespace {

void menu_activate(GtkMenuItem* item, gpointer data) {
  assert_main_thread();
  auto* impl = static_cast<Runtime::Impl*>(data);
  // build_menu_items sets exactly one of these two keys on each item that can be activated.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tolven-id"));
  const char* pre = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tolven-predefined"));
  GtkWindow* w = window_by_label(kMainWindow);
  WebKitWebView* v = view_by_label(kMainWindow);
  // Predefined actions act on the main window only. Window actions need it to exist, and edit
  // commands go to its view.
  if (pre) {
    std::string p = pre;
    if (p == "quit") {
      g_application_quit(G_APPLICATION(impl->gapp));
    } else if (p == "about") {
      gtk_show_about_dialog(w, "program-name", impl->ctx->product_name.c_str(), "version",
                            impl->ctx->version_text.c_str(), "comments", impl->ctx->description.c_str(), nullptr);
    } else if (p == "minimize" && w) {
      gtk_window_iconify(w);
    } else if (p == "maximize" && w) {
      // Toggles, so the same item both maximizes and restores.
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w); else gtk_window_maximize(w);
    } else if (p == "close" && w) {
      gtk_window_close(w);
    } else if (v) {
      static const std::map<std::string, const char*> edit = {
          {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
          {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
          {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
      // A predefined name that is not in this table does nothing.
      if (auto it = edit.find(p); it != edit.end()) webkit_web_view_execute_editing_command(v, it->second);
    }
    return;
  }
  // The app's handler runs synchronously on the main thread.
  if (id && impl->menu_handler) impl->menu_handler(*impl->app, id);
}

GtkWidget* build_menu_items(const std::vector<MenuEntry>& entries, Runtime::Impl* impl, bool bar) {
  // bar makes a top-level GtkMenuBar; submenus recurse with a plain GtkMenu.
  GtkWidget* shell_w = bar ? gtk_menu_bar_new() : gtk_menu_new();
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    if (e.kind == MenuEntry::Kind::Separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(e.label.c_str());
      // A disabled entry stays visible but cannot be activated.
      gtk_widget_set_sensitive(item, e.enabled);
      if (e.kind == MenuEntry::Kind::Submenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu_items(e.children, impl, false));
      } else {
        // The id is copied into the item and freed with it, so the items never depend on how long
        // the Menu lives.
        g_object_set_data_full(G_OBJECT(item), e.kind == MenuEntry::Kind::Predefined ? "tolven-predefined" : "tolven-id",
                               g_strdup(e.id.c_str()), g_free);
        // impl must outlive every item built here.
        g_signal_connect(item, "activate", G_CALLBACK(menu_activate), impl);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell_w), item);
  }
  return shell_w;
}

}  // namespace

GtkWidget* Runtime::Impl::make_menu_bar() {
  if (!menu) return nullptr;
  // Each call builds fresh widgets from the one Menu prepared at start, so every window gets its
  // own bar; there is none when no menu was built.
  return build_menu_items(menu->entries, this, true);
}

Runtime::Runtime(std::shared_ptr<const Context> ctx) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = ctx;
  // impl_ exists first so the host can hold its address; the App is kept in Impl too, for
  // callbacks that only see Impl.
  app_ = std::make_shared<App>(ctx, std::make_shared<GtkHost>(impl_.get()));
  impl_->app = app_;
}

Runtime::~Runtime() = default;

void Runtime::on_second_instance(std::function<void(App&, std::vector<std::string>, std::string)> cb) {
  impl_->second_instance = std::move(cb);
}
void Runtime::on_menu(std::function<Result<Menu>(App&)> build, std::function<void(App&, const std::string&)> handler) {
  impl_->build_menu = std::move(build);
  impl_->menu_handler = std::move(handler);
}
void Runtime::on_setup(std::function<Status(App&)> setup) { impl_->setup = std::move(setup); }
void Runtime::on_run_event(std::function<void(App&, RunEvent)> cb) { impl_->run_event = std::move(cb); }
// Takes effect only if called before the first window is created.
void Runtime::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  impl_->schemes.emplace_back(std::move(scheme), std::move(handler));
}
void Runtime::listen(const std::string& event, std::function<void(const std::string&)> cb) {
  impl_->listeners[event].push_back(std::move(cb));
}

namespace {

// The work area of the monitor the window opens on (the primary one): the screen less the
// desktop's panels. No size when the display names no monitor.
Size work_area() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // Falls back to the first monitor when none is marked primary.
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // E.g. a 1920x1080 screen with a 32-pixel top panel gives 1920x1048.
  return {area.width, area.height};
}

// The sizes are the web view's: the window grows by the menu bar above it, and cannot be made
// smaller than the view's minimum plus the bar. It opens no larger than the work area holds.
void size_window(GtkWindow* w, GtkWidget* view, GtkWidget* bar, const WindowSpec& spec) {
  int bar_height = 0;
  if (bar) {
    gtk_widget_show_all(bar);  // hidden items would measure nothing
    gtk_widget_get_preferred_height(bar, nullptr, &bar_height);
  }
  // -1 leaves a dimension unconstrained when the spec's minimum is zero or negative.
  gtk_widget_set_size_request(view, spec.min_width > 0 ? spec.min_width : -1,
                              spec.min_height > 0 ? spec.min_height : -1);
  Size first = first_view_size({spec.width, spec.height}, {spec.min_width, spec.min_height}, work_area(), bar_height);
  // The window's default size adds the bar to the view's size, e.g. an 800x600 view under a
  // 28-pixel bar asks for 800x628.
  gtk_window_set_default_size(w, first.width, first.height + bar_height);
}

}  // namespace

namespace {

void paint_background(GtkWidget* win, const WindowSpec& spec) {
  const auto& background = spec.background;
  char css[160];
  // Channels in 0..1 become rounded 0..255 integers: 0.5 gives int(128.0) = 128. Alpha stays
  // fractional, with three decimals.
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }",
                int(background.red * 255 + 0.5), int(background.green * 255 + 0.5),
                int(background.blue * 255 + 0.5), background.alpha);
  GtkCssProvider* p = gtk_css_provider_new();
  gtk_css_provider_load_from_data(p, css, -1, nullptr);
  // Application priority ranks above the theme's own background. The style context keeps the
  // provider, so the local reference is dropped.
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(p),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(p);
}

void set_icon(GtkWindow* w, const decltype(Context::icon_rgba)& icon) {
  // Wraps the bytes without copying, as a 32x32 RGBA image with 128-byte rows, so the icon must
  // hold 4096 bytes. With no destroy function, the pixbuf borrows the context's buffer.
  if (GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr,
                                               nullptr)) {
    gtk_window_set_icon(w, pb);
    g_object_unref(pb);
  }
}

void add_start_script(WebKitUserContentManager* ucm, const std::string& source, WebKitUserContentInjectedFrames frames) {
  // An empty source adds nothing. Scripts run at document start, before the page's own scripts.
  if (source.empty()) return;
  WebKitUserScript* s = webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

GtkWidget* make_web_view(const WindowSpec& spec, WebKitWebContext* wctx, bool automation) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  add_start_script(ucm, spec.all_frames_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  add_start_script(ucm, spec.top_frame_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  // The shared context gives every view the registered schemes and IPC. The view keeps the content
  // manager, so the local reference is released.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm,
                                            "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  // A document restored from the back/forward cache gets no new window object, so the carriage
  // would not know it as its frame's current document: going back loads the page afresh.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), FALSE);
  return view;
}

// The menu bar, if any, above the view.
void pack(GtkWidget* win, GtkWidget* view, GtkWidget* bar, const WindowSpec& spec) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (bar) gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  // Sized after packing, because sizing measures the bar once it is shown.
  size_window(GTK_WINDOW(win), view, bar, spec);
}

// Listed by label until the window is destroyed.
void track_window(const std::string& label, GtkWidget* win, WebKitWebView* view) {
  {
    std::lock_guard lk(g_windows_m);
    // Would replace an entry with the same label; create_window refuses such a label first.
    g_windows[label] = {GTK_WINDOW(win), view};
  }
  // The label is copied into the handler's data, so the entry can be erased long after the spec is
  // gone.
  connect_with(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                 std::lock_guard lk(g_windows_m);
                 g_windows.erase(CallbackData<std::string>::of(data));
               }),
               label);
}

}  // namespace

// Closing the window is reported to the run-event callback and never prevented.
void Runtime::Impl::report_close_requests(GtkWidget* win) {
  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     assert_main_thread();
                     auto* self = static_cast<Impl*>(data);
                     // Every window created here reports ExitRequested on its close request, not
                     // only the main one.
                     if (self->run_event) self->run_event(*self->app, RunEvent::ExitRequested);
                     return FALSE;  // never prevented
                   }),
                   this);
}

GtkWidget* Runtime::Impl::make_window(const WindowSpec& spec) {
  // The preference is process-wide: once one spec asks for dark, every window uses the dark theme.
  if (spec.dark) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // The window belongs to gapp, which keeps the application running while it is open.
  GtkWidget* win = gtk_application_window_new(gapp);
  if (!win) return nullptr;
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  paint_background(win, spec);
  set_icon(GTK_WINDOW(win), ctx->icon_rgba);
  return win;
}

Status Runtime::create_window(const WindowSpec& spec) {
  assert_main_thread();
  Impl& im = *impl_;
  // Labels are unique: a duplicate is refused before anything is built.
  if (find_window(spec.label)) return Err{"a window labelled `" + spec.label + "` already exists"};
  // The context must exist before the view, which is created on it.
  im.make_web_context();
  GtkWidget* win = im.make_window(spec);
  if (!win) return Err{"the window could not be created"};
  GtkWidget* vieww = make_web_view(spec, im.wctx, im.automation);
  if (!vieww) {
    gtk_widget_destroy(win);
    return Err{"the web view could not be created"};
  }
  WebKitWebView* view = WEBKIT_WEB_VIEW(vieww);
  const GdkRGBA background{spec.background.red, spec.background.green, spec.background.blue, spec.background.alpha};
  // The view shows the window's colour until the page paints.
  webkit_web_view_set_background_color(view, &background);
  // The view's "close" is left unhandled: a page script's window.close() closes nothing. The
  // WebDriver ends the app itself when its session ends.
  pack(win, vieww, im.make_menu_bar(), spec);
  // Listed before navigation and IPC are attached, so lookups by label already find it.
  track_window(spec.label, win, view);
  im.report_close_requests(win);
  if (spec.navigation) apply_navigation_policy(view, *im.app, spec.navigation);
  if (spec.commands) ipc::attach(view, *im.app, spec.commands);
  gtk_widget_show_all(win);
  // Loading starts only after everything is attached and shown.
  webkit_web_view_load_uri(view, spec.url.c_str());
  return ok();
}

void Runtime::Impl::start_local() {
  // Guarded so that the hooks never run a second time.
  if (started) return;
  started = true;
  // Ready is reported before setup runs.
  if (run_event) run_event(*app, RunEvent::Ready);
  if (setup) {
    Status s = setup(*app);
    if (!s) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", s.error().c_str());
      std::fflush(stderr);
      // _Exit skips atexit handlers and static destructors, ending at once with the start-failure
      // code.
      std::_Exit(kStartFailedExitCode);
    }
  }
  // Links this launch carried are handed over once someone listens.
  emit_links(own_links);
}

void Runtime::Impl::on_command_line(GApplicationCommandLine* cl) {
  assert_main_thread();
  gchar** argv_c = g_application_command_line_get_arguments(cl, nullptr);
  std::vector<std::string> args;
  for (gchar** p = argv_c; p && *p; ++p) args.emplace_back(*p);
  g_strfreev(argv_c);
  // A local command line is this process's own launch; a remote one is a later launch forwarded
  // over the session bus.
  if (!g_application_command_line_get_is_remote(cl)) {
    start_local();
    return;
  }
  // A later launch that carries deep links only delivers them as events; second_instance is not
  // called for it.
  auto links = links_in(args);
  if (!links.empty()) {
    emit_links(links);
    return;
  }
  if (second_instance) {
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    // The working directory is copied because the command-line object may be gone when the task
    // runs. The callback runs on a task thread, not the main loop.
    spawn([this, args, cwd = std::string(cwd ? cwd : "")] { second_instance(*app, args, cwd); });
  }
}

void Runtime::Impl::take_arguments(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) this->argv.emplace_back(argv[i]);
#ifdef TOLVEN_AUTOMATION
  for (const auto& a : this->argv)
    if (a == "--automation") automation = true;
#endif
  // Kept until start_local, which emits them after setup, so that listeners setup adds receive
  // them.
  own_links = links_in(this->argv);
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // /proc/self/exe gives the running binary's path for execv. If it cannot be read, argv[0] is
  // used as given, and at() throws when there is none.
  exe_path = ec ? this->argv.at(0) : p.string();
}

namespace {

// Unique on the session bus when there is one. Without a session bus, or when registering
// fails, there is no uniqueness; start anyway.
GtkApplication* make_application(const std::string& identifier) {
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  // Registering would fail without a bus, so uniqueness is dropped from the start.
  if (!session_bus_reachable()) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  GtkApplication* gapp = gtk_application_new(identifier.c_str(), flags);
  if (!(flags & G_APPLICATION_NON_UNIQUE)) {
    GError* err = nullptr;
    // Registering here, before run, lets run() tell whether this process is the primary or a
    // forwarder.
    if (!g_application_register(G_APPLICATION(gapp), nullptr, &err)) {
      g_clear_error(&err);
      g_object_unref(gapp);
      // A new non-unique application replaces the one that failed to register.
      gapp = gtk_application_new(identifier.c_str(),
                                 GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
    }
  }
  return gapp;
}

}  // namespace

// A menu that cannot be built ends the start.
bool Runtime::Impl::prepare_menu() {
  // No builder means no menu bar and no failure.
  if (!build_menu) return true;
  Result<Menu> m = build_menu(*app);
  if (!m) {
    std::fprintf(stderr, "Could not start TOLVEN Studio: %s\n", m.error().c_str());
    std::fflush(stderr);
    return false;
  }
  menu = std::move(m.value());
  return true;
}

// Returns only when the new process could not be started.
int Runtime::Impl::restart_self() {
  std::vector<char*> args;
  // execv needs mutable char*; the strings live in Impl, so the pointers stay valid. The same
  // arguments, deep links included, are passed again.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // On success execv never returns: this process image is replaced.
  execv(exe_path.c_str(), args.data());
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  return 1;
}

namespace {

// A release has no automation: asking for it stops the start instead of being ignored.
bool automation_refused(const std::vector<std::string>& args) {
#ifdef TOLVEN_AUTOMATION
  (void)args;
  return false;
#else
  // Only an exact "--automation" argument counts.
  return std::find(args.begin(), args.end(), "--automation") != args.end();
#endif
}

}  // namespace

int Runtime::run(int argc, char** argv) {
  Impl& im = *impl_;
  im.take_arguments(argc, argv);
  if (automation_refused(im.argv)) {
    std::fprintf(stderr, "TOLVEN Studio cannot start: --automation is not available in a release build\n");
    return kStartFailedExitCode;
  }
  im.gapp = make_application(im.ctx->identifier);
  // A remote instance forwards its command line to the primary and ends, so it needs no menu.
  bool remote = g_application_get_is_registered(G_APPLICATION(im.gapp)) &&
                g_application_get_is_remote(G_APPLICATION(im.gapp));
  if (!remote && !im.prepare_menu()) return kStartFailedExitCode;

  g_signal_connect(im.gapp, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer data) -> int {
                     // The value returned here becomes the remote launch's exit status.
                     static_cast<Impl*>(data)->on_command_line(cl);
                     return 0;
                   }),
                   &im);
  // Signals end the loop as a quit does, so the Exit report and a requested restart still follow.
  quit_on_signals(G_APPLICATION(im.gapp));
  int status = g_application_run(G_APPLICATION(im.gapp), argc, argv);
  // Only a primary whose start ran reports Exit.
  if (!remote && im.started) {
    if (im.run_event) im.run_event(*app_, RunEvent::Exit);
  }
  g_object_unref(im.gapp);
  // Returns only when execv failed; otherwise the new process takes over.
  if (im.restart.load()) return im.restart_self();
  return status;
}

}  // namespace shell
