/*
 * Starts a browser sign-in and finishes it from the deep link that comes back. account_sign_in
 * makes a random state and verifier, stores them with the start time as the one Pending record,
 * and opens the login page carrying the verifier's SHA-256 challenge. When a tolven link arrives,
 * handle drops a repeat of the same link within three seconds, reads it, checks its state and age
 * against Pending, and passes code, verifier and state to exchange through shell::spawn. exchange
 * posts them to the exchange endpoint and ends in set_session or in one notice.
 */
#include "account/signin.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "account/commands.h"
#include "account/record.h"
#include "files/external.h"
#include "shell/pool.h"
#include "url/form.h"
#include "url/url.h"

namespace tolven_studio_lib::account {
namespace {

constexpr auto kRepeatWindow = std::chrono::seconds(3);
constexpr auto kPendingLife = std::chrono::seconds(1200);

std::string base64url(const unsigned char* data, size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the
  // string is cut back to the text before it.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

}  // namespace

// The text is longer than n: unpadded base64url gives ceil(4n/3) characters, so random(32) is 43
// characters and random(48) is 64.
shell::Result<std::string> random(size_t n) {
  if (sodium_init() < 0) return shell::Err{"The system's random source could not be started."};
  std::string buf(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(buf.data());
  for (size_t done = 0; done < n;) {
    size_t piece = std::min<size_t>(256, n - done);
    randombytes_buf(p + done, piece);  // libsodium aborts rather than return weak bytes
    done += piece;
  }
  return base64url(p, n);
}

// The digest is taken over the verifier's base64url text, not over its random bytes; 32 digest
// bytes give a 43-character challenge.
std::string challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

std::string login_address(const AppContext& ctx, const std::string& state, const std::string& challenge,
                          bool register_account) {
  url::FormPairs pairs{{"desktop_state", state}, {"desktop_challenge", challenge}, {"desktop_app", "tolven"}};
  if (register_account) pairs.emplace_back("mode", "register");
  return ctx.site_origin + "/login/?" + url::form_serialise(pairs);
}

shell::Status account_sign_in(shell::App& app, Account& account, std::optional<std::string> mode) {
  auto state = random(32);
  if (!state) return shell::Err{state.error()};
  auto verifier = random(48);
  if (!verifier) return shell::Err{verifier.error()};
  bool register_account = mode && *mode == "register";
  std::string address = login_address(app_context(app), state.value(), challenge(verifier.value()), register_account);
  Pending pending{state.value(), verifier.value(), account.now()};
  // Replacing the record means only the latest sign-in can finish: a link from an earlier start
  // carries an old state and gets kExpired.
  if (!account.pending.replace(std::move(pending))) return shell::Err{kPoisoned};
  return files::open(app, address);
}

void handle(shell::App& app, const std::string& link) {
  auto parsed = url::parse(link);
  if (parsed) handle(app, parsed.value());
}

void handle(shell::App& app, const url::Url& link) {
  if (link.scheme() != "tolven") return;
  Account& account = app.state<Account>();
  const std::string& text = link.href();
  auto now = account.now();
  // A poisoned record neither blocks nor filters links.
  bool repeat = account.last_link
                    .with([&](std::optional<LastLink>& last) {
                      // The window runs from the last handled delivery, because a repeat returns
                      // without updating last: the same link at 0 s, 2 s and 4 s is handled at 0
                      // s, dropped at 2 s and handled again at 4 s.
                      if (last && last->text == text &&
                          std::chrono::duration_cast<std::chrono::seconds>(now - last->at) < kRepeatWindow)
                        return true;
                      last = LastLink{text, now};
                      return false;
                    })
                    .value_or(false);
  if (repeat) return;

  // The window is brought forward before the link is read, so even a link for another host focuses
  // it.
  shell::focus_main_window(app);
  SignInLink read = sign_in_link(link);
  if (read.kind == SignInLink::Kind::Other) return;
  if (read.kind == SignInLink::Kind::Incomplete) return shell::notice(app, kLinkIncomplete);
  if (read.kind == SignInLink::Kind::NotValid) return shell::notice(app, kLinkNotValid);

  auto verifier = account.pending.with([&](std::optional<Pending>& p) -> std::optional<std::string> {
    if (!p || p->state != read.state) return std::nullopt;
    // Whole seconds after truncation: at 1199.9 s the pending sign-in is still taken, from 1200 s
    // it is not.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - p->started) >= kPendingLife) return std::nullopt;
    return p->verifier;
  });
  // The outer optional is empty when the pending record is poisoned, the inner one when no sign-in
  // matches or it has expired; both end in kExpired.
  if (!verifier || !*verifier) return shell::notice(app, kExpired);

  // Code, verifier and state are copied into the task so it holds nothing from read or from the
  // lock; only app is shared by reference.
  shell::spawn([&app, code = read.code, v = **verifier, state = read.state] { exchange(app, code, v, state); });
}

void exchange(shell::App& app, const std::string& code, const std::string& verifier, const std::string& state) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["os"] = app_context(app).platform_word;
  body["state"] = state;
  body["verifier"] = verifier;

  std::optional<Exchanged> answer;
  if (auto c = client(app_context(app))) {
    auto req = c.value().request("POST", app_context(app).site_origin + "/api/platform/auth/desktop/exchange");
    req.headers.emplace_back("Content-Type", "application/json");
    std::string text = body.dump();
    req.body.assign(text.begin(), text.end());
    req.has_body = true;
    // Whatever the status, only a whole answer within the limit is judged.
    shell::http::Outcome out = shell::http::perform_detailed(req);
    if (auto whole = whole_body(out)) answer = read_exchanged(*whole);
  }
  if (!answer) return shell::notice(app, kUnreachable);
  // A token alone is not enough; an answer without a user falls through to its error or message
  // text.
  if (answer->token && answer->user) {
    // Marks the new session as already checked so that account_status does not query /auth/me for
    // it again.
    app.state<Account>().checked.exchange(true);
    set_session(app, Session{*answer->token, answer->user->email});
    return;
  }
  if (answer->error) return shell::notice(app, *answer->error);
  if (answer->message) return shell::notice(app, *answer->message);
  shell::notice(app, kNotAccepted);
}

}  // namespace tolven_studio_lib::account
