/*
 * These tests check how a login session is kept on disk and shared with the page. `save` writes
 * compact JSON with mode 0600, replaces any earlier file and deletes the file when there is no
 * session. `restore` fills the slot only from a well-formed file and never changes that file.
 * `set_session` and `replace_session` save the session, update the slot and may dispatch a page
 * event. Other tests cover focus-then-message for notices and the settings that `client` puts on a
 * request.
 */
#include <sys/stat.h>

#include "fixture.h"

using namespace account_test;

namespace {

// The exact script `set_session` must hand to the host when a window exists.
constexpr const char* kEvent = "window.dispatchEvent(new Event('tolven-account'))";

using SessionFile = AppFixture;

// Only the permission bits are kept. If `stat` fails, the test fails and the zeroed struct yields
// 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(SessionFile, WritesCompactPrivateFileAlsoOverAWiderOne) {
  // Setting the umask to 0 and first writing a 0644 file shows that `save` narrows the mode to
  // 0600 itself, instead of inheriting a strict umask or the old file's mode.
  mode_t old = umask(0);
  std::filesystem::create_directories(file().parent_path());
  write_text(file(), "old");
  chmod(file().c_str(), 0644);

  account::save(*app_, account::Session{"tok-1", "a@b.example"});
  // The previous mask is put back right after the save, so later tests run with it.
  umask(old);
  EXPECT_EQ(read_text(file()), R"({"token":"tok-1","email":"a@b.example"})");
  EXPECT_EQ(mode_of(file()), 0600u);
  // nothing else is left beside it
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(SessionFile, CreatesTheFolderAndDeletesForNoSession) {
  // The folder starts absent, so the first save must create it.
  EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
  account::save(*app_, account::Session{"t", "e"});
  EXPECT_EQ(mode_of(file()), 0600u);
  account::save(*app_, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
  account::save(*app_, std::nullopt);  // nothing to delete: no failure
}

TEST_F(SessionFile, NoConfigurationFolderMeansNoFile) {
  // The environment is process-wide, so HOME is kept here and set back once the checks that need
  // it unset are done.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  // With neither variable set there is no session path, so `save` and `restore` below must do
  // nothing and the slot stays empty.
  EXPECT_FALSE(account::session_file(*app_));
  account::save(*app_, account::Session{"t", "e"});
  account::restore(*app_);
  setenv("HOME", home.c_str(), 1);
  EXPECT_FALSE(slot());
}

// The accepted cases allow surrounding whitespace, CRLF, any key order and extra keys. A null
// e-mail, two concatenated objects, empty text and non-JSON are all refused.
TEST_F(SessionFile, RestoreTakesOnlyReadableSessions) {
  struct {
    const char* text;
    bool restored;
  } cases[] = {
      {R"({"token":"t","email":"e"})", true},
      {" {\"email\":\"e\",\"token\":\"t\",\"plan\":\"pro\"}\r\n", true},
      {R"({"token":"t","email":null})", false},
      {R"({"token":"t","email":"e"}{"token":"t","email":"e"})", false},
      {"", false},
      {"not json", false},
  };
  std::filesystem::create_directories(file().parent_path());
  for (const auto& c : cases) {
    // The slot is cleared for each case, so an earlier success cannot make a later case look
    // restored.
    acct().session.replace(std::nullopt);
    write_text(file(), c.text);
    account::restore(*app_);
    EXPECT_EQ(slot().has_value(), c.restored) << c.text;
    EXPECT_EQ(read_text(file()), c.text);  // never repaired or deleted
  }
  EXPECT_TRUE(host_->scripts().empty());  // restoring raises no event
}

TEST_F(SessionFile, MissingFileRestoresNothingAndCreatesNothing) {
  account::restore(*app_);
  EXPECT_FALSE(slot());
  EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
}

TEST_F(SessionFile, SetSessionSavesReplacesAndTellsThePage) {
  account::set_session(*app_, account::Session{"t1", "a@b"});
  EXPECT_EQ(read_text(file()), R"({"token":"t1","email":"a@b"})");
  EXPECT_EQ(slot(), (account::Session{"t1", "a@b"}));
  EXPECT_EQ(host_->scripts(), std::vector<std::string>{kEvent});

  // Without a window, clearing still deletes the file and empties the slot, but no script is sent.
  host_->window_exists = false;
  account::set_session(*app_, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(slot());
  EXPECT_EQ(host_->scripts().size(), 1u);  // no window, no event
}

TEST_F(SessionFile, PoisonedSlotStaysButFileAndEventGoOn) {
  // Even with the slot poisoned, `set_session` still writes the file and raises the event, and
  // `copy()` keeps returning nothing.
  poison(acct().session);
  account::set_session(*app_, account::Session{"t", "e"});
  EXPECT_EQ(read_text(file()), R"({"token":"t","email":"e"})");
  EXPECT_EQ(host_->scripts().size(), 1u);
  EXPECT_FALSE(acct().session.copy());  // still refused
  account::restore(*app_);              // no crash, nothing to change
}

TEST_F(SessionFile, ConditionalChangeOnlyForTheTokenThatWasSent) {
  account::set_session(*app_, account::Session{"new", "n@x"});
  const std::string old_token = "old";
  // The expected token "old" differs from the stored "new", so the call returns false and leaves
  // slot, file and events untouched.
  EXPECT_FALSE(account::replace_session(*app_, acct(), std::nullopt, &old_token, true));
  EXPECT_EQ(slot(), (account::Session{"new", "n@x"}));
  EXPECT_EQ(read_text(file()), R"({"token":"new","email":"n@x"})");
  EXPECT_EQ(host_->scripts().size(), 1u);

  const std::string token = "new";
  // The token matches, so the e-mail is replaced. With the final argument false, no event is
  // added.
  EXPECT_TRUE(account::replace_session(*app_, acct(), account::Session{"new", "m@x"}, &token, false));
  EXPECT_EQ(read_text(file()), R"({"token":"new","email":"m@x"})");
  EXPECT_EQ(host_->scripts().size(), 1u);  // an e-mail update raises no event
}

// Each notice focuses the main window once and logs that focus before its message, giving two
// focus calls here.
TEST_F(SessionFile, FocusAndNotice) {
  shell::notice(*app_, "one");
  shell::notice(*app_, "two");
  ASSERT_EQ(host_->messages().size(), 2u);
  auto m = host_->messages()[0];
  EXPECT_EQ(m.title, "TOLVEN Studio");
  EXPECT_EQ(m.message, "one");
  EXPECT_EQ(m.kind, shell::MessageDialog::Kind::Info);
  EXPECT_TRUE(m.ok_label.empty() && m.cancel_label.empty());
  EXPECT_EQ(host_->focus_count(), 2);
  auto log = host_->log();
  EXPECT_EQ(log[0], "focus:main");  // forward before the dialog
  EXPECT_EQ(log[1], "message:one");
}

TEST(Client, SettingsAndMissingRoots) {
  shell::Context ctx;
  ctx.version_text = "0.2.7";
  // Without any root certificates, `client` returns an error with non-empty text.
  auto none = account::client(ctx);
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().empty());
  ctx.builtin_roots_pem = "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----";
  ctx.extra_roots_pem = "-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n";
  auto c = account::client(ctx);
  ASSERT_TRUE(c);
  auto req = c.value().request("GET", "https://x/");
  EXPECT_EQ(req.user_agent, "TOLVEN-Studio/0.2.7");
  EXPECT_EQ(req.timeout, std::chrono::seconds(120));
  // The roots are joined with a newline, so a built-in PEM without a final newline still ends
  // before the extra one.
  EXPECT_EQ(req.ca_pem, std::string(ctx.builtin_roots_pem) + "\n" + ctx.extra_roots_pem);
  EXPECT_TRUE(req.headers.empty());
}

}  // namespace
