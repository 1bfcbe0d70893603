// The main-thread rule, checked where GTK and WebKit are touched.
#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell/pool.h"

namespace {

class MainThreadCheck : public testing::Test {
 protected:
  // Without the thread-check build macro, assert_main_thread checks nothing, so both tests are
  // skipped.
  void SetUp() override {
#ifndef TOLVEN_THREAD_CHECKS
    GTEST_SKIP() << "a release build checks nothing";
#endif
  }
};

TEST_F(MainThreadCheck, LetsTheMainLoopsOwnerThrough) {
  // Acquiring the default main context makes this thread its owner, which the check lets through.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  shell::assert_main_thread();
  g_main_context_release(nullptr);
}

TEST_F(MainThreadCheck, StopsTheProgramOffTheMainThread) {
  // The threadsafe style runs the death test in a freshly started process, as GoogleTest advises
  // when the test starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ASSERT_TRUE(g_main_context_acquire(nullptr));
        std::thread([] { shell::assert_main_thread(); }).join();
      },
      "thread_test.cpp:[0-9]+: .*runs off the main thread");
}

}  // namespace
