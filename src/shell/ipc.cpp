// UI side of command calls. WebKit objects are touched on the main thread only; bodies are read
// and decoded on a worker, answers written into their memory files on the answering thread.
#include "shell/ipc.h"
#include "shell/ipc_webkit.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "shell/callback_data.h"
#include "shell/pool.h"
#include "shell/scheme_webkit.h"
#include "shell/sealed.h"
#ifdef TOLVEN_BENCH_SCHEME
#include "shell/bench/baseline_scheme.h"
#endif
#include "shell/window.h"

namespace shell::ipc {
namespace {

struct Handler {
  App* app;
  std::function<bool(App&, Call&&)> dispatch;
};

using MessageRef = std::shared_ptr<WebKitUserMessage>;

// WebKit objects must die on the main thread too.
MessageRef hold(WebKitUserMessage* msg) {
  g_object_ref(msg);
  return MessageRef(msg, [](WebKitUserMessage* m) {
    if (on_main_thread())
      g_object_unref(m);
    else
      run_on_main([m] { g_object_unref(m); });
  });
}

// An answer ready to go: its bytes already sit in a sealed memory file, or it has none.
struct Ready {
  carriage::Form form;
  std::string text;
  sealed::File file;
};

// Any thread: the one copy of answer bytes on this side, out of the main thread for tasks. An
// answer that arrived in a memory file goes on in it.
Ready prepare(Result<Answer> r) {
  Outgoing out = encode_answer(std::move(r));
  Ready ready{out.form, std::move(out.text), std::move(out.file)};
  if (out.form != carriage::Form::Bytes || out.bytes.empty()) return ready;
  auto file = sealed::written_file(out.bytes.data(), out.bytes.size());
  if (!file) return Ready{carriage::Form::Error, sealed::kHandOverFailed + file.error(), {}};
  ready.file = std::move(file.value());
  return ready;
}

// Main thread.
void send_reply(WebKitUserMessage* msg, Ready r) {
  assert_main_thread();
  GUnixFDList* fds = nullptr;
  if (r.file.size() > 0) {
    fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, r.file.fd(), nullptr);  // a copy of the descriptor
  }
  GVariant* params = g_variant_new(carriage::kAnswerType, static_cast<guint32>(r.form), r.text.c_str(),
                                   static_cast<guint64>(r.file.size()));
  webkit_user_message_send_reply(msg, webkit_user_message_new_with_fd_list(carriage::kAnswer, params, fds));
  if (fds) g_object_unref(fds);
}

void answer_now(WebKitUserMessage* msg, Result<Answer> r) { send_reply(msg, prepare(std::move(r))); }

Reply reply_to(const MessageRef& msg) {
  return Reply([msg](Result<Answer> r) {
    auto ready = std::make_shared<Ready>(prepare(std::move(r)));
    run_on_main([msg, ready] { send_reply(msg.get(), std::move(*ready)); });
  });
}

Status window_command(std::string_view command, const std::string& label) {
  GtkWindow* win = window_by_label(label);
  if (!win) return Err{"Window " + label + " not found"};
  if (command == kToggleMaximize) {
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
    return ok();
  }
  // Start the move from where the pointer is now: the press that asked for it.
  gint x = 0, y = 0;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(win)));
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(win, GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
  return ok();
}

// Main thread: the call has passed the access test and its body has been decoded.
void deliver(Handler* h, const MessageRef& msg, Request request) {
  assert_main_thread();
  const std::string name = request.name;
  Call call{std::move(request), reply_to(msg)};
  bool taken = false;
  try {
    taken = h->dispatch(*h->app, std::move(call));
  } catch (const std::bad_alloc&) {
    call.reply.error(kNoMemoryText);  // a no-op when the dispatcher already took the reply
    taken = true;
  } catch (const std::exception& e) {
    call.reply.error(e.what());
    taken = true;
  }
  if (!taken) call.reply.error(not_found_text(name));
}

int attached_fd(WebKitUserMessage* message) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!fds || g_unix_fd_list_get_length(fds) < 1) return -1;
  return g_unix_fd_list_get(fds, 0, nullptr);
}

// Worker: mapping the body and decoding JSON, away from the main thread. No copy on this side.
void map_and_deliver(Handler* h, MessageRef msg, Request request, int fd, uint64_t size) {
  spawn([h, msg, request = std::move(request), fd, size]() mutable {
    Result<Payload> payload = Err{kNoMemoryText};
    try {
      Result<Body> body = map_body(fd, size);
      payload = body ? decode_payload(request.name, request.header("content-type"), std::move(body.value()))
                     : Result<Payload>(Err{body.error()});
    } catch (const std::bad_alloc&) {
    }
    close(fd);
    auto held = std::make_shared<std::pair<Request, Result<Payload>>>(std::move(request), std::move(payload));
    run_on_main([h, msg, held] {
      if (!held->second.ok()) return answer_now(msg.get(), Err{held->second.error()});
      held->first.payload = std::move(held->second.value());
      deliver(h, msg, std::move(held->first));
    });
  });
}

// A string of the call's parameters, without copying or measuring it.
std::string_view string_member(GVariant* params, gsize index) {
  GVariant* child = g_variant_get_child_value(params, index);
  gsize length = 0;
  const char* text = g_variant_get_string(child, &length);
  g_variant_unref(child);  // the text belongs to `params`
  return {text, length};
}

