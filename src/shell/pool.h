#pragma once
// The asynchronous run time. Two kinds of threads, so that waiting never starves serving:
// - tasks (`spawn`): anything that may wait on the network, the disk, another process or a
//   slow upload. An elastic pool: a task always gets a thread at once (an idle one, or a new
//   one), so any number run at the same time and none queues behind another.
// - work (`spawn_work`): short CPU work that never waits (serving the page's files). A fixed
//   set of workers that tasks never occupy.
// Nothing here waits for a user: dialogs are shown on the main loop and resume their task
// with `spawn` when answered.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace shell {

// Runs task on a thread of its own (an idle pooled one or a new one); nobody waits for it.
void spawn(std::function<void()> task);

// Runs job on one of the fixed workers. Jobs must not wait on anything outside the process.
void spawn_work(std::function<void()> job);

// Runs f as a task and blocks the calling thread until it ends.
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

// The elastic pool on its own, for the shell and for tests. Idle threads wait `idle` for the
// next task and then end, so a burst of waiting tasks leaves no threads behind.
class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle = std::chrono::seconds(30));
  ~TaskPool();  // waits for running tasks to end
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);
  std::size_t threads() const;  // alive now, busy or idle
  std::size_t idle() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace shell
