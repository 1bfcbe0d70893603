/*
 * Tests dispatchCommand. It returns false for names it does not own and leaves the call untouched;
 * otherwise it takes the call and answers it. Calls are built through a Probe, whose reply records
 * success, error text and the answering thread into a promise. The fixture makes an app over an
 * empty context and a fake host, and manages a new Account for each test. Some commands answer on
 * the caller's thread, others from a task pool, and save dialogs wait on the host without holding
 * a pool task.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/account.h"
#include "support/fake_host.h"
#include "support/files.h"

namespace {

using nlohmann::json;
using shell::Bytes;
using tolven_studio_lib::dispatchCommand;

// What one reply carried: success, the error text when it failed, and the thread that sent it.
struct Answered {
  bool ok = false;
  std::string error;
  std::thread::id thread;
};

// A call whose reply is recorded, with the thread that answered it.
struct Probe {
  // Held by shared_ptr so the reply's callback keeps the promise alive after the Probe is gone.
  // The future is taken once, so each Probe serves a single call.
  std::shared_ptr<std::promise<Answered>> promise = std::make_shared<std::promise<Answered>>();
  std::future<Answered> future = promise->get_future();

  // Request headers start empty; a test that needs one sets it on the returned call.
  shell::Call call(std::string name, shell::Payload payload) {
    auto p = promise;
    shell::Reply reply([p](shell::Result<shell::Answer> r) {
      p->set_value(Answered{r.ok(), r.ok() ? std::string() : r.error(), std::this_thread::get_id()});
    });
    return shell::Call{shell::Request{std::move(name), std::move(payload), {}}, std::move(reply)};
  }
  // Polls without waiting, so it reports only a reply that has already come.
  bool answered() const { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

class Dispatch : public ::testing::Test {
 protected:
  std::shared_ptr<testing_support::FakeHost> host = std::make_shared<testing_support::FakeHost>();
  // Initialised after host and before app, which dereferences it, so member order matters.
  std::unique_ptr<shell::App> handle = tolven_studio_lib::make_app(std::make_shared<tolven_studio_lib::AppContext>(), host);
  shell::App& app = *handle;
  // A new Account for each test keeps sign-in state from leaking between tests.
  void SetUp() override { app.manage(std::make_shared<tolven_studio_lib::account::Account>()); }
};

// An empty object, a monostate payload or a differently cased key all read as a missing key. A
// bytes body, even an empty one, gets the bytes-payload text, and a wrong JSON type names that
// type. Each call still counts as handled and is answered with the error.
TEST_F(Dispatch, ArgumentErrorsHaveTheShellsTexts) {
  const shell::Body raw(Bytes{1, 2, 3});
  struct Case {
    const char* name;
    shell::Payload payload;
    std::string error;
  } cases[] = {
      {"open_external", json::object(),
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"open_external", std::monostate{},
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"open_external", json{{"URL", "https://example.com/"}},
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"open_external", json{{"url", 5}},
       "invalid args `url` for command `open_external`: invalid type: number, expected a string"},
      {"open_external", json{{"url", nullptr}},
       "invalid args `url` for command `open_external`: invalid type: null, expected a string"},
      {"open_external", raw,
       "invalid args `url` for command `open_external`: command open_external expected a value for key url but "
       "the IPC call used a bytes payload"},
      {"account_sign_in", raw,
       "invalid args `mode` for command `account_sign_in`: command account_sign_in expected a value for key mode "
       "but the IPC call used a bytes payload"},
      {"account_sign_in", shell::Body(),
       "invalid args `mode` for command `account_sign_in`: command account_sign_in expected a value for key mode "
       "but the IPC call used a bytes payload"},
      {"account_sign_in", json{{"mode", true}},
       "invalid args `mode` for command `account_sign_in`: invalid type: boolean, expected a string"},
      {"bench_report", json::object(),
       "invalid args `line` for command `bench_report`: command bench_report missing required key line"},
      {"bench_report", json{{"line", json::array()}},
       "invalid args `line` for command `bench_report`: invalid type: array, expected a string"},
      {"corvane_get", json::object(),
       "invalid args `url` for command `corvane_get`: command corvane_get missing required key url"},
      {"corvane_get", raw,
       "invalid args `url` for command `corvane_get`: command corvane_get expected a value for key url but the "
       "IPC call used a bytes payload"},
  };
  for (auto& c : cases) {
    Probe probe;
    EXPECT_TRUE(dispatchCommand(app, probe.call(c.name, c.payload))) << c.name;
    Answered a = probe.future.get();
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error, c.error);
  }
  EXPECT_TRUE(host->opened().empty()) << "no body may run on an argument error";
}

// The extra key is ignored, and for every line the reply is already there when dispatch returns.
TEST_F(Dispatch, BenchReportIsNotAvailableWhateverTheLine) {
  for (const char* line : {"", "fps 60", "\xff"}) {
    Probe probe;
    EXPECT_TRUE(dispatchCommand(app, probe.call("bench_report", json{{"line", line}, {"extra", 1}})));
    ASSERT_TRUE(probe.answered());
    Answered a = probe.future.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "Not available");
  }
}

// Declined: other case, whitespace, hyphens, a prefix, a longer name, a window-plugin command, an
// empty name and a 10-byte name ending in NUL. Each returns false and leaves the reply unused.
TEST_F(Dispatch, NamesAreComparedByteForByteAndOthersAreLeftUntouched) {
  for (std::string name : std::initializer_list<std::string>{"Bench_report", "bench_report ", " bench_report", "bench", "bench_reports", "SAVE_FILE",
                           "save-file", "plugin:window|start_dragging", "plugin:window|close", "",
                           std::string("save_file\0", 10)}) {
    Probe probe;
    shell::Call call = probe.call(name, json{{"line", "x"}});
    EXPECT_FALSE(dispatchCommand(app, std::move(call))) << name;
    EXPECT_FALSE(probe.answered()) << name;
    // The call is still whole: the shell can answer it itself.
    EXPECT_EQ(call.request.name, name);
    // Answering the declined call here shows its reply still works.
    call.reply.error("Command " + name + " not found");
    EXPECT_EQ(probe.future.get().error, "Command " + name + " not found");
  }
}

// A bytes body makes each of these fail on its arguments, which is enough to show the reply is
// sent on this thread before dispatch returns.
TEST_F(Dispatch, AtOnceCommandsAnswerOnTheCallingThreadBeforeReturning) {
  for (const char* name : {"bench_report", "open_external", "account_sign_in"}) {
    Probe probe;
    EXPECT_TRUE(dispatchCommand(app, probe.call(name, shell::Body())));
    ASSERT_TRUE(probe.answered()) << name;
    EXPECT_EQ(probe.future.get().thread, std::this_thread::get_id()) << name;
  }
}

// Two concurrent calls with different bad payloads are each answered off the calling thread, with
// the error for their own payload.
TEST_F(Dispatch, TaskCommandsAnswerFromThePoolEachOnItsOwn) {
  Probe first, second;
  EXPECT_TRUE(dispatchCommand(app, first.call("corvane_get", json::object())));
  EXPECT_TRUE(dispatchCommand(app, second.call("corvane_get", shell::Body())));
  Answered a = first.future.get(), b = second.future.get();
  EXPECT_NE(a.thread, std::this_thread::get_id());
  EXPECT_NE(b.thread, std::this_thread::get_id());
  EXPECT_NE(a.error, b.error);
  EXPECT_NE(a.error.find("missing required key url"), std::string::npos);
  EXPECT_NE(b.error.find("bytes payload"), std::string::npos);
}

// hold_dialogs keeps each save dialog open until answer_dialog. Forty open dialogs must not stop
// another pool command from finishing.
TEST_F(Dispatch, OpenSaveDialogsHoldNoTaskAndEachCallIsAnsweredOnceWhenItsDialogIs) {
  testing_support::TempDir dir;
  host->hold_dialogs = true;
  constexpr int kOpen = 40;
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < kOpen; ++i) {
    probes.push_back(std::make_unique<Probe>());
    // The body is 'x' followed by the digit of i % 10, so each written file can be told apart.
    shell::Call call = probes.back()->call("save_file", shell::Body(Bytes{uint8_t('x'), uint8_t('0' + i % 10)}));
    call.request.headers["x-file-name"] = "shot.png";
    EXPECT_TRUE(dispatchCommand(app, std::move(call)));
    // One at a time, so that the dialogs are open in the order of the calls.
    ASSERT_TRUE(testing_support::eventually([&] { return host->open_dialogs() == size_t(i + 1); }));
  }
  // With every dialog open, another task still runs at once.
  Probe other;
  EXPECT_TRUE(dispatchCommand(app, other.call("corvane_get", json::object())));
  EXPECT_EQ(other.future.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // Dialogs answer in their own order: cancelled, written, or a place that is not local.
  for (int i = 0; i < kOpen; ++i) {
    EXPECT_FALSE(probes[i]->answered()) << i;
    // i % 3 picks the outcome: 0 cancels and still succeeds, 1 writes the file, 2 is an error. For
    // i = 7, the body "x7" ends up in "shot 7.png".
    shell::SaveChoice choice = std::optional<std::filesystem::path>();
    if (i % 3 == 1) choice = std::optional(dir.path() / ("shot " + std::to_string(i) + ".png"));
    if (i % 3 == 2) choice = shell::Err{"The location sftp://h/x.png is not a local path"};
    ASSERT_TRUE(host->answer_dialog(choice));
    Answered a = probes[i]->future.get();
    EXPECT_EQ(a.ok, i % 3 != 2) << i;
    if (i % 3 == 1) {
      EXPECT_EQ(testing_support::read_text(dir.path() / ("shot " + std::to_string(i) + ".png")),
                std::string("x") + char('0' + i % 10));
    }
  }
  // With all forty answered, no dialog is left.
  EXPECT_FALSE(host->answer_dialog(shell::SaveChoice(std::optional<std::filesystem::path>())));
}

}  // namespace
