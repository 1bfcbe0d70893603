#include "files/external.h"
#include "files/policy.h"

namespace tolven_studio_lib::files {
namespace {

const char* action_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Outside links asked for as a new window go to the system; a refusal is dropped.
void open_if_outside(shell::App& app, const char* uri) {
  auto parsed = url::parse(uri);
  if (parsed && external(app.context(), parsed.value()) && !attaches_file(parsed.value()))
    (void)open(app, parsed.value());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& app = *static_cast<shell::App*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // A frame's navigation cannot be told from the main frame's here, so every URI is judged.
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      if (local(app.context(), std::string_view(action_uri(action)))) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      open_if_outside(app, action_uri(action));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// window.open reaches here without a new-window decision; NULL refuses the window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  open_if_outside(*static_cast<shell::App*>(data), action_uri(action));
  return nullptr;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

}  // namespace

void install_policy(WebKitWebView* view, shell::App& app) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &app);
  g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_download_started),
                   nullptr);
}

}  // namespace tolven_studio_lib::files
