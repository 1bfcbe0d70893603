#pragma once
// WebKit side of command calls: the carriage extension on the web context and the calls of a
// web view. Internal to the shell.
#include <webkit2/webkit2.h>

#include <functional>

#include "shell/app.h"
#include "shell/command.h"

namespace shell::ipc {

// On the web context, before any web view exists: loads the carriage extension (from beside
// the executable, else from the build tree) with the page-side script, and registers the
// command scheme, which refuses every request.
void install(WebKitWebContext* web, App& app);

// Takes the command calls of `view`. Every call passes the access test before anything else;
// allowed calls other than the window commands go to `dispatch` on the main thread, which
// returns false for a name it does not know.
void attach(WebKitWebView* view, App& app, std::function<bool(App&, Call&&)> dispatch);

}  // namespace shell::ipc
