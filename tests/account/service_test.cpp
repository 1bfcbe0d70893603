// Every flow of the account against the stand-in maker service.
#include <sys/stat.h>

#include <future>

#include "account/commands.h"
#include "account/proxy.h"
#include "account/record.h"
#include "account/signin.h"
#include "fixture.h"
#include "support/standin.h"
#include "url/form.h"
#include "url/url.h"

using namespace account_test;
using nlohmann::json;
using testing_support::StandIn;

namespace {

// The script the host runs when the session changes; tests count events by comparing
// host_->scripts() with it.
constexpr const char* kEvent = "window.dispatchEvent(new Event('tolven-account'))";
constexpr const char* kDemo = "demo@corvane.test";

// Runs against the StandIn service, which logs each request and answers by rules, so tests can
// check both what the app did and what reached the wire.
class Service : public AppFixture {
 protected:
  void SetUp() override {
    std::string why;
    svc_ = StandIn::get(&why);
    ASSERT_NE(svc_, nullptr) << why;
    // reset drops earlier rules and logs, so cases never see another test's requests.
    svc_->reset();
    // Last, because AppFixture::SetUp calls configure, which reads svc_.
    AppFixture::SetUp();
  }
  void configure(tolven_studio_lib::AppContext& ctx) override {
    ctx.site_origin = svc_->site();
    ctx.preview_origin = svc_->preview();
    ctx.extra_roots_pem = svc_->ca_pem();
  }

  // Completes the stand-in's login form for the address the app opened; answers the deep link.
  std::string login(const std::string& address) {
    auto parsed = url::parse(address);
    EXPECT_TRUE(parsed);
    url::FormPairs form = url::form_parse(parsed.value().query().value_or(""));
    form.emplace_back("email", kDemo);
    form.emplace_back("password", "demo");
    auto req = svc_->request("POST", svc_->site() + "/login/");
    std::string body = url::form_serialise(form);
    req.body.assign(body.begin(), body.end());
    req.has_body = true;
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto res = shell::http::perform(req);
    EXPECT_TRUE(res && res.value().status == 303);
    // An empty link when the request failed, so callers fail on their own checks instead of
    // crashing.
    return res ? res.value().header("location").value_or("") : "";
  }

  size_t requests(const std::string& path) { return svc_->log(path).size(); }

  // A token the service accepts, made the way the app makes one, stored as if restored.
  std::string live_session(const std::string& email = kDemo) {
    // Runs the whole sign-in by hand: a 48-byte verifier and 32-byte state, the login form, then
    // the exchange request with the link's code.
    auto verifier = account::random(48).value();
    auto state = account::random(32).value();
    auto link = login(account::login_address(*ctx_, state, account::challenge(verifier), false));
    // form_get returns the first code in the deep link's query.
    auto q = url::form_parse(url::parse(link).value().query().value());
    auto req = svc_->request("POST", svc_->site() + "/api/platform/auth/desktop/exchange");
    std::string body =
        json{{"code", *url::form_get(q, "code")}, {"os", "linux"}, {"state", state}, {"verifier", verifier}}.dump();
    req.body.assign(body.begin(), body.end());
    req.has_body = true;
    auto res = shell::http::perform(req);
    EXPECT_TRUE(res);
    std::string token = json::parse(res.value().body.begin(), res.value().body.end())["token"];
    // save writes the file and restore reads it back into the slot, leaving the session as one
    // restored at start rather than one just signed in.
    account::save(*app_, account::Session{token, email});
    account::restore(*app_);
    return token;
  }
  // std::get throws when the answer is not its JSON alternative, which fails the test.
  json status() { return std::get<json>(account::account_status(*app_, acct()).value()); }

