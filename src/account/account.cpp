/*
 * Keeps the maker account's session in two places, a file in the configuration directory and the
 * Account's guarded slot, and builds the settings for requests to the maker's site. restore reads
 * the file into the slot once at start-up. replace_session changes the file and then the slot
 * under the change_ mutex, optionally only while the slot still holds an expected token. After
 * releasing that mutex it raises the tolven-account event in the main window. client joins the
 * built-in and extra root certificates and refuses when neither holds a certificate.
 */
#include "account/account.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "account/record.h"
#include "shell/file_write.h"

namespace tolven_studio_lib::account {
namespace {

// Run in the main window after each change made with event set to true.
constexpr const char* kEventScript = "window.dispatchEvent(new Event('tolven-account'))";

}  // namespace

std::optional<std::filesystem::path> session_file(shell::App& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / "session.json";
}

void save(shell::App& app, const std::optional<Session>& session) {
  auto path = session_file(app);
  if (!path) return;
  std::error_code ec;
  if (!session) {
    std::filesystem::remove(*path, ec);
    return;
  }
  // Any error lands in ec and is dropped; the write below is still attempted.
  std::filesystem::create_directories(path->parent_path(), ec);
  // Never readable by others, also when the old file was; a failed write keeps the old one.
  shell::replace_file(*path, write_session(*session), 0600);
}

void restore(shell::App& app) {
  auto path = session_file(app);
  if (!path) return;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a hard read error stops here; reaching the end of the file is the normal way out of the
  // read above.
  if (in.bad()) return;
  auto session = read_session(text);
  if (!session) return;
  app.state<Account>().session.replace(std::move(session));
}

bool replace_session(shell::App& app, Account& account, std::optional<Session> next,
                     const std::string* expect_token, bool event) {
  {
    std::lock_guard change(account.change_);
    if (expect_token) {
      auto current = account.session.copy();
      // An empty slot, a poisoned slot (copy gives nullopt) or one holding another token means the
      // session has changed since the request, so neither the file nor the slot is touched.
      if (!current || !*current || (*current)->token != *expect_token) return false;
    }
    // Both steps stay inside the lock, so two concurrent changes cannot leave the file holding one
    // session and the slot another.
    save(app, next);
    account.session.replace(std::move(next));  // a poisoned slot stays as it was
  }
  // Raised only after the lock is released, and only when the main window exists.
  if (event && app.host().has_window(shell::kMainWindow)) app.host().eval_js(shell::kMainWindow, kEventScript);
  return true;
}

void set_session(shell::App& app, const std::optional<Session>& session) {
  replace_session(app, app.state<Account>(), session, nullptr, true);
}

shell::http::Request Client::request(std::string method, std::string url) const {
  shell::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.user_agent = user_agent;
  r.timeout = timeout;
  r.ca_pem = roots_pem;
  r.max_body = max_answer;
  return r;
}

std::optional<std::string_view> whole_body(const shell::http::Outcome& outcome) {
  if (outcome.error || outcome.response.too_large) return std::nullopt;
  const auto& body = outcome.response.body;
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

shell::Result<Client> client(const shell::Context& ctx) {
  Client c;
  c.roots_pem.reserve(ctx.builtin_roots_pem.size() + ctx.extra_roots_pem.size() + 1);
  c.roots_pem.append(ctx.builtin_roots_pem);
  // Keeps the extra bundle from running onto the last line of the built-in one, e.g. "-----END
  // CERTIFICATE----------BEGIN CERTIFICATE-----".
  if (!c.roots_pem.empty() && c.roots_pem.back() != '\n') c.roots_pem.push_back('\n');
  c.roots_pem.append(ctx.extra_roots_pem);
  // Without roots of its own the HTTP client would fall back on the system's store.
  if (c.roots_pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return shell::Err{"No trusted root certificates are built into the program."};
  c.user_agent = "TOLVEN-Studio/" + ctx.version_text;
  // The same 120 s as the field's default; corvane_send raises it to 1200 s for its own request.
  c.timeout = std::chrono::seconds(120);
  return c;
}

}  // namespace tolven_studio_lib::account
