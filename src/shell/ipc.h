#pragma once
// Native side of page-to-native command calls: the rules, as plain values (ipc_webkit.h holds the
// web view's side). A small web process extension runs the page-side
// carriage in every document of the web view and hands each call to the UI process as a
// WebKitUserMessage, bodies in sealed memory files; the answer goes back the same way.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/carriage.h"
#include "shell/command.h"
#include "shell/context.h"

namespace shell::ipc {

// The shell's own window commands, served here for the page's drag regions.
inline constexpr std::string_view kStartDragging = "plugin:window|start_dragging";
inline constexpr std::string_view kToggleMaximize = "plugin:window|toggle_maximize";

// The command name a command-scheme URI carries: the path after the host, percent-decoded,
// without query or fragment. nullopt when the URI has no path or a malformed escape.
std::optional<std::string> command_name(std::string_view uri);

// The origin of the document at `uri` (a frame's address as WebKit reports it), as
// "scheme://host[:port]"; nullopt for addresses without one of their own (data:, blob:,
// about:, user names in the address).
std::optional<std::string> frame_origin(std::string_view uri);

// The access test: `command` is on the allow-list for a window labelled `label`, and, for
// local-only entries, `origin` is exactly the app origin (a missing origin never is).
bool allowed(const Context& ctx, std::string_view command, std::string_view label,
             const std::optional<std::string>& origin);

// "Command {C} not allowed by ACL"; a name over carriage::kNameLimit bytes is quoted by its start.
std::string refusal_text(std::string_view command);
std::string not_found_text(std::string_view command);  // "Command {C} not found"
using carriage::too_large_text;  // "The request is too large: more than {N} bytes"

// A name and headers within the carriage's bounds: the name at most carriage::kNameLimit bytes
// of UTF-8 without NUL (else the refusal), the headers' list at most carriage::kHeadersLimit bytes.
// Checked before the access test, before anything is copied.
Status accept_call(std::string_view name, std::string_view headers_json);

// What a caller gets when carrying its call ran this process out of memory.
inline constexpr char kNoMemoryText[] = "The command could not be carried: not enough memory";

// The call's headers from the carriage's JSON list of [name, value]; nullopt when unreadable.
std::optional<std::map<std::string, std::string>> parse_headers(std::string_view json);

// Whether a body announced as `size` bytes in `fd` may be mapped: within `limit`, and a memory
// file of exactly that size sealed against any change. The error is the text for the page.
Status accept_body(int fd, uint64_t size, uint64_t limit);

// The call's bytes where they arrived: the sender's accepted memory file, mapped read-only. The
// error is the text for the page.
Result<Body> map_body(int fd, uint64_t size);

// The payload of a call from its body: none (no body and no content type), JSON for
// application/json, raw bytes otherwise. Fails with a text for JSON that cannot be read.
Result<Payload> decode_payload(std::string_view command, std::string_view content_type, Body body);

// What goes back to the page: the answer's form, its text and, for bytes, the bytes (or the
// sealed memory file that holds them).
struct Outgoing {
  carriage::Form form = carriage::Form::Json;
  std::string text;
  Bytes bytes;
  sealed::File file;
};
Outgoing encode_answer(Result<Answer> r);

}  // namespace shell::ipc
