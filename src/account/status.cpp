/*
 * Answers the page's account-status and sign-out commands from the stored session. account_status
 * asks /auth/me about a session at most once per checked flag, which exchange also sets after a
 * sign-in, and hands replace_session the token it checked so that a 401 or a changed e-mail
 * touches only that session. Sign-out clears the local session before telling the server.
 */
#include <nlohmann/json.hpp>

#include "account/commands.h"
#include "account/record.h"

namespace tolven_studio_lib::account {
namespace {

nlohmann::json status_of(const std::optional<Session>& session) {
  nlohmann::json j = nlohmann::json::object();
  j["signedIn"] = session.has_value();
  if (session) j["email"] = session->email;
  return j;
}

// copy() fails on a poisoned record; value_or(std::nullopt) treats that as signed out.
std::optional<Session> current(Account& account) { return account.session.copy().value_or(std::nullopt); }

std::string bearer(const std::string& token) { return "Bearer " + token; }

}  // namespace

shell::Result<shell::Answer> account_status(shell::App& app, Account& account) {
  auto session = current(account);
  if (!session) return shell::Answer{status_of(std::nullopt)};
  // exchange(true) returns the earlier value, so only the first call goes to the network; a failed
  // request leaves the flag set and is not retried.
  if (account.checked.exchange(true)) return shell::Answer{status_of(session)};

  auto c = client(app.context());
  if (!c) return shell::Answer{status_of(session)};
  auto req = c.value().request("GET", app.context().site_origin + "/api/platform/auth/me");
  req.headers.emplace_back("Authorization", bearer(session->token));
  req.timeout = std::chrono::seconds(10);
  shell::http::Outcome out = shell::http::perform_detailed(req);
  // With no complete head, from a timeout or no connection, the session is kept as it is.
  if (!out.head_complete) return shell::Answer{status_of(session)};

  // A complete 401 head ends the session, whatever then happens to its body.
  long status = out.response.status;
  if (status == 401) {
    // Only the session that was checked ends; a newer sign-in or sign-out stands.
    if (replace_session(app, account, std::nullopt, &session->token, true)) return shell::Answer{status_of(std::nullopt)};
    return shell::Answer{status_of(current(account))};
  }
  if (status < 200 || status > 299) return shell::Answer{status_of(session)};
  auto body = whole_body(out);
  auto user = body ? read_user(*body) : std::nullopt;
  // An unreadable body or the same e-mail keeps the session unchanged.
  if (!user || user->email == session->email) return shell::Answer{status_of(session)};

  Session updated{session->token, user->email};
  if (replace_session(app, account, updated, &session->token, false)) return shell::Answer{status_of(updated)};
  return shell::Answer{status_of(current(account))};
}

shell::Result<shell::Answer> account_sign_out(shell::App& app, Account& account) {
  auto session = current(account);
  // Cleared before the request, so the sign-out holds locally even when the server cannot be
  // reached; the request's outcome is not looked at.
  replace_session(app, account, std::nullopt, nullptr, true);
  auto c = client(app.context());
  if (c && session) {
    auto req = c.value().request("POST", app.context().site_origin + "/api/platform/auth/logout");
    req.headers.emplace_back("Authorization", bearer(session->token));
    req.has_body = true;  // an empty body: Content-Length 0
    shell::http::perform(req);
  }
  return shell::Answer{nlohmann::json(nullptr)};
}

}  // namespace tolven_studio_lib::account
