/*
 * Tests the browser sign-in flow. account_sign_in stores a pending state and verifier, then opens
 * the login page, and account::handle judges incoming deep links against that pending. The SignIn
 * fixture freezes the account clock at now_, so pending ages are exact. pend() installs a pending
 * with a fixed 64-character verifier, and link() feeds a text to the handler. Notices the handler
 * shows are read back from the host's message list, and window raises from its focus count.
 */
#include "account/commands.h"
#include "account/signin.h"
#include "fixture.h"
#include "url/form.h"
#include "url/url.h"

using namespace account_test;

namespace {

// Same length as the state the sign-in produces (see the first test), so only the field under test
// differs between cases.
const std::string kState(43, 's');
// Sixteen letters and digits; the refused-link cases show that one character fewer, a '+' or an
// '=' makes a code invalid.
const std::string kCode = "code0123456789ab";

class SignIn : public AppFixture {
 protected:
  // The sign-in's clock stands still, so an age is exact however slow the run.
  void SetUp() override {
    AppFixture::SetUp();
    acct().now = [t = now_] { return t; };
  }
  // The pending is created at now_ minus age, and the clock is frozen, so an age of 1199 s is seen
  // by the handler as exactly 1199 s elapsed.
  void pend(std::string state, std::chrono::seconds age = std::chrono::seconds(0)) {
    acct().pending.replace(account::Pending{std::move(state), std::string(64, 'v'), now_ - age});
  }
  const account::Clock::time_point now_ = account::Clock::now();
  void link(const std::string& text) { account::handle(*app_, text); }
  // The query is appended as given, with no encoding.
  std::string auth(const std::string& query) { return "tolven://auth?" + query; }
};

// The URL must carry exactly three form pairs, in this order. The state must equal the stored
// pending's, and the challenge must be derived from the stored verifier, which itself never
// appears in the URL.
TEST_F(SignIn, OpensTheLoginPageAndKeepsThePending) {
  auto st = account::account_sign_in(*app_, acct(), std::nullopt);
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(host_->opened().size(), 1u);
  auto parsed = url::parse(host_->opened()[0]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed.value().origin(), "https://localhost:1");
  EXPECT_EQ(parsed.value().path(), "/login/");
  auto pairs = url::form_parse(*parsed.value().query());
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, "desktop_state");
  EXPECT_EQ(pairs[1].first, "desktop_challenge");
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"desktop_app", "tolven"}));
  auto pending = acct().pending.copy().value();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->state, pairs[0].second);
  EXPECT_EQ(pending->state.size(), 43u);
  EXPECT_EQ(pending->verifier.size(), 64u);
  EXPECT_EQ(pairs[1].second, account::challenge(pending->verifier));
  EXPECT_EQ(host_->opened()[0].find(pending->verifier), std::string::npos);
}

