#pragma once
// The main web view's navigation and new-window policy. Main thread only.
#include <webkit2/webkit2.h>

#include "shell/app.h"

namespace tolven_studio_lib::files {

// Call once for the main web view, before it loads anything; `app` must outlive the view.
// - every navigation, frames included, loads only what files::local allows; the rest is
//   dropped without a word;
// - a new window is never opened: target=_blank links (the new-window decision) and
//   window.open (the view's "create") send outside links to files::open and open nothing;
// - downloads WebKit starts by itself (an attachment, a download link the page script did not
//   hand to save_file) are cancelled: files reach the disk only through save_file.
void install_policy(WebKitWebView* view, shell::App& app);

}  // namespace tolven_studio_lib::files
