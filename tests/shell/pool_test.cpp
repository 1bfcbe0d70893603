#include "shell/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/files.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lk(m_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lk, [this] { return open_; });
  }
  void open() {
    std::lock_guard lk(m_);
    open_ = true;
    changed_.notify_all();
  }
  // True once n tasks wait here; the limit only stops a hung test.
  bool reached(int n, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(m_);
    return changed_.wait_for(lk, limit, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Far more than any fixed pool this machine would get: every one must run at once.
constexpr int kWaiting = 120;

TEST(Tasks, AnyNumberThatWaitRunAtOnce) {
  auto gate = std::make_shared<Gate>();
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kWaiting; ++i) shell::spawn([gate, done] {
    gate->wait();
    ++*done;
  });
  EXPECT_TRUE(gate->reached(kWaiting)) << "tasks queued behind waiting ones";
  gate->open();
  EXPECT_TRUE(eventually([&] { return *done == kWaiting; }));
}

TEST(Tasks, WorkIsServedWhileEveryTaskWaits) {
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < kWaiting; ++i) shell::spawn([gate] { gate->wait(); });
  ASSERT_TRUE(gate->reached(kWaiting));
  std::promise<std::thread::id> served;
  auto answer = served.get_future();
  shell::spawn_work([&served] { served.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(answer.wait_for(20s), std::future_status::ready) << "serving queued behind waiting tasks";
  gate->open();
}

TEST(Tasks, AThrowingTaskLeavesThePoolWorking) {
  shell::TaskPool pool(10s);
  pool.spawn([] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  pool.spawn([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

TEST(Tasks, BlockOnGivesTheTasksResult) {
  EXPECT_EQ(shell::block_on([] { return 6 * 7; }), 42);
}

TEST(TaskPool, ReusesIdleThreadsAndLetsThemGo) {
  shell::TaskPool pool(200ms);
  // One after another: the thread that finished takes the next task.
  for (int i = 0; i < 50; ++i) {
    std::promise<void> ran;
    pool.spawn([&ran] { ran.set_value(); });
    ran.get_future().wait();
    ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  }
  EXPECT_EQ(pool.threads(), 1u);

  // A burst of waiting tasks gets a thread each; they end once idle for long enough.
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 30; ++i) pool.spawn([gate] { gate->wait(); });
  ASSERT_TRUE(gate->reached(30));
  EXPECT_EQ(pool.threads(), 30u);
  gate->open();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

TEST(TaskPool, EndingWaitsForRunningTasks) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    shell::TaskPool pool(10s);
    std::promise<void> started;
    pool.spawn([&started, finished] {
      started.set_value();
      std::this_thread::sleep_for(100ms);
      *finished = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(*finished);
}

}  // namespace