// Only a mode equal to "register" byte for byte appends mode=register as the last pair; a missing,
// empty, capitalised or different word adds no mode pair at all.
TEST_F(SignIn, OnlyTheExactWordRegisterAsksForAnAccount) {
  struct {
    std::optional<std::string> mode;
    bool registers;
  } cases[] = {{"register", true}, {std::nullopt, false}, {"", false}, {"Register", false}, {"signup", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(account::account_sign_in(*app_, acct(), c.mode));
    const std::string opened = host_->opened().back();
    EXPECT_EQ(opened.ends_with("&desktop_app=tolven&mode=register"), c.registers) << opened;
    EXPECT_EQ(opened.find("mode=") != std::string::npos, c.registers) << opened;
  }
}

// The host's error text is returned unchanged, and the pending written before opening remains.
TEST_F(SignIn, OpenerRefusalIsTheAnswerButThePendingStays) {
  host_->open_error = "No handler for https";
  auto st = account::account_sign_in(*app_, acct(), std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "No handler for https");
  EXPECT_TRUE(acct().pending.copy().value());
}

// A failing pending lock stops the flow before anything is opened, and the lock's error text is
// what the caller gets.
TEST_F(SignIn, PoisonedPendingLockOpensNothing) {
  poison(acct().pending);
  auto st = account::account_sign_in(*app_, acct(), std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(host_->opened().empty());
}

// Every case pends the same state. Links outside the scheme are ignored outright. Auth links with
// wrong casing, no slashes or another host raise the window without a notice. Only links of the
// exact auth form get a notice.
TEST_F(SignIn, RefusedLinksAndTheirNotices) {
  pend(kState);
  struct {
    std::string link;
    int focus;           // window brought forward
    const char* notice;  // nullptr: none
  } cases[] = {
      {"https://auth?code=" + kCode + "&state=" + kState, 0, nullptr},
      {"tolven://AUTH?code=" + kCode + "&state=" + kState, 1, nullptr},
      {"tolven:auth?code=" + kCode + "&state=" + kState, 1, nullptr},
      {"tolven://other?code=" + kCode + "&state=" + kState, 1, nullptr},
      {"tolven://auth?state=" + kState, 1, account::kLinkIncomplete},
      {"tolven://auth?code=" + kCode, 1, account::kLinkIncomplete},
      {"tolven://auth", 1, account::kLinkIncomplete},
      {"tolven://auth?code=" + kCode.substr(1) + "&state=" + kState, 1, account::kLinkNotValid},
      {"tolven://auth?code=" + std::string(257, 'c') + "&state=" + kState, 1, account::kLinkNotValid},
      {"tolven://auth?code=code0123456789a+&state=" + kState, 1, account::kLinkNotValid},
      {"tolven://auth?code=code0123456789a%3D&state=" + kState, 1, account::kLinkNotValid},
      {"tolven://auth?code&state=" + kState, 1, account::kLinkNotValid},
      {"tolven://auth?code=" + kCode + "&state=" + std::string(43, 't'), 1, account::kExpired},
  };
  for (const auto& c : cases) {
    int focus_before = host_->focus_count();
    size_t messages_before = host_->messages().size();
    link(c.link);
    // One raise for any link the handler takes up, plus one more when a notice is shown; the
    // missing-code case, for example, expects 2.
    EXPECT_EQ(host_->focus_count() - focus_before, c.focus + (c.notice ? 1 : 0)) << c.link;
    auto msgs = messages();
    if (c.notice) {
      ASSERT_EQ(msgs.size(), messages_before + 1) << c.link;
      EXPECT_EQ(msgs.back(), c.notice) << c.link;
    } else {
      EXPECT_EQ(msgs.size(), messages_before) << c.link;
    }
  }
  EXPECT_TRUE(acct().pending.copy().value());  // never removed
}

// 1199 and 1200 seconds straddle the cut-off: a pending is usable below 1200 seconds and expired
// at 1200.
TEST_F(SignIn, PendingAgeAndReplacement) {
  struct {
    std::chrono::seconds age;
    bool accepted;
  } cases[] = {{std::chrono::seconds(1199), true}, {std::chrono::seconds(1200), false}};
  for (const auto& c : cases) {
    pend(kState, c.age);
    // Without clearing, the second, identical link would be dropped as a repeat, because the
    // frozen clock keeps both links within three seconds.
    acct().last_link.replace(std::nullopt);
    size_t before = host_->messages().size();
    link(auth("code=" + kCode + "&state=" + kState));
    // An accepted link starts the exchange, which cannot reach this site.
    ASSERT_TRUE(eventually([&] { return host_->messages().size() > before; }));
    // An accepted link ends in kUnreachable once the exchange fails; a refused one ends in
    // kExpired.
    EXPECT_EQ(messages().back(), c.accepted ? account::kUnreachable : account::kExpired) << c.age.count();
  }
}

// An identical text within three seconds is dropped before any raise or notice. A different text,
// or the same text once its record is five seconds old, is handled again.
TEST_F(SignIn, RepeatsWithinThreeSecondsHaveNoEffect) {
  const std::string text = auth("code=" + kCode + "&state=" + kState);  // no pending: refused
  link(text);
  link(text);
  EXPECT_EQ(host_->focus_count(), 2);  // forward once, plus its notice
  EXPECT_EQ(messages(), std::vector<std::string>{account::kExpired});

  link(text + "&x=1");  // another text is no repeat
  EXPECT_EQ(messages().size(), 2u);

  // Moving the recorded time back 5 seconds puts the next identical text outside the three-second
  // window.
  acct().last_link.with([](auto& last) { return last->at -= std::chrono::seconds(5), true; });
  link(text + "&x=1");
  EXPECT_EQ(messages().size(), 3u);
}

// With the repeat record's lock poisoned, repeats are not filtered, so both links give a notice.
// With the pending lock poisoned, even the matching state is treated as expired.
TEST_F(SignIn, PoisonedLocks) {
  pend(kState);
  poison(acct().last_link);
  const std::string text = auth("code=" + kCode + "&state=" + std::string(43, 't'));
  link(text);
  link(text);  // no repeat filtering without the record
  EXPECT_EQ(messages().size(), 2u);

  poison(acct().pending);
  link(auth("code=" + kCode + "&state=" + kState));
  EXPECT_EQ(messages().back(), account::kExpired);
}

// Clearing open_error lets both openings succeed. The second sign-in replaces the pending, so the
// first state now gets kExpired.
TEST_F(SignIn, ASecondSignInRetiresTheFirstState) {
  host_->open_error = std::nullopt;
  ASSERT_TRUE(account::account_sign_in(*app_, acct(), std::nullopt));
  std::string first = acct().pending.copy().value()->state;
  ASSERT_TRUE(account::account_sign_in(*app_, acct(), std::nullopt));
  EXPECT_NE(first, acct().pending.copy().value()->state);
  link(auth("code=" + kCode + "&state=" + first));
  EXPECT_EQ(messages(), std::vector<std::string>{account::kExpired});
}

}  // namespace
