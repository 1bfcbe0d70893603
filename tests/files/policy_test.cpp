// The policy in a real web view. Needs an X display; starts its own Xvfb when none is set.
#include "files/policy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_host.h"

namespace files = tolven_studio_lib::files;

#ifdef __SANITIZE_ADDRESS__
// The web view's script engine keeps some allocations until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjavascriptcoregtk\nleak:libwebkit2gtk\n"; }
#endif

namespace {

pid_t xvfb_pid = 0;

// Starts Xvfb on a free display when there is none; false when no display can be had.
bool ensure_display() {
  if (std::getenv("DISPLAY")) return true;
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) return false;
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) {
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  xvfb_pid = pid;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

// Runs the main loop until `done`; the guard only keeps a broken build from hanging.
bool spin_until(const std::function<bool()>& done) {
  bool expired = false;
  guint id = g_timeout_add_seconds(
      60, +[](gpointer p) -> gboolean { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(id);
  return done();
}

const char* kIndex = R"(<!doctype html><title>index</title>
<a id="blank" target="_blank" href="https://example.com/blank">outside</a>
<a id="own" target="_blank" href="/popup">own</a>
<a id="plain" target="_blank" href="http://example.com/plain">plain http</a>
<a id="dl" download="x.png" href="data:image/png;base64,iVBORw0KGgo=">download</a>
<iframe src="tolvenapp://localhost:8080/frame-port"></iframe>
<iframe src="tolvenapp://localhost/frame-ok"></iframe>)";

struct Decision {
  int type;
  std::string uri;
};

class PolicyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // WebKit's own downloads would land in the home folder; give it one to look into.
    std::string home = (std::filesystem::temp_directory_path() / "tolven-policy-XXXXXX").string();
    if (!::mkdtemp(home.data())) return;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    if (!ensure_display() || !gtk_init_check(nullptr, nullptr)) {
      std::filesystem::remove_all(home);
      return;
    }
    s = new Suite;
    s->home = home;
    auto ctx = std::make_shared<shell::Context>();
    ctx->app_scheme = "tolvenapp";
    s->host = std::make_shared<testing_support::FakeHost>();
    s->app = std::make_unique<shell::App>(ctx, s->host);

    s->context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(
        s->context, "tolvenapp",
        +[](WebKitURISchemeRequest* req, gpointer) {
          s->served.push_back(webkit_uri_scheme_request_get_uri(req));
          std::string path = webkit_uri_scheme_request_get_path(req);
          std::string html = path == "/index.html" ? kIndex : "<!doctype html><p>" + path + "</p>";
          GInputStream* in = g_memory_input_stream_new_from_data(g_strdup(html.c_str()),
                                                                 static_cast<gssize>(html.size()), g_free);
          webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(html.size()), "text/html");
          g_object_unref(in);
        },
        nullptr, nullptr);
    // Seen before the policy: every download, every decision.
    g_signal_connect(s->context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                       ++s->downloads;
                       g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload*, GError* e, gpointer) {
                                          s->download_end = e ? e->message : "failed";
                                        }),
                                        nullptr);
                       g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                                          if (s->download_end.empty()) s->download_end = "finished";
                                          if (const char* dest = webkit_download_get_destination(d))
                                            s->destination = dest;
                                        }),
                                        nullptr);
                     }),
                     nullptr);

    s->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(s->context));
    WebKitSettings* settings = webkit_web_view_get_settings(s->view);
    // Lets scripted clicks and window.open reach the policy without a user gesture.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    g_signal_connect(s->view, "decide-policy", G_CALLBACK(record_before), nullptr);
    g_signal_connect(s->view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       ++s->creates;
                       return nullptr;
                     }),
                     nullptr);
    files::install_policy(s->view, *s->app);
    // Reached only by decisions the policy left to WebKit.
    g_signal_connect(s->view, "decide-policy", G_CALLBACK(record_after), nullptr);
    g_signal_connect(s->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                       if (e == WEBKIT_LOAD_FINISHED) ++s->loads;
                     }),
                     nullptr);

    s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(s->window), 800, 600);
    gtk_container_add(GTK_CONTAINER(s->window), GTK_WIDGET(s->view));
    gtk_widget_show_all(s->window);

    webkit_web_view_load_uri(s->view, "tolvenapp://localhost/index.html");
    spin_until([] { return s->loads > 0; });
  }

  static void TearDownTestSuite() {
    if (s) {
      gtk_widget_destroy(s->window);
      g_object_unref(s->context);
      std::filesystem::remove_all(s->home);
      delete s;
      s = nullptr;
    }
    if (xvfb_pid > 0) {
      ::kill(xvfb_pid, SIGTERM);
      ::waitpid(xvfb_pid, nullptr, 0);
      xvfb_pid = 0;
    }
  }

  void SetUp() override {
    if (!s) GTEST_SKIP() << "no display";
    ASSERT_EQ(s->loads, 1) << "the test page did not load";
  }

  static gboolean record_before(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer) {
    if (t != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) s->before.push_back({t, uri_of(d)});
    return FALSE;
  }
  static gboolean record_after(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer) {
    if (t != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) s->after.push_back({t, uri_of(d)});
    return FALSE;
  }
  static std::string uri_of(WebKitPolicyDecision* d) {
    auto* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    return webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  }
  static bool seen(const std::vector<Decision>& list, int type, const std::string& uri) {
    for (const auto& d : list)
      if (d.type == type && d.uri == uri) return true;
    return false;
  }

  // Runs a script in the page and gives its result as text.
  static std::string run(const std::string& script) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    webkit_web_view_evaluate_javascript(
        s->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* v, GAsyncResult* r, gpointer p) {
          auto* o = static_cast<Out*>(p);
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), r, &err);
          if (value) {
            char* t = jsc_value_to_string(value);
            o->text = t;
            g_free(t);
            g_object_unref(value);
          } else {
            o->text = std::string("error: ") + (err ? err->message : "");
            if (err) g_error_free(err);
          }
          o->done = true;
        },
        &out);
    spin_until([&] { return out.done; });
    return out.text;
  }

  struct Suite {
    std::shared_ptr<testing_support::FakeHost> host;
    std::unique_ptr<shell::App> app;
    WebKitWebContext* context = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    std::vector<std::string> served;
    std::vector<Decision> before, after;
    int loads = 0, creates = 0, downloads = 0;
    std::string download_end, destination;
    std::string home;
  };
  static Suite* s;
};

