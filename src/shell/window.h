#pragma once
// GTK side of the shell: windows and web views by label. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace shell {

// The label of the window that holds this web view; empty when it is not one of ours.
std::string view_label(WebKitWebView* view);
GtkWindow* window_by_label(std::string_view label);
WebKitWebView* view_by_label(std::string_view label);

}  // namespace shell
