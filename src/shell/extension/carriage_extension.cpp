// The web process half of command calls. In every document of the web view it runs the shell's
// page-side carriage script with a native `send`; `send` copies the call's body once into a
// sealed memory file (through a small buffer of the carriage's own, never holding the page's)
// and hands it, with the calling frame's address as WebKit knows it, to the UI process. Bytes of an answer are copied once into memory the page's own JavaScript
// allocated, off the page's thread, before the page's promise resolves.
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "shell/callback_data.h"
#include "shell/carriage.h"
#include "shell/sealed.h"

namespace {

using shell::carriage::Form;
using shell::carriage::too_large_text;

std::string g_script;
bool g_faults_allowed = false;
uint64_t g_body_limit = 0;
// Frame id → number of its current document; a send of an earlier document is not that
// frame's any more and goes out without an address. Main thread only.
std::unordered_map<guint64, guint64> g_documents;

// Made in place: its copies would drop the references twice.
struct Caller {
  WebKitWebPage* page;
  WebKitFrame* frame;
  guint64 document;
  ~Caller() {
    g_object_unref(frame);
    g_object_unref(page);
  }
};

// One call in flight: the page's resolve and reject.
struct Pending {
  JSCContext* ctx;
  JSCValue* ok;
  JSCValue* fail;
  ~Pending() {
    g_object_unref(fail);
    g_object_unref(ok);
    g_object_unref(ctx);
  }
};
using PendingRef = std::unique_ptr<Pending>;

void settle(JSCValue* fn, JSCValue* a, JSCValue* b) {
  JSCValue* r = b ? jsc_value_function_call(fn, JSC_TYPE_VALUE, a, JSC_TYPE_VALUE, b, G_TYPE_NONE)
                  : jsc_value_function_call(fn, JSC_TYPE_VALUE, a, G_TYPE_NONE);
  if (r) g_object_unref(r);
}

void reject(PendingRef p, const std::string& text) {
  JSCValue* v = jsc_value_new_string(p->ctx, text.c_str());
  settle(p->fail, v, nullptr);
  g_object_unref(v);
}

void resolve(PendingRef p, const char* form, JSCValue* value) {
  JSCValue* f = jsc_value_new_string(p->ctx, form);
  settle(p->ok, f, value);
  g_object_unref(f);
}

enum class Fault { None, Short, Unsealed };

// Test runs may ask for a broken buffer, to prove that the UI process refuses it.
Fault requested_fault() {
#ifndef TOLVEN_AUTOMATION
  return Fault::None;  // a release has no fault hook
#else
  const char* fault = std::getenv("TOLVEN_CARRIAGE_FAULT");
  if (!g_faults_allowed || !fault) return Fault::None;
  if (std::strcmp(fault, "short") == 0) return Fault::Short;
  if (std::strcmp(fault, "unsealed") == 0) return Fault::Unsealed;
  return Fault::None;
#endif
}

// The page's bytes go over this many at a time.
constexpr size_t kPiece = size_t{1} << 20;

// Copies the page's bytes into `fd` a piece at a time: `copy_piece(view, from, length)` (the
// carriage script's) copies each into a small buffer of the carriage's own, which is what native
// code reads. Reading the page's own buffer natively would pin it for good: the page could no
// longer transfer it. Runs on the page's thread, where no page code runs in between.
shell::Status copy_view(JSCValue* view, JSCValue* copy_piece, int fd, uint64_t size) {
  JSCContext* ctx = jsc_value_get_context(view);
  for (uint64_t from = 0; from < size;) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kPiece, size - from));
    JSCValue* staged = jsc_value_function_call(copy_piece, JSC_TYPE_VALUE, view, G_TYPE_DOUBLE, static_cast<double>(from),
                                               G_TYPE_DOUBLE, static_cast<double>(length), G_TYPE_NONE);
    const bool usable = staged && !jsc_context_get_exception(ctx) && jsc_value_is_typed_array(staged) &&
                        jsc_value_typed_array_get_size(staged) >= length;
    const auto* data = usable ? static_cast<const uint8_t*>(jsc_value_typed_array_get_data(staged, nullptr)) : nullptr;
    shell::Status written = data ? shell::sealed::write_at(fd, data, length, from) : shell::Err{"the bytes could not be read"};
    if (staged) g_object_unref(staged);
    jsc_context_clear_exception(ctx);
    if (!written) return written;
    from += length;
  }
  return shell::ok();
}

