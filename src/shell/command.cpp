/*
 * Shared state per Reply lets exactly one answer reach its sink.
 */
#include "shell/command.h"

#include <atomic>

namespace shell {

struct Reply::State {
  Sink sink;
  std::atomic<bool> done{false};
};

Reply::Reply(Sink sink) : s_(std::make_shared<State>()) { s_->sink = std::move(sink); }

Reply::~Reply() {
  if (s_ && !s_->done.load()) answer(Err{"The command ended without an answer"});
}

void Reply::answer(Result<Answer> r) {
  // The first exchange wins even across threads; a moved-from Reply has no state.
  if (!s_ || s_->done.exchange(true)) return;
  if (s_->sink) s_->sink(std::move(r));
}

}  // namespace shell
