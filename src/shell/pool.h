#pragma once
// The asynchronous run time: a fixed pool of worker threads.
#include <functional>
#include <future>
#include <memory>
#include <source_location>
#include <type_traits>

namespace shell {

// Runs task on a worker thread; nobody waits for it.
void spawn(std::function<void()> task);

// Runs f on a worker and blocks the calling (non-worker) thread until it ends.
template <class F>
auto block_on(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto p = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = p->get_future();
  spawn([p] { (*p)(); });
  return fut.get();
}

// Runs fn on the main (GTK) thread. From the main thread itself it still queues.
void run_on_main(std::function<void()> fn);

// Runs f on the main thread and waits for its result. Must not be called on the main thread.
template <class F>
auto run_on_main_sync(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto p = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = p->get_future();
  run_on_main([p] { (*p)(); });
  return fut.get();
}

bool on_main_thread();

// Code that touches GTK or WebKit runs on the main thread. Builds other than Release stop the
// program here, naming the caller, when that rule is broken; a Release build checks nothing.
void assert_main_thread(std::source_location where = std::source_location::current());

}  // namespace shell
