/*
 * Puts every navigation, new-window request and download of a web view to the window's policy. One
 * shared Policy is given to each of the three signal connections, and every callback goes through
 * ask, which calls the policy, hands any address it names to the host's opener (ignoring the
 * result) and returns whether WebKit may go on. New windows are refused whatever the answer:
 * new-window decisions are ignored and create returns NULL.
 */
#include "shell/navigation_webkit.h"

#include <memory>
#include <string>

#include "shell/callback_data.h"
#include "shell/pool.h"

namespace shell {
namespace {

struct Policy {
  App* app;
  NavigationPolicy decide;
};
// The view and its web context both hold the policy.
using PolicyRef = std::shared_ptr<const Policy>;

const char* action_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// True when WebKit may go on; the verdict's address for the system is handed over here.
bool ask(gpointer data, Navigation::Kind kind, const char* uri) {
  const Policy& p = *CallbackData<PolicyRef>::of(data);
  NavigationVerdict verdict = p.decide(Navigation{kind, uri});
  if (verdict.open) (void)p.app->host().open_uri(*verdict.open);
  return verdict.load;
}

// Response and other decision types return FALSE untouched, leaving them to WebKit's default
// handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  assert_main_thread();
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const bool load = ask(data, new_window ? Navigation::Kind::NewWindow : Navigation::Kind::Load, action_uri(action));
  // FALSE lets WebKit's default handling go on with the load; a refused load, and every new-window
  // decision even when the policy says load, is ignored here instead.
  if (load && !new_window) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open reaches here without a new-window decision; NULL refuses the window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  assert_main_thread();
  (void)ask(data, Navigation::Kind::NewWindow, action_uri(action));
  return nullptr;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  assert_main_thread();
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A download without a request is asked about with an empty address, and cancelled when refused.
  if (!ask(data, Navigation::Kind::Download, uri ? uri : "")) webkit_download_cancel(download);
}

}  // namespace

void apply_navigation_policy(WebKitWebView* view, App& app, NavigationPolicy policy) {
  auto shared = std::make_shared<const Policy>(Policy{&app, std::move(policy)});
  connect_with(view, "decide-policy", G_CALLBACK(on_decide_policy), shared);
  connect_with(view, "create", G_CALLBACK(on_create), shared);
  // This signal is the web context's, so a download started from any view on that context reaches
  // this handler as well.
  connect_with(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_download_started), shared);
}

}  // namespace shell
