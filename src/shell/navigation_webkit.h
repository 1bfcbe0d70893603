#pragma once
// The shell applying a window's navigation policy to its web view. Internal to the shell.
#include <webkit2/webkit2.h>

#include "shell/app.h"
#include "shell/navigation.h"

namespace shell {

// Main thread, before the view loads anything; `app` must outlive the view. Every navigation,
// frames included, new-window request (target=_blank and window.open alike) and download WebKit
// starts by itself is put to `policy`. What it does not let load is dropped without a word; an
// address it names for the system goes to the host's opener, a refusal dropped too.
void apply_navigation_policy(WebKitWebView* view, App& app, NavigationPolicy policy);

}  // namespace shell
