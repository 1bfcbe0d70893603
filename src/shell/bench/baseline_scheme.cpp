/*
 * Carries command calls over a plain custom scheme in bench builds. on_request, on the main
 * thread, refuses anything but an allowed POST with the baseline header. A pool task then reads
 * and decodes the body, and the main thread dispatches it. Every reply is posted back to the main
 * thread, which finishes the WebKit request. bench_dispatch lets bench_report answer without any
 * command's own work.
 */
#include "shell/bench/baseline_scheme.h"

#include <libsoup/soup.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "shell/callback_data.h"
#include "shell/ipc.h"
#include "shell/pool.h"
#include "shell/scheme_webkit.h"
#include "shell/sealed.h"
#include "shell/window.h"
#include "text/codec.h"

namespace shell::ipc::baseline {
namespace {

// Owned by CallbackData and freed through the notify given at registration.
struct Handler {
  App* app;
  std::function<bool(App&, Call&&)> dispatch;
};

// Error answers give 400 plain text and other non-byte forms give 200 JSON; a byte answer whose
// file cannot be read gives 500 with an empty body.
SchemeResponse response(Result<Answer> r, const std::string& origin) {
  Outgoing out = encode_answer(std::move(r));
  SchemeResponse res;
  if (out.form == carriage::Form::Bytes) {
    res.content_type = "application/octet-stream";
    res.body.assign(out.bytes.begin(), out.bytes.end());
    // A file answer replaces the in-memory bytes: the body is sized to the file and filled by one
    // exact read.
    if (out.file.size() > 0) {  // an answer that came in a memory file
      res.body.resize(out.file.size());
      if (!sealed::read_exact(out.file.fd(), reinterpret_cast<uint8_t*>(res.body.data()), res.body.size())) {
        res.status = 500;
        res.body.clear();
      }
    }
  } else {
    res.status = out.form == carriage::Form::Error ? 400 : 200;
    res.content_type = out.form == carriage::Form::Error ? "text/plain; charset=utf-8" : "application/json";
    res.body = std::move(out.text);
  }
  res.headers.emplace_back("Content-Type", res.content_type);
  if (!origin.empty()) res.headers.emplace_back("Access-Control-Allow-Origin", origin);
  return res;
}

std::map<std::string, std::string> read_headers(WebKitURISchemeRequest* req) {
  std::map<std::string, std::string> out;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  SoupMessageHeadersIter it;
  const char *name = nullptr, *value = nullptr;
  if (h) soup_message_headers_iter_init(&it, h);
  while (h && soup_message_headers_iter_next(&it, &name, &value)) {
    // Names are lower-cased so lookups such as "origin" match any case; a repeated name keeps its
    // last value.
    out[text::lower_ascii(name)] = value ? value : "";
  }
  return out;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  assert_main_thread();
  auto* h = &CallbackData<Handler>::of(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string name = command_name(uri ? uri : "").value_or("");
  auto headers = read_headers(request);
  std::optional<std::string> origin;
  if (auto it = headers.find("origin"); it != headers.end()) origin = it->second;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Refused unless the method is POST, the x-tolven-baseline header is present, and the allow-list
  // admits the command for this view's label and origin.
  if (!method || std::string(method) != "POST" || !headers.count("x-tolven-baseline") ||
      !allowed(h->app->context(), name, view ? view_label(view) : "", origin))
    return finish(request, response(Err{refusal_text(name)}, origin.value_or("")));

  // Keeps the request alive until the last main-thread step unrefs it after finishing.
  g_object_ref(request);
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  spawn([h, request, stream, name, headers, origin = origin.value_or("")]() mutable {
    Bytes body;
    constexpr size_t kChunk = 1 << 20;
    // Reads 1 MiB chunks, trimming the buffer after each read, until a read returns 0 or less; a
    // 2.5 MiB body takes three data reads and one empty read.
    for (gssize n = 1; stream && n > 0;) {
      size_t have = body.size();
      body.resize(have + kChunk);
      n = g_input_stream_read(stream, body.data() + have, kChunk, nullptr, nullptr);
      body.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    }
    if (stream) g_object_unref(stream);
    auto payload = std::make_shared<Result<Payload>>(decode_payload(name, headers["content-type"], std::move(body)));
    run_on_main([h, request, name, headers, origin, payload]() mutable {
      // The reply may be answered on any thread, so finishing is posted to the main thread.
      auto done = [request, origin](Result<Answer> r) {
        auto resp = std::make_shared<SchemeResponse>(response(std::move(r), origin));
        run_on_main([request, resp] {
          finish(request, std::move(*resp));
          g_object_unref(request);
        });
      };
      // A body that does not decode is answered at once, without reaching the dispatcher.
      if (!payload->ok()) return done(Err{payload->error()});
      Call call{Request{name, std::move(payload->value()), std::move(headers)}, Reply(done)};
      // A false return means no command took the call, so its reply is still here to send the
      // not-found text.
      if (!h->dispatch(*h->app, std::move(call))) call.reply.error(not_found_text(name));
    });
  });
}

}  // namespace

void register_scheme(WebKitWebContext* web, App& app, std::function<bool(App&, Call&&)> dispatch) {
  const std::string& scheme = app.context().ipc_scheme;
  shell::register_scheme(web, scheme, on_request, CallbackData<Handler>::make(Handler{&app, std::move(dispatch)}),
                  CallbackData<Handler>::free);
}

std::function<bool(App&, Call&&)> bench_dispatch(std::function<bool(App&, Call&&)> inner) {
  return [inner](App& app, Call&& call) {
    // The event e2e/start.bench.mjs times, as bench/bare_webview reports it for a bare window.
    static std::once_flag first;
    // call_once prints the marker only for the first call, whichever thread makes it.
    std::call_once(first, [] {
      std::fputs("first-command\n", stdout);
      std::fflush(stdout);
    });
    if (call.request.name != "bench_report" || !call.request.has_header("x-bench")) return inner(app, std::move(call));
    auto held = std::make_shared<Call>(std::move(call));
    spawn([held] {
      const Request& req = held->request;
      if (req.header("x-bench") == "bytes") {
        // Making the bytes is the command's cost, not the carriage's: it is told apart.
        // Written once, straight into the memory file that is handed over.
        const auto t0 = std::chrono::steady_clock::now();
        const size_t size = std::stoull(req.header("x-bench-size"));
        // Writes one byte in every 4096: offset i gets i >> 12, so offset 8192 holds 2.
        auto out = sealed::filled_file(size, [](uint8_t* at, size_t n) {
          for (size_t i = 0; i < n; i += 4096) at[i] = static_cast<uint8_t>(i >> 12);
        });
        const std::chrono::duration<double, std::milli> made = std::chrono::steady_clock::now() - t0;
        std::fprintf(stderr, "bench: made %zu bytes in %.1f ms\n", size, made.count());
        if (!out) return held->reply.error(out.error());
        return held->reply.answer(Answer{std::move(out.value())});
      }
      const auto* body = std::get_if<Body>(&req.payload);
      // The size answer counts a raw body's bytes; a JSON payload or no payload counts 0.
      held->reply.value(nlohmann::json{{"size", body ? body->size() : 0}});
    });
    return true;
  };
}

}  // namespace shell::ipc::baseline