  StandIn* svc_ = nullptr;
};

// --- sign-in ------------------------------------------------------------------------------

TEST_F(Service, SignInThroughTheBrowserEndToEnd) {
  // The login address is not returned; the host records it in opened().
  ASSERT_TRUE(account::account_sign_in(*app_, acct(), std::nullopt));
  std::string link = login(host_->opened().at(0));
  ASSERT_TRUE(link.starts_with("tolven://auth?code=")) << link;
  account::handle(*app_, link);
  // handle completes in the background, so the slot and the event script are awaited with
  // eventually rather than checked at once.
  ASSERT_TRUE(eventually([&] { return slot().has_value(); }));
  ASSERT_TRUE(eventually([&] { return !host_->scripts().empty(); }));
  EXPECT_EQ(host_->scripts(), std::vector<std::string>{kEvent});
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(slot()->email, kDemo);
  // checked is already set after a sign-in, which is why status() below sends no check.
  EXPECT_TRUE(acct().checked.load());
  EXPECT_EQ(read_text(file()), account::write_session(*slot()));
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // Only the owner may read or write the session file: 0600 and no other mode bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto ex = svc_->log("/api/platform/auth/desktop/exchange");
  ASSERT_EQ(ex.size(), 1u);
  // The pending sign-in still holds the state and verifier sent with the exchange.
  auto pending = acct().pending.copy().value();
  auto q = url::form_parse(url::parse(link).value().query().value());
  // The body must equal this object's dump, which lists keys in sorted order, so the app must send
  // exactly these four members.
  EXPECT_EQ(ex[0]["body"], json::object({{"code", *url::form_get(q, "code")}, {"os", "linux"},
                                         {"state", pending->state}, {"verifier", pending->verifier}})
                               .dump());
  EXPECT_EQ(ex[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(ex[0]["headers"]["user-agent"], "TOLVEN-Studio/0.2.7");
  EXPECT_FALSE(ex[0]["headers"].contains("authorization"));

  // A fresh session is never sent to the check.
  EXPECT_EQ(status(), (json{{"signedIn", true}, {"email", kDemo}}));
  EXPECT_EQ(requests("/api/platform/auth/me"), 0u);

  // The same link five seconds later passes again; the service refuses the used code.
  auto session = slot();
  // Moving the last link's time back five seconds avoids a real wait; the comma expression does
  // that and then returns true for with().
  acct().last_link.with([](auto& last) { return last->at -= std::chrono::seconds(5), true; });
  account::handle(*app_, link);
  ASSERT_TRUE(eventually([&] { return !messages().empty(); }));
  EXPECT_EQ(messages(), std::vector<std::string>{"This sign-in code was already used. Sign in again."});
  // A refused repeat leaves the existing session untouched.
  EXPECT_EQ(slot(), session);
}

// Each rule shapes one exchange answer and notice is the single message the host must get. The
// service's own error or message text is shown, error winning over message; a token with no user
// gives kNotAccepted; anything empty, unreadable, cut short, redirected or of the wrong shape
// gives kUnreachable.
TEST_F(Service, ExchangeOutcomes) {
  struct {
    json rule;
    const char* notice;  // nullptr: signed in
  } cases[] = {
      {{{"status", 500}, {"json", {{"error", "Corvane is resting."}}}}, "Corvane is resting."},
      {{{"status", 200}, {"body", ""}}, account::kUnreachable},
      {{{"status", 200}, {"body", "<html>oops</html>"}}, account::kUnreachable},
      {{{"status", 200}, {"json", {{"token", "t"}, {"user", nullptr}, {"message", "Check your e-mail."}}}},
       "Check your e-mail."},
      {{{"status", 200}, {"json", {{"token", "t"}, {"user", nullptr}}}}, account::kNotAccepted},
      {{{"status", 200}, {"json", {{"user", {{"email", "a@b"}}}, {"error", "E."}, {"message", "M."}}}}, "E."},
      {{{"status", 200}, {"json", {{"token", "t"}, {"user", json::object()}}}}, account::kUnreachable},
      {{{"status", 200}, {"json", {{"token", 7}}}}, account::kUnreachable},
      {{{"status", 200}, {"json", {{"error", "x"}}}, {"cutAfterBytes", 4}}, account::kUnreachable},
      {{{"status", 302}, {"headers", {{"location", "/elsewhere"}}}, {"body", ""}}, account::kUnreachable},
      {{{"status", 200}, {"json", {{"token", "tok-ok"}, {"user", {{"email", "x@y"}}}}}}, nullptr},
  };
  for (const auto& c : cases) {
    // Each case starts from a clean service so only its own rule applies.
    svc_->reset();
    json rule = c.rule;
    rule["route"] = "POST /api/platform/auth/desktop/exchange";
    svc_->rule(rule);
    size_t before = host_->messages().size();
    // A 16-character code, a 64-character verifier and a 43-character state; the last case shows
    // these reach the service and succeed.
    account::exchange(*app_, "code0123456789ab", std::string(64, 'v'), std::string(43, 's'));
    if (c.notice) {
      ASSERT_EQ(host_->messages().size(), before + 1) << rule.dump();
      EXPECT_EQ(messages().back(), c.notice) << rule.dump();
      // A failed exchange never leaves a session, even when its body held a token.
      EXPECT_FALSE(slot()) << rule.dump();
    } else {
      EXPECT_EQ(host_->messages().size(), before);
      EXPECT_EQ(slot(), (account::Session{"tok-ok", "x@y"}));
      EXPECT_EQ(read_text(file()), R"({"token":"tok-ok","email":"x@y"})");
    }
  }
  // The redirect target is never requested.
  EXPECT_EQ(requests("/elsewhere"), 0u);  // redirects are never followed
}

TEST_F(Service, TheFirstCodeOfTheLinkIsExchanged) {
  const std::string state(43, 's');
  acct().pending.replace(account::Pending{state, std::string(64, 'v'), account::Clock::now()});
  svc_->rule({{"route", "POST /api/platform/auth/desktop/exchange"},
              {"json", {{"token", "tok-first"}, {"user", {{"email", "f@x"}}}}}});
  // The link has a path, repeats code and carries an extra pair; only the first code is sent.
  account::handle(*app_, "tolven://auth/any/path?code=" + std::string(16, 'A') + "&state=" + state + "&code=" +
                             std::string(16, 'B') + "&other=1");
  ASSERT_TRUE(eventually([&] { return slot().has_value(); }));
  auto ex = svc_->log("/api/platform/auth/desktop/exchange");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(json::parse(ex[0]["body"].get<std::string>())["code"], std::string(16, 'A'));
}

// A token with a line break, arriving from the file or from the exchange, never becomes a
// session, so no request of the account or the proxy carries it into its headers.
TEST_F(Service, AnInjectedHeaderNeverReachesTheWire) {
  // The CR LF would end the Authorization header and start a new one if the token reached the
  // wire.
  const std::string injected = "tok\r\nx-injected: yes";
  const std::function<void()> arrivals[] = {
      [&] {
        std::filesystem::create_directories(file().parent_path());
        write_text(file(), json{{"token", injected}, {"email", kDemo}}.dump());
        account::restore(*app_);
      },
      [&] {
        svc_->rule({{"route", "POST /api/platform/auth/desktop/exchange"},
                    {"json", {{"token", injected}, {"user", {{"email", "x@y"}}}}}});
        account::exchange(*app_, "code0123456789ab", std::string(64, 'v'), std::string(43, 's'));
        EXPECT_EQ(messages(), std::vector<std::string>{account::kUnreachable});
      },
  };
  for (const auto& arrive : arrivals) {
    // Each arrival starts with no rules, an empty log and the check not yet done.
    svc_->reset();
    acct().checked.store(false);
    arrive();
    EXPECT_FALSE(slot());
    // status, a proxied GET and sign-out are each a place a token would go into a header; the log
    // is then searched for the injected header name.
    status();
    account::corvane_get(*app_, acct(), svc_->site() + "/api/platform/portal/products");
    account::account_sign_out(*app_, acct());
    for (const auto& entry : svc_->log()) EXPECT_FALSE(entry["headers"].contains("x-injected")) << entry.dump();
  }
}

// The session check's 401 ends the session once its head is in, whatever its body does.
TEST_F(Service, StatusA401HeadEndsTheSessionWhateverItsBody) {
  // The rules cut the body short, promise more body than they send, or send a large plain or
  // chunked body; the 401 status must decide without the body.
  const json rules[] = {
      {{"status", 401}, {"body", "0123456789"}, {"cutAfterBytes", 3}},
      {{"status", 401}, {"body", "x"}, {"contentLength", 100}},
      {{"status", 401}, {"bodyBytes", 3 << 20}},
      {{"status", 401}, {"bodyBytes", 3 << 20}, {"chunked", true}},
  };
  for (const auto& r : rules) {
    // A new session each round, because every round's 401 removes it; checked is cleared because
    // the earlier round's check left it set.
    live_session();
    acct().checked.store(false);
    json rule = r;
    rule["route"] = "GET /api/platform/auth/me";
    rule["once"] = true;
    svc_->rule(rule);
    EXPECT_EQ(status().dump(), R"({"signedIn":false})") << rule.dump();
    EXPECT_FALSE(std::filesystem::exists(file())) << rule.dump();
  }
}

// The exchange, the session check and the sign-out read at most the record limit of an
// answer; a longer one counts as unreadable, even when its start is a good record.
TEST_F(Service, AccountAnswersPastTheLimitAreNotRead) {
  // Appending kMaxRecordAnswer spaces puts the body over the limit while its start is still a
  // valid record.
  const std::string padding(account::kMaxRecordAnswer, ' ');
  for (bool chunked : {false, true}) {
    svc_->reset();
    acct().session.replace(std::nullopt);
    svc_->rule({{"route", "POST /api/platform/auth/desktop/exchange"},
                {"body", R"({"token":"tok-big","user":{"email":"x@y"}})" + padding},
                {"chunked", chunked}});
    size_t before = host_->messages().size();
    account::exchange(*app_, "code0123456789ab", std::string(64, 'v'), std::string(43, 's'));
    ASSERT_EQ(host_->messages().size(), before + 1) << chunked;
    EXPECT_EQ(messages().back(), account::kUnreachable) << chunked;
    EXPECT_FALSE(slot()) << chunked;

    live_session();
    acct().checked.store(false);
    std::string stored = read_text(file());
    svc_->rule({{"route", "GET /api/platform/auth/me"}, {"once", true},
                {"body", R"({"email":"other@x"})" + padding}, {"chunked", chunked}});
    // An oversized check answer is ignored like other failures: the stored e-mail and the file
    // stay, and other@x is not taken.
    EXPECT_EQ(status(), (json{{"signedIn", true}, {"email", kDemo}})) << chunked;
    EXPECT_EQ(read_text(file()), stored) << chunked;
  }
  // An answer at the limit is still read.
  svc_->reset();
  // Padded to exactly kMaxRecordAnswer bytes; trailing whitespace is allowed by the reader, so the
  // record is read.
  std::string record = R"({"token":"tok-ok","user":{"email":"x@y"}})";
  svc_->rule({{"route", "POST /api/platform/auth/desktop/exchange"},
              {"body", record + std::string(account::kMaxRecordAnswer - record.size(), ' ')}});
  account::exchange(*app_, "code0123456789ab", std::string(64, 'v'), std::string(43, 's'));
  EXPECT_EQ(slot(), (account::Session{"tok-ok", "x@y"}));
}

TEST_F(Service, SignOutStopsReadingAnAnswerPastTheLimit) {
  live_session();
  // More than the limit, then nothing more for as long as the client would wait.
  svc_->rule({{"route", "POST /api/platform/auth/logout"}, {"bodyBytes", 8 << 20}, {"stallAfterBytes", 2 << 20}});
  // Run asynchronously so a hang shows up as a failed wait instead of a stuck call on the test's
  // thread.
  auto done = std::async(std::launch::async, [&] { return account::account_sign_out(*app_, acct()); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(slot());
}

// --- status and sign-out -----------------------------------------------------------------

TEST_F(Service, StatusWithoutSessionAsksNobody) {
  EXPECT_EQ(status().dump(), R"({"signedIn":false})");
  EXPECT_EQ(status().dump(), R"({"signedIn":false})");
  // With no session there is nothing to check, so no request is made.
  EXPECT_EQ(requests("/api/platform/auth/me"), 0u);
}

TEST_F(Service, StatusChecksOncePerRun) {
  std::string token = live_session();
  EXPECT_EQ(status(), (json{{"signedIn", true}, {"email", kDemo}}));
  EXPECT_EQ(status(), (json{{"signedIn", true}, {"email", kDemo}}));
  auto me = svc_->log("/api/platform/auth/me");
  ASSERT_EQ(me.size(), 1u);
  // The check sends the restored token as a bearer token with the app's user agent.
  EXPECT_EQ(me[0]["headers"]["authorization"], "Bearer " + token);
  EXPECT_EQ(me[0]["headers"]["user-agent"], "TOLVEN-Studio/0.2.7");
  // A check that confirms the same e-mail runs no script.
  EXPECT_TRUE(host_->scripts().empty());
}

TEST_F(Service, StatusRefusedSessionEndsIt) {
  std::string token = live_session();
  // The control route marks the token revoked, so the next check answers 401.
  svc_->control("POST", "/__control/token", {{"token", token}, {"revoked", true}});
  EXPECT_EQ(status().dump(), R"({"signedIn":false})");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(slot());
  EXPECT_EQ(host_->scripts(), std::vector<std::string>{kEvent});
  EXPECT_EQ(status().dump(), R"({"signedIn":false})");
  EXPECT_EQ(requests("/api/platform/auth/me"), 1u);
  // A session refused by the service is ended locally without telling the service.
  EXPECT_EQ(requests("/api/platform/auth/logout"), 0u);  // no sign-out notice
}

TEST_F(Service, StatusKeepsTheSessionOnEveryOtherFailure) {
  // Anything but a 401 keeps the session: server errors, a 404 even with an e-mail, a redirect,
  // and bodies that are unreadable, cut short or lack a string e-mail.
  const json rules[] = {
      {{"status", 500}, {"body", "no"}},
      {{"status", 404}, {"json", {{"email", "other@x"}}}},
      {{"status", 302}, {"headers", {{"location", "/api/platform/auth/me2"}}}, {"body", ""}},
      {{"status", 200}, {"body", "not json"}},
      {{"status", 200}, {"json", {{"name", "x"}}}},
      {{"status", 200}, {"json", {{"email", nullptr}}}},
      {{"status", 200}, {"json", {{"email", "other@x"}}}, {"cutAfterBytes", 5}},
  };
  for (const auto& r : rules) {
    live_session();
    acct().checked.store(false);
    std::string before = read_text(file());
    json rule = r;
    rule["route"] = "GET /api/platform/auth/me";
    rule["once"] = true;
    svc_->rule(rule);
    EXPECT_EQ(status(), (json{{"signedIn", true}, {"email", kDemo}})) << rule.dump();
    EXPECT_EQ(read_text(file()), before) << rule.dump();
  }
  EXPECT_TRUE(host_->scripts().empty());
}

TEST_F(Service, StatusTakesOverANewEmailWithoutEvent) {
  std::string token = live_session();
  svc_->control("POST", "/__control/token", {{"token", token}, {"email", "renamed@corvane.test"}});
  EXPECT_EQ(status(), (json{{"signedIn", true}, {"email", "renamed@corvane.test"}}));
  // The renamed e-mail is written to the file with the same token, but no event is run.
  EXPECT_EQ(read_text(file()), account::write_session({token, "renamed@corvane.test"}));
  EXPECT_EQ(slot()->email, "renamed@corvane.test");
  EXPECT_TRUE(host_->scripts().empty());
}

TEST_F(Service, SlowCheckAnswersFromTheStoredSession) {
  live_session();
  // The answer never comes; status falls back to the stored session and the check is not tried
  // again.
  svc_->rule({{"route", "GET /api/platform/auth/me"}, {"hang", true}});
  EXPECT_EQ(status(), (json{{"signedIn", true}, {"email", kDemo}}));  // after the 10 s limit
  EXPECT_TRUE(slot());
  EXPECT_EQ(status(), (json{{"signedIn", true}, {"email", kDemo}}));
  EXPECT_EQ(requests("/api/platform/auth/me"), 1u);
}

// A sign-out or a new sign-in during the check is not undone by the check's answer.
TEST_F(Service, InFlightCheckNeverUndoesANewerSession) {
  struct {
    int status;
    json body;
  } answers[] = {{401, {{"error", "no"}}}, {200, {{"email", "changed@x"}}}};
  for (const auto& a : answers) {
    live_session();
    acct().checked.store(false);
    host_->window_exists = true;
    // The 1.5 s delay keeps the check in flight while the test replaces the session.
    svc_->rule({{"route", "GET /api/platform/auth/me"}, {"status", a.status}, {"json", a.body},
                {"delayMs", 1500}, {"once", true}});
    size_t seen = requests("/api/platform/auth/me");
    auto pending = std::async(std::launch::async, [&] { return status(); });
    // The new session is set only once the check has reached the service.
    ASSERT_TRUE(eventually([&] { return requests("/api/platform/auth/me") > seen; }));
    account::set_session(*app_, account::Session{"newer-token", "newer@x"});
    json answer = pending.get();
    // The late answer, whether a 401 or a changed e-mail, is not applied to the newer session.
    EXPECT_EQ(answer, (json{{"signedIn", true}, {"email", "newer@x"}})) << a.status;
    EXPECT_EQ(slot(), (account::Session{"newer-token", "newer@x"}));
    EXPECT_EQ(read_text(file()), R"({"token":"newer-token","email":"newer@x"})");
  }
}

TEST_F(Service, SignOutEndsAtOnceThenTellsTheService) {
  std::string token = live_session();
  auto answer = account::account_sign_out(*app_, acct());
  ASSERT_TRUE(answer);
  // Sign-out answers a JSON null after ending the session, removing the file, running the event
  // and posting to the logout route with the old token.
  EXPECT_TRUE(std::get<json>(answer.value()).is_null());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(slot());
  EXPECT_EQ(host_->scripts(), std::vector<std::string>{kEvent});
  auto out = svc_->log("/api/platform/auth/logout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["method"], "POST");
  EXPECT_EQ(out[0]["headers"]["authorization"], "Bearer " + token);
  EXPECT_EQ(status().dump(), R"({"signedIn":false})");
  EXPECT_EQ(requests("/api/platform/auth/me"), 0u);

  // Without a session: the event, no request.
  account::account_sign_out(*app_, acct());
  EXPECT_EQ(host_->scripts().size(), 2u);
  EXPECT_EQ(requests("/api/platform/auth/logout"), 1u);
}

TEST_F(Service, SignOutIgnoresAFailingService) {
  live_session();
  // A 500 whose body is cut at once; sign-out still succeeds and the session stays ended.
  svc_->rule({{"route", "POST /api/platform/auth/logout"}, {"status", 500}, {"cutAfterBytes", 0}, {"body", "xx"}});
  auto answer = account::account_sign_out(*app_, acct());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::get<json>(answer.value()).is_null());
  EXPECT_FALSE(slot());
}

// --- proxy ---------------------------------------------------------------------------------

// A proxied answer's bytes: they arrive in a sealed memory file, the one handed to the page.
shell::Bytes bytes_of(const shell::Answer& answer) {
  // Another alternative fails the test and gives empty bytes rather than throwing.
  const auto* file = std::get_if<shell::sealed::File>(&answer);
  if (!file) {
    ADD_FAILURE() << "the answer is not in a memory file";
    return {};
  }
  // The file must carry kMapSeals, so its size and bytes can no longer change once handed on.
  EXPECT_TRUE(shell::sealed::check(file->fd(), file->size(), shell::sealed::kMapSeals));
  shell::Bytes bytes(file->size());
  EXPECT_TRUE(shell::sealed::read_exact(file->fd(), bytes.data(), bytes.size()));
  return bytes;
}

// Folds failures into "error: " plus their text, so tables compare successes and failures as one
// string.
std::string text_of(const shell::Result<shell::Answer>& r) {
  if (!r) return "error: " + r.error();
  const auto b = bytes_of(r.value());
  return std::string(b.begin(), b.end());
}

TEST_F(Service, GetCarriesTheTokenOnlyToTheMakerApi) {
  std::string token = live_session();
  auto catalog = account::corvane_get(*app_, acct(), svc_->site() + "/api/platform/admin/shop/catalog");
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_TRUE(json::parse(text_of(catalog)).contains("collections"));
  auto preview = account::corvane_get(*app_, acct(), svc_->preview() + "/api/platform/shop/previews/visket-cone.glb");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(text_of(preview).substr(0, 4), "glTF");

  auto api = svc_->log("/api/platform/admin/shop/catalog");
  auto prev = svc_->log("/api/platform/shop/previews/");
  ASSERT_EQ(api.size(), 1u);
  ASSERT_EQ(prev.size(), 1u);
  EXPECT_EQ(api[0]["headers"]["authorization"], "Bearer " + token);
  EXPECT_FALSE(prev[0]["headers"].contains("authorization"));
  // The preview request goes to the preview host without the token.
  EXPECT_EQ(prev[0]["host"], "preview");

  // A 401 from the preview host leaves the session alone.
  svc_->rule({{"route", "GET /api/platform/shop/previews/*"}, {"host", "preview"}, {"status", 401}, {"body", ""}});
  EXPECT_EQ(text_of(account::corvane_get(*app_, acct(), svc_->preview() + "/api/platform/shop/previews/x.glb")),
            "error: 401");
  EXPECT_TRUE(slot());
  EXPECT_TRUE(host_->scripts().empty());
}

TEST_F(Service, A401ToTheTokenEndsTheSession) {
  std::string token = live_session();
  svc_->control("POST", "/__control/token", {{"token", token}, {"revoked", true}});
  // A 401 to a request that carried the token ends the session, removes the file and runs the
  // event.
  EXPECT_EQ(text_of(account::corvane_get(*app_, acct(), svc_->site() + "/api/platform/portal/products")), "error: 401");
  EXPECT_FALSE(slot());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(host_->scripts(), std::vector<std::string>{kEvent});

  // Signed out: no Authorization, and a 401 changes nothing.
  EXPECT_EQ(text_of(account::corvane_get(*app_, acct(), svc_->site() + "/api/platform/portal/products")), "error: 401");
  auto log = svc_->log("/api/platform/portal/products");
  ASSERT_EQ(log.size(), 2u);
  // With no session the retry carries no Authorization, and its 401 runs no second event.
  EXPECT_FALSE(log[1]["headers"].contains("authorization"));
  EXPECT_EQ(host_->scripts().size(), 1u);
}

TEST_F(Service, ProxiedRequestInFlightNeverUndoesANewerSession) {
  live_session();
  // The 1.5 s delay lets the test set a newer session before the 401 arrives.
  svc_->rule({{"route", "GET /api/platform/portal/products"}, {"status", 401}, {"body", ""}, {"delayMs", 1500}});
  size_t seen = requests("/api/platform/portal/products");
  auto pending = std::async(std::launch::async, [&] {
    return account::corvane_get(*app_, acct(), svc_->site() + "/api/platform/portal/products");
  });
  ASSERT_TRUE(eventually([&] { return requests("/api/platform/portal/products") > seen; }));
  account::set_session(*app_, account::Session{"newer-token", "newer@x"});
  EXPECT_EQ(text_of(pending.get()), "error: 401");
  EXPECT_EQ(slot(), (account::Session{"newer-token", "newer@x"}));
  EXPECT_EQ(read_text(file()), R"({"token":"newer-token","email":"newer@x"})");
}

TEST_F(Service, GetAnswerTable) {
  // Non-2xx statuses come back as their number and a redirect is not followed; a cut body gives
  // the cut-off text; a declared length above 419430400 gives 413 for a 200 but the real status
  // for a 404.
  const std::string path = "/api/platform/test/answer";
  struct {
    json rule;
    std::string expect;
  } cases[] = {
      {{{"status", 200}, {"body", "bytes\x01"}}, "bytes\x01"},
      {{{"status", 204}, {"body", ""}}, ""},
      {{{"status", 404}, {"json", {{"error", "Not found"}}}}, "error: 404"},
      {{{"status", 500}, {"body", "x"}}, "error: 500"},
      {{{"status", 302}, {"headers", {{"location", "https://example.com/"}}}, {"body", ""}}, "error: 302"},
      {{{"status", 200}, {"body", "0123456789"}, {"cutAfterBytes", 4}}, "error: The download was cut off. Try again."},
      {{{"status", 200}, {"body", "0123456789"}, {"contentLength", 419430401}}, "error: 413"},
      {{{"status", 404}, {"body", "0123456789"}, {"contentLength", 419430401}}, "error: 404"},
  };
  for (const auto& c : cases) {
    svc_->reset();
    json rule = c.rule;
    rule["route"] = "GET " + path;
    svc_->rule(rule);
    EXPECT_EQ(text_of(account::corvane_get(*app_, acct(), svc_->site() + path + "?q=a%20b")), c.expect) << rule.dump();
  }
  // The query is forwarded as written, still percent-encoded.
  EXPECT_EQ(svc_->log(path).at(0)["path"], path + "?q=a%20b");  // the query goes as given
}

TEST_F(Service, GetAtTheAnswerLimit) {
  // 419430400 bytes pass; one more, sent chunked with no declared length, fails with 413 while it
  // is read.
  struct {
    json rule;
    bool passes;
  } cases[] = {
      {{{"bodyBytes", 419430400}}, true},
      {{{"bodyBytes", 419430401}, {"chunked", true}}, false},  // no declared length: counted while read
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["route"] = "GET /api/platform/big";
    svc_->rule(rule);
    auto r = account::corvane_get(*app_, acct(), svc_->site() + "/api/platform/big");
    if (c.passes) {
      ASSERT_TRUE(r) << r.error();
      const auto b = bytes_of(r.value());
      ASSERT_EQ(b.size(), 419430400u);
      EXPECT_EQ(b[0], 0);
      // The expected bytes follow i % 251, so the first and last bytes show the whole body arrived
      // in order.
      EXPECT_EQ(b[419430399], 419430399 % 251);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "413");
    }
  }
}

TEST_F(Service, GetRefusesOtherAddressesBeforeAnyRequest) {
  // None of these is a maker API address on the site origin, so each is refused before any
  // request.
  const std::string refused[] = {
      "not a url",
      "/api/platform/x",
      "http://localhost/api/platform/x",
      svc_->site() + "/api/platform/x#",
      svc_->site() + "/api/platforms/x",
      svc_->preview() + "/api/platform/admin/shop/catalog",
      "https://example.com/api/platform/x",
  };
  for (const auto& a : refused)
    EXPECT_EQ(text_of(account::corvane_get(*app_, acct(), a)), "error: Not a Corvane address") << a;
  EXPECT_EQ(svc_->log().size(), 0u);
}

// Port 1 on the loopback address has nothing listening, so the request cannot connect.
TEST_F(AppFixture, UnreachableServiceAndMissingClient) {
  ctx_->site_origin = "https://127.0.0.1:1";
  EXPECT_EQ(text_of(account::corvane_get(*app_, acct(), "https://127.0.0.1:1/api/platform/x")),
            "error: Could not reach Corvane. Check your connection.");
  // Without the extra roots no client can be built, and corvane_get must pass on client()'s own
  // error.
  ctx_->extra_roots_pem.clear();
  auto r = account::corvane_get(*app_, acct(), "https://127.0.0.1:1/api/platform/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), account::client(*ctx_).error());
}

// Builds a send request as the page would, with the address, method and type in headers.
shell::Request send_request(std::map<std::string, std::string> headers, shell::Payload payload = shell::Body{}) {
  shell::Request r;
  r.name = "corvane_send";
  r.headers = std::move(headers);
  r.payload = std::move(payload);
  return r;
}

TEST_F(Service, SendCarriesBodyTypeAndToken) {
  std::string token = live_session();
  const std::string echo = svc_->site() + "/api/platform/echo";
  // CR LF, NUL and 0xFF show the body passes through unchanged.
  shell::Bytes body{'-', '-', 'b', '\r', '\n', 0, 0xFF};
  auto r = account::corvane_send(
      *app_, acct(),
      send_request({{"x-corvane-url", echo}, {"x-corvane-method", "POST"},
                    {"x-corvane-content-type", "multipart%2Fform-data%3B%20boundary%3D--b"}},
                   shell::Body(body)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(bytes_of(r.value()), body);
  auto log = svc_->log("/api/platform/echo");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"]["content-type"], "multipart/form-data; boundary=--b");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer " + token);
  EXPECT_EQ(log[0]["bodyLength"], body.size());

  // DELETE with an empty body and without a type; a JSON null counts as empty.
  ASSERT_TRUE(account::corvane_send(*app_, acct(),
                                    send_request({{"x-corvane-url", echo}, {"x-corvane-method", "DELETE"}},
                                                 json(nullptr))));
  log = svc_->log("/api/platform/echo");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["method"], "DELETE");
  EXPECT_EQ(log[1]["bodyLength"], 0);
  EXPECT_FALSE(log[1]["headers"].contains("content-type"));
  EXPECT_FALSE(log[1]["headers"].contains("content-length"));
}

TEST_F(Service, SendRefusals) {
  const std::string api = svc_->site() + "/api/platform/echo";
  // Each case fails before any request: a missing, foreign, malformed or encoded-to-foreign
  // address; a method that is missing, lower-case or GET; a JSON payload instead of bytes; and a
  // type with a tab or over 200 bytes.
  struct {
    shell::Request request;
    const char* error;
  } cases[] = {
      {send_request({{"x-corvane-method", "nope"}}), "Not a Corvane address"},
      {send_request({{"x-corvane-url", svc_->preview() + "/api/platform/shop/previews/a.glb"},
                     {"x-corvane-method", "POST"}}),
       "Not a Corvane address"},
      {send_request({{"x-corvane-url", api + "\x80"}, {"x-corvane-method", "POST"}}), "Not a Corvane address"},
      {send_request({{"x-corvane-url", "https%3A%2F%2Fexample.com%2Fapi%2Fplatform%2F"}, {"x-corvane-method", "POST"}}),
       "Not a Corvane address"},
      {send_request({{"x-corvane-url", api}}), "Only POST and DELETE go through the app"},
      {send_request({{"x-corvane-url", api}, {"x-corvane-method", "post"}}), "Only POST and DELETE go through the app"},
      {send_request({{"x-corvane-url", api}, {"x-corvane-method", "GET"}}), "Only POST and DELETE go through the app"},
      {send_request({{"x-corvane-url", api}, {"x-corvane-method", "POST"}}, json{{"a", 1}}),
       "Expected the request's bytes"},
      {send_request({{"x-corvane-url", api}, {"x-corvane-method", "POST"}, {"x-corvane-content-type", "text/plain%09x"}}),
       "Not a valid content type"},
      {send_request({{"x-corvane-url", api}, {"x-corvane-method", "POST"},
                     {"x-corvane-content-type", std::string(201, 'a')}}),
       "Not a valid content type"},
  };
  for (const auto& c : cases) {
    auto r = account::corvane_send(*app_, acct(), c.request);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(svc_->log().size(), 0u);

  // Percent-encoded address and method are decoded; an unreadable type header is left out.
  svc_->rule({{"route", "POST /api/platform/echo"}, {"status", 200}, {"body", "ok"}});
  // The address and method are percent-decoded before they are checked, so %50OST is POST; the
  // type header with a raw control byte is dropped rather than refused.
  auto ok = account::corvane_send(*app_, acct(),
                                  send_request({{"x-corvane-url", "https%3A%2F%2F" + svc_->site().substr(8) +
                                                                      "%2Fapi%2Fplatform%2Fecho"},
                                                {"x-corvane-method", "%50OST"},
                                                {"x-corvane-content-type", "bad\x01"}},
                                               shell::Body(shell::Bytes{'x'})));
  ASSERT_TRUE(ok) << ok.error();
  auto log = svc_->log("/api/platform/echo");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0]["headers"].contains("content-type"));
}

TEST_F(Service, SendAtTheRequestLimit) {
  const std::string api = svc_->site() + "/api/platform/echo";
  svc_->rule({{"route", "POST /api/platform/echo"}, {"status", 200}, {"body", "ok"}});
  // 115343361 bytes fail with 413 before any request; 115343360 bytes are sent in full.
  auto over = account::corvane_send(*app_, acct(),
                                    send_request({{"x-corvane-url", api}, {"x-corvane-method", "POST"}},
                                                 shell::Body(shell::Bytes(115343361, 7))));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "413");
  EXPECT_EQ(svc_->log().size(), 0u);
  auto at = account::corvane_send(*app_, acct(),
                                  send_request({{"x-corvane-url", api}, {"x-corvane-method", "POST"}},
                                               shell::Body(shell::Bytes(115343360, 7))));
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(svc_->log("/api/platform/echo").at(0)["bodyLength"], 115343360);
}

TEST_F(Service, SendAnswerCutOff) {
  // An answer cut after 3 bytes fails with the cut-off text instead of giving partial bytes.
  svc_->rule({{"route", "POST /api/platform/echo"}, {"status", 200}, {"body", "0123456789"}, {"cutAfterBytes", 3}});
  auto r = account::corvane_send(*app_, acct(),
                                 send_request({{"x-corvane-url", svc_->site() + "/api/platform/echo"},
                                               {"x-corvane-method", "POST"}},
                                              shell::Body(shell::Bytes{'x'})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Corvane's answer was cut off. Try again.");
}

}  // namespace
