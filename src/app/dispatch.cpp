#include "app/dispatch.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/account.h"
#include "account/commands.h"
#include "files/external.h"
#include "files/save.h"
#include "app/args.h"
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

// Moves the whole call into a task; nothing waits for it, and it never waits for a free thread.
template <class Body>
void as_task(Call&& call, Body body) {
  auto held = std::make_shared<Call>(std::move(call));
  shell::spawn([held, body] { held->reply.answer(body(held->request)); });
}

// The same for a body that answers later itself (after a dialog) instead of returning.
template <class Body>
void as_resumable_task(Call&& call, Body body) {
  auto held = std::make_shared<Call>(std::move(call));
  shell::spawn([held, body] { body(std::move(held->request), std::move(held->reply)); });
}

// At once, on the calling (main) thread.

void bench_report(shell::App&, Call&& call) {
  at_once(call, "line", true, [](const auto& line) { return files::bench_report(*line); });
}

void open_external(shell::App& app, Call&& call) {
  at_once(call, "url", true, [&app](const auto& url) { return files::open_external(app, *url); });
}

void account_sign_in(shell::App& app, Call&& call) {
  Account& acc = app.state<Account>();
  at_once(call, "mode", false, [&](const auto& mode) { return account::account_sign_in(app, acc, mode); });
}

// As tasks: they wait on the network, the save dialog or the disk.

void save_file(shell::App& app, Call&& call) {
  shell::App* a = &app;
  as_resumable_task(std::move(call),
                    [a](Request req, shell::Reply reply) { files::save_file(*a, std::move(req), std::move(reply)); });
}

void corvane_get(shell::App& app, Call&& call) {
  shell::App* a = &app;
  as_task(std::move(call), [a](const Request& req) -> shell::Result<shell::Answer> {
    Account& acc = a->state<Account>();
    auto url = text_arg(req, "url", true);
    if (!url.ok()) return Err{url.error()};
    return account::corvane_get(*a, acc, *url.value());
  });
}

void corvane_send(shell::App& app, Call&& call) {
  shell::App* a = &app;
  as_task(std::move(call), [a](const Request& req) { return account::corvane_send(*a, a->state<Account>(), req); });
}

void account_status(shell::App& app, Call&& call) {
  shell::App* a = &app;
  as_task(std::move(call), [a](const Request&) { return account::account_status(*a, a->state<Account>()); });
}

void account_sign_out(shell::App& app, Call&& call) {
  shell::App* a = &app;
  as_task(std::move(call), [a](const Request&) { return account::account_sign_out(*a, a->state<Account>()); });
}

struct Command {
  std::string_view name;
  void (*run)(shell::App&, Call&&);
};

constexpr Command kCommands[] = {
    {"bench_report", bench_report}, {"open_external", open_external},   {"account_sign_in", account_sign_in},
    {"save_file", save_file},       {"corvane_get", corvane_get},       {"corvane_send", corvane_send},
    {"account_status", account_status}, {"account_sign_out", account_sign_out},
};

}  // namespace

bool dispatchCommand(shell::App& app, shell::Call&& call) {
  for (const Command& c : kCommands) {
    if (c.name == call.request.name) {
      c.run(app, std::move(call));
      return true;
    }
  }
  return false;
}

}  // namespace tolven_studio_lib