// Writes the body, a string (`text`) or the page's bytes, into `fd`.
shell::Status write_body(JSCValue* body, const char* text, JSCValue* copy_piece, int fd, uint64_t size) {
  if (text) return shell::sealed::write_at(fd, reinterpret_cast<const uint8_t*>(text), size, 0);
  if (!copy_piece) return shell::Err{"the bytes could not be read"};
  return copy_view(body, copy_piece, fd, size);
}

// The body in a sealed memory file; no file when there is no body, or (with `error`) when it
// could not be handed over. `size` is the size announced with it.
shell::sealed::File body_file(JSCValue* body, JSCValue* copy_piece, uint64_t& size, std::string& error) {
  const bool bytes = jsc_value_is_typed_array(body);
  if (!bytes && !jsc_value_is_string(body)) {
    size = 0;
    return {};
  }
  char* text = bytes ? nullptr : jsc_value_to_string(body);
  size = bytes ? jsc_value_typed_array_get_size(body) : std::strlen(text);
  if (size > g_body_limit) {
    g_free(text);
    error = too_large_text(g_body_limit);
    return {};
  }
  auto file = shell::sealed::sized_file(size);
  shell::Status done = file ? write_body(body, text, copy_piece, file.value().fd(), size) : shell::Err{file.error()};
  g_free(text);
  const Fault fault = requested_fault();
  if (done && fault != Fault::Unsealed) done = file.value().seal();
  if (!done) {
    error = "The call's bytes could not be handed over: " + done.error();
    return {};
  }
  if (fault == Fault::Short) size += 1;
  return std::move(file.value());
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data);

// send(name, headers, body, ok, fail, copyPiece)
void send(GPtrArray* args, gpointer data) {
  auto* caller = &shell::CallbackData<Caller>::of(data);
  if (args->len < 5) return;
  auto arg = [args](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  auto p = std::make_unique<Pending>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(arg(3)))),
                                     JSC_VALUE(g_object_ref(arg(3))), JSC_VALUE(g_object_ref(arg(4))));

  char* name = jsc_value_to_string(arg(0));
  char* headers = jsc_value_to_string(arg(1));
  const bool current = g_documents[webkit_frame_get_id(caller->frame)] == caller->document;
  const char* uri = current ? webkit_frame_get_uri(caller->frame) : nullptr;

  uint64_t size = 0;
  std::string error;
  const shell::sealed::File file = body_file(arg(2), args->len > 5 ? arg(5) : nullptr, size, error);
  if (!error.empty()) {
    g_free(name);
    g_free(headers);
    return reject(std::move(p), error);
  }
  const bool has_body = file.fd() >= 0;
  GUnixFDList* fds = nullptr;
  if (has_body) {
    fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, file.fd(), nullptr);  // a copy of the descriptor
  }
  GVariant* params =
      g_variant_new(shell::carriage::kCallType, name, uri ? uri : "", headers, static_cast<guint64>(size), has_body);
  WebKitUserMessage* msg = webkit_user_message_new_with_fd_list(shell::carriage::kCall, params, fds);
  if (fds) g_object_unref(fds);
  g_free(name);
  g_free(headers);
  webkit_web_page_send_message_to_view(caller->page, msg, nullptr, on_reply, p.release());
}

struct Fill {
  PendingRef pending;
  JSCValue* array;
  std::string error;
  ~Fill() { g_object_unref(array); }
};

gboolean finish_fill(gpointer data) {
  auto f = shell::CallbackData<Fill>::take(data);
  if (!f->error.empty()) {
    reject(std::move(f->pending), "The answer's bytes could not be read: " + f->error);
  } else {
    JSCValue* buffer = jsc_value_typed_array_get_buffer(f->array);
    resolve(std::move(f->pending), "bytes", buffer);
    g_object_unref(buffer);
  }
  return G_SOURCE_REMOVE;
}

