// The command scheme's handler. WebKit objects are touched on the main thread only;
// request bodies are read on a worker, since an upload can be hundreds of megabytes.
#include "shell/ipc.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <memory>

#include "shell/pool.h"
#include "shell/window.h"

namespace shell::ipc {
namespace {

struct Handler {
  App* app;
  std::function<bool(App&, Call&&)> dispatch;
};

using RequestRef = std::shared_ptr<WebKitURISchemeRequest>;

// WebKit objects must die on the main thread too.
RequestRef hold(WebKitURISchemeRequest* req) {
  g_object_ref(req);
  return RequestRef(req, [](WebKitURISchemeRequest* r) {
    if (on_main_thread())
      g_object_unref(r);
    else
      run_on_main([r] { g_object_unref(r); });
  });
}

void free_bytes(gpointer p) { delete static_cast<Bytes*>(p); }

// Main thread. `allow_origin` is echoed so that a caller can read why it was refused; the
// access test, not CORS, is what protects the commands.
void finish(WebKitURISchemeRequest* req, Response r, const std::string& allow_origin) {
  auto* body = new Bytes(std::move(r.body));
  const auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_bytes, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(resp, r.status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  // Without Content-Type among these headers the page reads a null content type.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", r.content_type.c_str());
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  if (!allow_origin.empty()) soup_message_headers_replace(h, "Access-Control-Allow-Origin", allow_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

std::map<std::string, std::string> read_headers(WebKitURISchemeRequest* req) {
  std::map<std::string, std::string> out;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  if (!h) return out;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, h);
  const char *name = nullptr, *value = nullptr;
  while (soup_message_headers_iter_next(&it, &name, &value)) {
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    auto [pos, fresh] = out.emplace(key, value ? value : "");
    if (!fresh) pos->second += std::string(", ") + (value ? value : "");
  }
  return out;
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

// Main thread: the call has passed the access test and its body has been read.
void deliver(Handler* h, const RequestRef& req, std::string name, std::map<std::string, std::string> headers,
             Bytes body, const std::string& allow_origin) {
  auto it = headers.find("content-type");
  auto payload = decode_payload(name, it == headers.end() ? std::string() : it->second, std::move(body));
  if (!payload.ok()) return finish(req.get(), error_response(400, payload.error()), allow_origin);

  Reply reply([req, allow_origin](Result<Answer> r) {
    // Encoded on the answering thread; only the hand-over to WebKit waits for the main thread.
    auto resp = std::make_shared<Response>(encode_answer(std::move(r)));
    run_on_main([req, resp, allow_origin] { finish(req.get(), std::move(*resp), allow_origin); });
  });
  Call call{Request{name, std::move(payload.value()), std::move(headers)}, std::move(reply)};
  bool taken = false;
  try {
    taken = h->dispatch(*h->app, std::move(call));
  } catch (const std::exception& e) {
    call.reply.error(e.what());  // a no-op when the dispatcher already took the reply
    taken = true;
  }
  if (!taken) call.reply.error(not_found_text(name));
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* h = static_cast<Handler*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string name = command_name(uri ? uri : "").value_or("");
  auto headers = read_headers(request);
  std::optional<std::string> origin;
  if (auto it = headers.find("origin"); it != headers.end()) origin = it->second;
  const std::string allow_origin = origin.value_or("");

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const std::string label = view ? view_label(view) : std::string();
  if (!allowed(h->app->context(), name, label, origin))
    return finish(request, error_response(403, refusal_text(name)), allow_origin);

  if (name == kStartDragging || name == kToggleMaximize) {
    Status s = window_command(name, label);
    return finish(request, encode_answer(s.ok() ? Result<Answer>(Answer{nlohmann::json()}) : Err{s.error()}),
                  allow_origin);
  }

  auto req = hold(request);
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return deliver(h, req, std::move(name), std::move(headers), Bytes{}, allow_origin);

  spawn([h, req, stream, name = std::move(name), headers = std::move(headers), allow_origin]() mutable {
    Bytes body;
    GError* error = nullptr;
    constexpr size_t kChunk = 1 << 20;
    for (;;) {
      size_t have = body.size();
      body.resize(have + kChunk);
      gssize n = g_input_stream_read(stream, body.data() + have, kChunk, nullptr, &error);
      body.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n <= 0) break;
    }
    g_object_unref(stream);
    std::string failure;
    if (error) {
      failure = std::string("The request body could not be read: ") + error->message;
      g_error_free(error);
    }
    run_on_main([h, req, name = std::move(name), headers = std::move(headers), body = std::move(body),
                 failure = std::move(failure), allow_origin]() mutable {
      if (!failure.empty()) return finish(req.get(), error_response(400, failure), allow_origin);
      deliver(h, req, std::move(name), std::move(headers), std::move(body), allow_origin);
    });
  });
}

}  // namespace

void register_scheme(WebKitWebContext* web, App& app, std::function<bool(App&, Call&&)> dispatch) {
  const std::string& scheme = app.context().ipc_scheme;
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  auto* handler = new Handler{&app, std::move(dispatch)};
  webkit_web_context_register_uri_scheme(
      web, scheme.c_str(), on_request, handler, [](gpointer p) { delete static_cast<Handler*>(p); });
}

}  // namespace shell::ipc
