#pragma once
// The account's page commands, as the dispatcher calls them.
#include <optional>
#include <string>

#include "account/account.h"
#include "shell/command.h"
#include "shell/result.h"

namespace tolven_studio_lib::account {

// Reads a maker-API or shop-preview address; the answer body as raw bytes.
shell::Result<shell::Answer> corvane_get(shell::App& app, Account& account, const std::string& url);
// POST or DELETE of the raw body to the maker's API (x-corvane-url, x-corvane-method,
// x-corvane-content-type headers); the answer body as raw bytes.
shell::Result<shell::Answer> corvane_send(shell::App& app, Account& account, const shell::Request& request);
// {"signedIn":…,"email":…}; checks a restored session with the service once per run.
shell::Result<shell::Answer> account_status(shell::App& app, Account& account);
// Ends the session here at once, then tells the service; answers null.
shell::Result<shell::Answer> account_sign_out(shell::App& app, Account& account);
// Opens the maker's login page in the browser; `mode` "register" asks for a new account.
shell::Status account_sign_in(shell::App& app, Account& account, std::optional<std::string> mode);

}  // namespace tolven_studio_lib::account