// Bytes: the page's own memory, filled on a thread of ours (the page cannot reach the array
// until the promise resolves), then handed over on the page's thread.
void answer_bytes(PendingRef p, WebKitUserMessage* reply, uint64_t size) {
  if (size == 0) {
    JSCValue* empty = jsc_value_new_typed_array(p->ctx, JSC_TYPED_ARRAY_UINT8, 0);
    JSCValue* buffer = jsc_value_typed_array_get_buffer(empty);
    resolve(std::move(p), "bytes", buffer);
    g_object_unref(buffer);
    g_object_unref(empty);
    return;
  }
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  int fd = fds && g_unix_fd_list_get_length(fds) > 0 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  if (fd < 0) return reject(std::move(p), "The answer's bytes did not arrive");
  if (shell::Status sealed_ok = shell::sealed::check(fd, size); !sealed_ok) {
    close(fd);
    return reject(std::move(p), "The answer's bytes could not be read: " + sealed_ok.error());
  }
  JSCValue* array = jsc_value_new_typed_array(p->ctx, JSC_TYPED_ARRAY_UINT8, size);
  auto* dst = array ? static_cast<uint8_t*>(jsc_value_typed_array_get_data(array, nullptr)) : nullptr;
  if (!dst) {
    close(fd);
    if (array) g_object_unref(array);
    jsc_context_clear_exception(p->ctx);
    return reject(std::move(p), "There is not enough memory for the answer's " + std::to_string(size) + " bytes");
  }
  gpointer fill = shell::CallbackData<Fill>::make(std::move(p), array, std::string());
  std::thread([fd, dst, size, fill] {
    shell::Status read = shell::sealed::read_exact(fd, dst, size);
    if (!read) shell::CallbackData<Fill>::of(fill).error = read.error();
    close(fd);
    g_main_context_invoke(nullptr, finish_fill, fill);
  }).detach();
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto p = shell::CallbackData<Pending>::take(data);
  GError* err = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &err);
  if (!reply) {
    std::string text = std::string("The command could not be carried: ") + (err ? err->message : "no reply");
    g_clear_error(&err);
    return reject(std::move(p), text);
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(shell::carriage::kAnswerType))) {
    g_object_unref(reply);
    return reject(std::move(p), "The command's answer could not be read");
  }
  guint32 form = 0;
  const char* text = nullptr;
  guint64 size = 0;
  g_variant_get(params, "(u&st)", &form, &text, &size);
  switch (static_cast<Form>(form)) {
    case Form::Json:
    case Form::Text: {
      JSCValue* v = jsc_value_new_string(p->ctx, text);
      resolve(std::move(p), form == static_cast<guint32>(Form::Json) ? "json" : "text", v);
      g_object_unref(v);
      break;
    }
    case Form::Bytes:
      answer_bytes(std::move(p), reply, size);
      break;
    default:
      reject(std::move(p), text);
  }
  g_object_unref(reply);
}

void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  const guint64 document = ++g_documents[webkit_frame_get_id(frame)];
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  gpointer caller = shell::CallbackData<Caller>::make(WEBKIT_WEB_PAGE(g_object_ref(page)),
                                                      WEBKIT_FRAME(g_object_ref(frame)), document);
  JSCValue* fn = jsc_value_new_function_variadic(ctx, nullptr, G_CALLBACK(send), caller,
                                                 shell::CallbackData<Caller>::free, G_TYPE_NONE);
  JSCValue* install =
      jsc_context_evaluate_with_source_uri(ctx, g_script.c_str(), static_cast<gssize>(g_script.size()),
                                           "tolven://carriage.js", 1);
  if (install && jsc_value_is_function(install)) {
    JSCValue* r = jsc_value_function_call(install, JSC_TYPE_VALUE, fn, G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    g_warning("the command carriage could not be installed: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(ctx);
  }
  if (install) g_object_unref(install);
  g_object_unref(fn);
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               const GVariant* data) {
  auto* v = const_cast<GVariant*>(data);
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE(shell::carriage::kInitType))) {
    const char* script = nullptr;
    gboolean faults = FALSE;
    guint64 limit = 0;
    g_variant_get(v, "(&sbt)", &script, &faults, &limit);
    g_script = script;
    g_faults_allowed = faults;
    g_body_limit = limit;
  }
  if (g_script.empty()) return;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared),
                   nullptr);
}
