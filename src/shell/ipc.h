#pragma once
// Native side of page-to-native command calls, carried over the command scheme:
// POST <ipc_scheme>://localhost/<percent-encoded name>, raw body, answer as the response.
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/command.h"
#include "shell/context.h"

namespace shell::ipc {

// The shell's own window commands, served here for the page's drag regions.
inline constexpr std::string_view kStartDragging = "plugin:window|start_dragging";
inline constexpr std::string_view kToggleMaximize = "plugin:window|toggle_maximize";

// The command name a command-scheme URI carries: the path after the host, percent-decoded,
// without query or fragment. nullopt when the URI has no path or a malformed escape.
std::optional<std::string> command_name(std::string_view uri);

// The access test: `command` is on the allow-list for a window labelled `label`, and, for
// local-only entries, `origin` is exactly the app origin (a missing origin never is).
bool allowed(const Context& ctx, std::string_view command, std::string_view label,
             const std::optional<std::string>& origin);

std::string refusal_text(std::string_view command);   // "Command {C} not allowed by ACL"
std::string not_found_text(std::string_view command);  // "Command {C} not found"

// The payload of a call from its body: none (no body and no content type), JSON for
// application/json, raw bytes otherwise. Fails with a text for JSON that cannot be read.
Result<Payload> decode_payload(std::string_view command, std::string_view content_type, Bytes body);

// What goes back to the page.
struct Response {
  unsigned status = 200;
  std::string content_type;
  Bytes body;
};
Response encode_answer(Result<Answer> r);
Response error_response(unsigned status, const std::string& text);

// Registers the command scheme on `web` (secure, CORS-enabled). Every request is checked
// against the allow-list before anything else; allowed calls other than the window commands
// go to `dispatch` on the main thread, which returns false for a name it does not know.
void register_scheme(WebKitWebContext* web, App& app, std::function<bool(App&, Call&&)> dispatch);

}  // namespace shell::ipc