gboolean on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  assert_main_thread();
  if (std::strcmp(webkit_user_message_get_name(message), carriage::kCall) != 0) return FALSE;
  auto* h = &CallbackData<Handler>::of(data);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(carriage::kCallType))) {
    answer_now(message, Err{"The call could not be read"});
    return TRUE;
  }
  const std::string_view name = string_member(params, 0), headers_json = string_member(params, 2);
  const char* uri = nullptr;
  guint64 size = 0;
  gboolean attached = FALSE;
  g_variant_get(params, "(&s&s&stb)", nullptr, &uri, nullptr, &size, &attached);
  if (Status bounded = accept_call(name, headers_json); !bounded) {
    answer_now(message, Err{bounded.error()});
    return TRUE;
  }

  // Who calls is WebKit's word: the view the message came from and the frame's own address.
  const std::string label = view_label(view);
  const Context& ctx = h->app->context();
  if (!allowed(ctx, name, label, frame_origin(uri))) {
    answer_now(message, Err{refusal_text(name)});
    return TRUE;
  }
  if (name == kStartDragging || name == kToggleMaximize) {
    Status s = window_command(name, label);
    answer_now(message, s.ok() ? Result<Answer>(Answer{nlohmann::json()}) : Err{s.error()});
    return TRUE;
  }
  auto headers = parse_headers(headers_json);
  if (!headers) {
    answer_now(message, Err{"The call's headers could not be read"});
    return TRUE;
  }
  Request request{std::string(name), std::monostate{}, std::move(*headers)};
  auto msg = hold(message);
  if (!attached) {
    auto payload = decode_payload(request.name, request.header("content-type"), Bytes{});
    if (!payload.ok()) return answer_now(message, Err{payload.error()}), TRUE;
    request.payload = std::move(payload.value());
    deliver(h, msg, std::move(request));
    return TRUE;
  }
  int fd = attached_fd(message);
  if (Status s = accept_body(fd, size, ctx.request_body_limit); !s.ok()) {
    if (fd >= 0) close(fd);
    answer_now(message, Err{s.error()});
    return TRUE;
  }
  map_and_deliver(h, std::move(msg), std::move(request), fd, size);
  return TRUE;
}

#ifndef TOLVEN_BENCH_SCHEME
// The command scheme no longer carries calls; whatever reaches it (markup, a GET, a fetch of
// a page) is refused before anything runs.
void refuse_request(WebKitURISchemeRequest* req, gpointer) {
  assert_main_thread();
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  std::string text = refusal_text(command_name(uri ? uri : "").value_or(""));
  finish(req, SchemeResponse{403, "text/plain; charset=utf-8", {}, std::move(text)});
}
#endif

namespace fs = std::filesystem;

bool holds_module(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / TOLVEN_EXTENSION_MODULE, ec);
}

bool within(const fs::path& dir, const fs::path& tree) {
  std::error_code ec;
  auto rel = dir.lexically_relative(fs::weakly_canonical(tree, ec));
  return !ec && !rel.empty() && *rel.begin() != "..";
}

// Every module in the folder runs inside the web process, so only the folder beside the program
// counts, and the build tree's for a program that runs from the build tree (its tests).
std::optional<fs::path> extension_dir(const fs::path& exe_dir) {
  if (exe_dir.empty()) return std::nullopt;  // never a folder relative to the working directory
  auto beside = exe_dir / carriage::kExtensionDir;
  if (holds_module(beside)) return beside;
  if (within(exe_dir, TOLVEN_BUILD_TREE) && holds_module(TOLVEN_EXTENSION_BUILD_DIR)) return TOLVEN_EXTENSION_BUILD_DIR;
  return std::nullopt;
}

// Said at start, on stderr and in a notice, rather than a page that silently cannot call anything.
void report_missing_extension(App& app, const fs::path& exe_dir) {
  const std::string text = "The page cannot call the app's commands: the folder " +
                           (exe_dir / carriage::kExtensionDir).string() + " with the app's extension is missing";
  std::fprintf(stderr, "%s\n", text.c_str());
  MessageDialog notice = MessageDialog::info(app.context().product_name, text);
  notice.kind = MessageDialog::Kind::Error;
  app.host().message(std::move(notice), nullptr);
}

void load_extension(WebKitWebContext* web, App& app) {
  const Context& ctx = app.context();
  std::error_code ec;
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  const auto found = extension_dir(exe_dir);
  if (!found) return report_missing_extension(app, exe_dir);
  const std::string dir = found->string();
  webkit_web_context_set_web_extensions_directory(web, dir.c_str());
  // With WebKit's sandbox on, an extension outside the sandbox silently fails to load.
  webkit_web_context_add_path_to_sandbox(web, dir.c_str(), TRUE);
  const std::string script(ctx.ipc_script);
#ifdef TOLVEN_AUTOMATION
  const bool faults = webkit_web_context_is_automation_allowed(web);
#else
  const bool faults = false;  // a release takes no test faults
#endif
  webkit_web_context_set_web_extensions_initialization_user_data(
      web, g_variant_new(carriage::kInitType, script.c_str(), faults, static_cast<guint64>(ctx.request_body_limit)));
}

}  // namespace

void install(WebKitWebContext* web, App& app) {
  load_extension(web, app);
#ifndef TOLVEN_BENCH_SCHEME
  register_scheme(web, app.context().ipc_scheme, refuse_request, nullptr, nullptr);
#endif
}

void attach(WebKitWebView* view, App& app, std::function<bool(App&, Call&&)> dispatch) {
#ifdef TOLVEN_BENCH_SCHEME
  dispatch = baseline::bench_dispatch(std::move(dispatch));
  baseline::register_scheme(webkit_web_view_get_context(view), app, dispatch);
#endif
  connect_with(view, "user-message-received", G_CALLBACK(on_message), Handler{&app, std::move(dispatch)});
}

}  // namespace shell::ipc
