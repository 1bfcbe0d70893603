/*
 * Runs shell::open_with_default_handler against a private desktop. Before any test runs, the
 * fixture points the XDG data and config variables into a temporary folder, with no system
 * handlers and one desktop entry set as the default for the test scheme. With no browser or mail
 * handler the call fails with advice text. For the test scheme the address goes to a script, and
 * the test polls for the file the script writes.
 */
#include "shell/opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// A desktop of its own, made once for the process (GIO reads these folders once): no system
// handlers, and one recording handler for the scheme "corvane-test".
class Opener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    const fs::path& d = dir_->path();
    for (const char* sub : {"data/applications", "config", "empty"}) fs::create_directories(d / sub);
    setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    // The system-wide folder lists point at an empty folder so no installed handler can be found;
    // the 1 passed to setenv overwrites existing values.
    setenv("XDG_DATA_DIRS", (d / "empty").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (d / "empty").c_str(), 1);
    fs::path script = d / "handler.sh";
    // The script writes $1 to a .part file and renames it to .got, so the poller only ever sees a
    // complete file.
    testing_support::write_text(script, "#!/bin/sh\nprintf %s \"$1\" > \"$0.part\" && mv \"$0.part\" \"$0.got\"\n");
    // owner_all makes the script executable, which the Exec line needs.
    fs::permissions(script, fs::perms::owner_all);
    testing_support::write_text(d / "data/applications/recorder.desktop",
                                "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                                    " %u\nMimeType=x-scheme-handler/corvane-test;\n");
    testing_support::write_text(d / "config/mimeapps.list",
                                "[Default Applications]\nx-scheme-handler/corvane-test=recorder.desktop\n");
  }
  // dir_ is a raw pointer created in SetUpTestSuite and deleted once here, after every test in the
  // suite.
  static void TearDownTestSuite() { delete dir_; }

  static fs::path got() { return dir_->path() / "handler.sh.got"; }

  static testing_support::TempDir* dir_;
};

testing_support::TempDir* Opener::dir_ = nullptr;

TEST_F(Opener, NoHandlerSaysWhatToDo) {
  struct Case {
    std::string uri, text;
  };
  const Case cases[] = {
      {"https://localhost:47801/login/?desktop_state=abc",
       "No web browser is set up to open https://localhost:47801/login/?desktop_state=abc. Set a default browser "
       "(for example: xdg-settings set default-web-browser firefox.desktop) and try again, or open the address in a "
       "browser yourself."},
      {"mailto:maker@corvane.test",
       "No mail program is set up to open mailto:maker@corvane.test. Set a default mail program and try again."},
  };
  for (const auto& c : cases) {
    shell::Status opened = shell::open_with_default_handler(c.uri);
    // On success the status is shown as "(opened)", so an unexpected success fails the comparison
    // with the advice text.
    EXPECT_EQ(opened ? "(opened)" : opened.error(), c.text);
  }
}

TEST_F(Opener, HandsTheAddressToTheDefaultHandler) {
  EXPECT_TRUE(shell::open_with_default_handler("corvane-test://x/a?b=c").ok());
  // The handler runs as a separate process, so its output file is polled until it appears.
  ASSERT_TRUE(testing_support::eventually([] { return fs::exists(got()); }));
  EXPECT_EQ(testing_support::read_text(got()), "corvane-test://x/a?b=c");
}

}  // namespace
