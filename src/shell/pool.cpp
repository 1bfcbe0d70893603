#include "shell/pool.h"

#include <glib.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "shell/callback_data.h"

namespace shell {
namespace {

// Memory that ended threads freed stays with the allocator's per-thread arenas until it is handed
// back; after a burst of waiting tasks that is hundreds of MiB. Handed back once nothing runs,
// at most once a second, as the burst's threads end.
void return_freed_memory() {
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t before = last.load();
  if (now - before < 1 || !last.compare_exchange_strong(before, now)) return;
  malloc_trim(0);
}

void run_guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task failed\n");
  }
}

// Short jobs only: a fixed set of workers sized to the machine.
class WorkPool {
 public:
  WorkPool() {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) std::thread([this] { work(); }).detach();  // lives for the process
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
      run_guarded(f);
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

}  // namespace

struct TaskPool::State {
  std::chrono::milliseconds idle_for;
  mutable std::mutex m;
  std::condition_variable wake;   // idle threads wait here for a task
  std::condition_variable ended;  // the destructor waits here for the last thread
  std::deque<std::function<void()>> queue;  // never longer than `idle`, unless threads ran out
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;

  static void loop(std::shared_ptr<State> s, std::function<void()> first) {
    run_guarded(first);
    first = nullptr;
    std::unique_lock lk(s->m);
    for (;;) {
      ++s->idle;
      s->wake.wait_for(lk, s->idle_for, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (s->queue.empty()) break;  // idle too long, or the pool is closing
      auto task = std::move(s->queue.front());
      s->queue.pop_front();
      lk.unlock();
      run_guarded(task);
      task = nullptr;  // what the task captured dies outside the lock
      lk.lock();
    }
    const bool none_busy = --s->threads == s->idle;
    if (s->threads == 0) s->ended.notify_all();
    lk.unlock();
    if (none_busy) return_freed_memory();
  }
};

TaskPool::TaskPool(std::chrono::milliseconds idle) : s_(std::make_shared<State>()) { s_->idle_for = idle; }

TaskPool::~TaskPool() {
  std::unique_lock lk(s_->m);
  s_->stopping = true;
  s_->wake.notify_all();
  s_->ended.wait(lk, [&] { return s_->threads == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
  std::unique_lock lk(s_->m);
  // Every queued task has an idle thread of its own waiting to take it.
  if (s_->queue.size() < s_->idle) {
    s_->queue.push_back(std::move(task));
    lk.unlock();
    s_->wake.notify_one();
    return;
  }
  ++s_->threads;
  try {
    std::thread(State::loop, s_, task).detach();
  } catch (const std::system_error& e) {
    // Out of threads: the task waits for the next one that frees up.
    --s_->threads;
    std::fprintf(stderr, "no thread for a task (%s); it waits for a free one\n", e.what());
    s_->queue.push_back(std::move(task));
  }
}

std::size_t TaskPool::threads() const {
  std::lock_guard lk(s_->m);
  return s_->threads;
}

std::size_t TaskPool::idle() const {
  std::lock_guard lk(s_->m);
  return s_->idle;
}

namespace {

using MainTask = std::function<void()>;

gboolean run_once(gpointer data) {
  CallbackData<MainTask>::of(data)();
  return G_SOURCE_REMOVE;
}

// Never destroyed: detached threads may still use them while the process exits.
TaskPool& tasks() {
  static TaskPool* p = new TaskPool();
  return *p;
}
WorkPool& workers() {
  static WorkPool* p = new WorkPool();
  return *p;
}

}  // namespace

void spawn(std::function<void()> task) { tasks().spawn(std::move(task)); }

void spawn_work(std::function<void()> job) { workers().push(std::move(job)); }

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
