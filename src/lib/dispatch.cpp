#include "lib/dispatch.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/account.h"
#include "account/commands.h"
#include "files/external.h"
#include "files/save.h"
#include "lib/args.h"
#include "shell/pool.h"

namespace tolven_studio_lib {
namespace {

using Json = nlohmann::json;
using shell::Call;
using shell::Err;
using shell::Request;
using account::Account;

void answer(shell::Reply& reply, const shell::Status& s) {
  if (s.ok())
    reply.value(nullptr);
  else
    reply.error(s.error());
}

// Reads one text argument and runs the body with it on this thread; a reading failure answers
// instead and the body does not run.
template <class Body>
void at_once(Call& call, const std::string& key, bool required, Body body) {
  auto arg = text_arg(call.request, key, required);
  if (!arg.ok())
    call.reply.error(arg.error());
  else
    answer(call.reply, body(arg.value()));
}

// Moves the whole call into a task on the pool; nothing waits for it.
template <class Body>
void as_task(Call&& call, Body body) {
  auto held = std::make_shared<Call>(std::move(call));
  shell::spawn([held, body] { held->reply.answer(body(held->request)); });
}

}  // namespace

bool dispatchCommand(shell::App& app, shell::Call&& call) {
  const std::string& name = call.request.name;

  // At once, on the calling (main) thread.
  if (name == "bench_report") {
    at_once(call, "line", true, [](const auto& line) { return files::bench_report(*line); });
    return true;
  }
  if (name == "open_external") {
    at_once(call, "url", true, [&app](const auto& url) { return files::open_external(app, *url); });
    return true;
  }
  if (name == "account_sign_in") {
    Account& acc = app.state<Account>();
    at_once(call, "mode", false, [&](const auto& mode) { return account::account_sign_in(app, acc, mode); });
    return true;
  }

  // As tasks: they wait on the network, the save dialog or the disk.
  shell::App* a = &app;
  if (name == "save_file") {
    as_task(std::move(call), [a](const Request& req) { return files::save_file(*a, req); });
    return true;
  }
  if (name == "corvane_get") {
    as_task(std::move(call), [a](const Request& req) -> shell::Result<shell::Answer> {
      Account& acc = a->state<Account>();
      auto url = text_arg(req, "url", true);
      if (!url.ok()) return Err{url.error()};
      return account::corvane_get(*a, acc, *url.value());
    });
    return true;
  }
  if (name == "corvane_send") {
    as_task(std::move(call), [a](const Request& req) {
      return account::corvane_send(*a, a->state<Account>(), req);
    });
    return true;
  }
  if (name == "account_status") {
    as_task(std::move(call), [a](const Request&) { return account::account_status(*a, a->state<Account>()); });
    return true;
  }
  if (name == "account_sign_out") {
    as_task(std::move(call), [a](const Request&) { return account::account_sign_out(*a, a->state<Account>()); });
    return true;
  }
  return false;
}

}  // namespace tolven_studio_lib
