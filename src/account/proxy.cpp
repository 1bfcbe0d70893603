/*
 * Carries the page's reads and writes to Corvane addresses through the app. corvane_get and
 * corvane_send each parse the address, check it with allowed, take the session token and build a
 * request from client. Both hand the request to forward, which adds the bearer token, streams the
 * body into a memory file and turns the outcome into an answer or an error text. Only maker-API
 * requests carry the token, and corvane_send accepts only maker-API addresses, POST or DELETE, and
 * a raw byte body or none. A 401 on a request that carried a token ends that session unless a
 * newer one has replaced it.
 */
#include "account/proxy.h"

#include <nlohmann/json.hpp>
#include <span>

#include "account/commands.h"
#include "shell/sealed.h"
#include "text/codec.h"
#include "url/percent.h"
#include "url/url.h"

namespace tolven_studio_lib::account {
namespace {

constexpr const char* kNotCorvane = "Not a Corvane address";
constexpr const char* kOnlyPostDelete = "Only POST and DELETE go through the app";
constexpr const char* kExpectedBytes = "Expected the request's bytes";
// The status number as text, the same form forward uses for other failing statuses.
constexpr const char* kTooLarge = "413";
constexpr const char* kBadContentType = "Not a valid content type";
constexpr const char* kNoAnswer = "Could not reach Corvane. Check your connection.";
constexpr const char* kGetCutOff = "The download was cut off. Try again.";
constexpr const char* kSendCutOff = "Corvane's answer was cut off. Try again.";

// The x-corvane-* headers: header text, then percent-decoded as UTF-8.
std::optional<std::string> decoded_header(const shell::Request& request, const std::string& name) {
  if (!request.has_header(name)) return std::nullopt;
  std::string raw = request.header(name);
  // A header that is not plain header text counts as absent; the rest is percent-decoded, with
  // invalid UTF-8 read lossily.
  if (!text::header_value_text(raw)) return std::nullopt;
  return url::percent_decode_lossy(raw);
}

std::optional<std::string> session_token(Account& account) {
  // A poisoned slot (copy gives nullopt) is treated as no session, and the request goes out
  // without a token.
  auto session = account.session.copy().value_or(std::nullopt);
  if (!session) return std::nullopt;
  return session->token;
}

// Sends and turns the outcome into the command's answer. The body is written straight into a
// memory file as it arrives, and that file is what the page reads.
shell::Result<shell::Answer> forward(shell::App& app, Account& account, shell::http::Request& req,
                                     const std::optional<std::string>& token, const char* cut_off) {
  auto file = shell::sealed::open_file();
  if (!file) return shell::Err{shell::sealed::kHandOverFailed + file.error()};
  if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
  // Forwarded answers use kMaxAnswer, not the client's smaller record limit.
  req.max_body = kMaxAnswer;
  req.body_fd = file.value().fd();
  req.reserve_body_fd = true;
  shell::http::Outcome out = shell::http::perform_detailed(req);
  shell::http::Response& res = out.response;
  // Counts as unreachable only when no complete response head arrived; once a head is in, its
  // status is still used below.
  if (out.error && !out.head_complete && !res.too_large) return shell::Err{kNoAnswer};
  // Only the session that was sent ends; a newer sign-in or sign-out stands.
  if (res.status == 401 && token) replace_session(app, account, std::nullopt, &*token, true);
  // The status is checked before too_large and the cut-off error, so a 404 that broke off mid-body
  // is reported as "404".
  if (res.status < 200 || res.status > 299) return shell::Err{std::to_string(res.status)};
  // Checked before the cut-off error, so an answer over kMaxAnswer reports "413" even though the
  // transfer also stopped.
  if (res.too_large) return shell::Err{kTooLarge};
  if (out.error) return shell::Err{cut_off};
  // The file is sealed only once the whole body is in; a failed seal gets the same hand-over
  // prefix as a failed open.
  if (shell::Status sealed = file.value().seal(); !sealed) return shell::Err{shell::sealed::kHandOverFailed + sealed.error()};
  return shell::Answer{std::move(file.value())};
}

}  // namespace

shell::Result<shell::Answer> corvane_get(shell::App& app, Account& account, const std::string& url_text) {
  auto parsed = url::parse(url_text);
  if (!parsed) return shell::Err{kNotCorvane};
  AddressClass cls = allowed(app_context(app), parsed.value());
  if (cls == AddressClass::Refused) return shell::Err{kNotCorvane};
  std::optional<std::string> token;
  // Shop-preview reads go out without the session token.
  if (cls == AddressClass::MakerApi) token = session_token(account);
  auto c = client(app_context(app));
  if (!c) return shell::Err{c.error()};
  auto req = c.value().request("GET", parsed.value().href());
  return forward(app, account, req, token, kGetCutOff);
}

shell::Result<shell::Answer> corvane_send(shell::App& app, Account& account, const shell::Request& request) {
  auto address_text = decoded_header(request, "x-corvane-url");
  if (!address_text) return shell::Err{kNotCorvane};
  auto parsed = url::parse(*address_text);
  // Writes go only to maker-API addresses; preview addresses, which corvane_get does read, are
  // refused here.
  if (!parsed || allowed(app_context(app), parsed.value()) != AddressClass::MakerApi) return shell::Err{kNotCorvane};

  auto method = decoded_header(request, "x-corvane-method");
  if (!method || (*method != "POST" && *method != "DELETE")) return shell::Err{kOnlyPostDelete};

  std::span<const uint8_t> body;
  // A raw byte payload is the expected body, a JSON null counts as no body, and any other JSON is
  // refused.
  if (const auto* bytes = std::get_if<shell::Body>(&request.payload)) {
    if (bytes->size() > kMaxRequest) return shell::Err{kTooLarge};
    body = {bytes->data(), bytes->size()};
  } else if (const auto* json = std::get_if<nlohmann::json>(&request.payload); json && !json->is_null()) {
    return shell::Err{kExpectedBytes};
  }

  auto token = session_token(account);
  auto c = client(app_context(app));
  if (!c) return shell::Err{c.error()};
  auto req = c.value().request(*method, parsed.value().href());
  req.timeout = std::chrono::seconds(1200);

  // An absent or empty content-type header sends no Content-Type; a non-empty one must pass
  // content_type.
  if (auto type = decoded_header(request, "x-corvane-content-type"); type && !type->empty()) {
    auto value = content_type(*type);
    if (!value) return shell::Err{kBadContentType};
    req.headers.emplace_back("Content-Type", *value);
  }
  // An empty body leaves has_body false, so no body goes out.
  if (!body.empty()) {
    req.body_ref = body;  // up to 110 MiB: sent from the call's own bytes, where they arrived
    req.has_body = true;
  }
  return forward(app, account, req, token, kSendCutOff);
}

}  // namespace tolven_studio_lib::account
