#include "shell/pool.h"

#include <glib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/callback_data.h"

namespace shell {
namespace {

// Tasks may block for a long time (dialogs, slow answers), so the pool is generous but fixed.
class Pool {
 public:
  Pool() {
    unsigned n = std::max(8u, std::thread::hardware_concurrency() * 2);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
    for (auto& t : threads_) t.detach();  // lives for the process
  }
  void push(std::function<void()> f) {
    {
      std::lock_guard lk(m_);
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [this] { return !q_.empty(); });
        f = std::move(q_.front());
        q_.pop_front();
      }
      try {
        f();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "task failed\n");
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::vector<std::thread> threads_;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: detached workers may still use it at exit
  return *p;
}

using MainTask = std::function<void()>;

gboolean run_once(gpointer data) {
  CallbackData<MainTask>::of(data)();
  return G_SOURCE_REMOVE;
}

}  // namespace

void spawn(std::function<void()> task) { pool().push(std::move(task)); }

void run_on_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, CallbackData<MainTask>::make(std::move(fn)),
                             CallbackData<MainTask>::free);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void assert_main_thread([[maybe_unused]] std::source_location where) {
#ifdef TOLVEN_THREAD_CHECKS
  if (on_main_thread()) return;
  std::fprintf(stderr, "%s:%u: %s runs off the main thread\n", where.file_name(), static_cast<unsigned>(where.line()),
               where.function_name());
  std::abort();
#endif
}

}  // namespace shell