PolicyTest::Suite* PolicyTest::s = nullptr;

constexpr int kNavigation = WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
constexpr int kNewWindow = WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

TEST_F(PolicyTest, FramesLoadOnlyTheAppOrigin) {
  EXPECT_TRUE(seen(s->after, kNavigation, "tolvenapp://localhost/frame-ok"));
  EXPECT_TRUE(seen(s->before, kNavigation, "tolvenapp://localhost:8080/frame-port"));
  EXPECT_FALSE(seen(s->after, kNavigation, "tolvenapp://localhost:8080/frame-port"));
  EXPECT_EQ(s->served, (std::vector<std::string>{"tolvenapp://localhost/index.html", "tolvenapp://localhost/frame-ok"}));
}

TEST_F(PolicyTest, TheViewNeverLeavesThePage) {
  for (const char* target : {"https://example.com/away", "http://example.com/away", "tolvenapp://localhost:8080/away",
                             "tolven://auth?code=1", "about:srcdoc"}) {
    run(std::string("location.href = '") + target + "'; 0");
    ASSERT_TRUE(spin_until([&] { return seen(s->before, kNavigation, target); })) << target;
    EXPECT_FALSE(seen(s->after, kNavigation, target)) << target;
  }
  EXPECT_EQ(run("document.title"), "index");
  EXPECT_TRUE(s->host->opened().empty()) << "the filter opens nothing elsewhere";
}

guint toplevels() {
  GList* list = gtk_window_list_toplevels();
  guint n = g_list_length(list);
  g_list_free(list);
  return n;
}

TEST_F(PolicyTest, NewWindowsNeverOpenAndOutsideLinksGoToTheSystem) {
  size_t opened_before = s->host->opened().size();
  guint windows = toplevels();
  // target=_blank links arrive as new-window decisions.
  run("document.getElementById('blank').click(); 0");
  ASSERT_TRUE(spin_until([] { return seen(s->before, kNewWindow, "https://example.com/blank"); }));
  EXPECT_FALSE(seen(s->after, kNewWindow, "https://example.com/blank"));
  for (const char* id : {"own", "plain"}) {
    run(std::string("document.getElementById('") + id + "').click(); 0");
  }
  ASSERT_TRUE(spin_until([] { return seen(s->before, kNewWindow, "http://example.com/plain"); }));
  EXPECT_FALSE(seen(s->after, kNewWindow, "tolvenapp://localhost/popup"));
  EXPECT_FALSE(seen(s->after, kNewWindow, "http://example.com/plain"));

  // window.open goes straight to "create".
  EXPECT_EQ(run("String(window.open('https://example.com/open?a=1'))"), "null");
  EXPECT_EQ(run("String(window.open('/popup'))"), "null");
  EXPECT_EQ(run("String(window.open('mailto:someone@example.com'))"), "null");
  // a mail link that names a local file to attach goes nowhere
  EXPECT_EQ(run("String(window.open('mailto:someone@example.com?Attach=/etc/passwd'))"), "null");

  std::vector<std::string> opened = s->host->opened();
  opened.erase(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(opened_before));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/blank", "https://example.com/open?a=1",
                                              "mailto:someone@example.com"}));
  EXPECT_EQ(toplevels(), windows);
}

TEST_F(PolicyTest, DownloadsWebKitStartsWriteNothing) {
  run("document.getElementById('dl').click(); 0");
  ASSERT_TRUE(spin_until([] { return !s->download_end.empty(); }));
  EXPECT_EQ(s->downloads, 1);
  EXPECT_NE(s->download_end, "finished");
  EXPECT_EQ(s->destination, "");
  for (const auto& e : std::filesystem::recursive_directory_iterator(s->home))
    EXPECT_NE(e.path().filename(), "x.png") << e.path();
}

}  // namespace
