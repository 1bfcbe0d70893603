#pragma once
// Browser sign-in with PKCE (S256) and the deep-link callback that finishes it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "shell/result.h"

namespace tolven_studio_lib::account {

// The notices of a refused sign-in link or a failed exchange.
inline constexpr const char* kLinkIncomplete = "This sign-in link is incomplete. Sign in again from TOLVEN Studio.";
inline constexpr const char* kLinkNotValid = "This sign-in link is not valid. Sign in again from TOLVEN Studio.";
inline constexpr const char* kExpired =
    "This sign-in was started somewhere else or expired. Sign in again from TOLVEN Studio.";
inline constexpr const char* kUnreachable =
    "Could not reach Corvane to finish signing in. Check your connection and sign in again.";
inline constexpr const char* kNotAccepted = "Corvane did not accept this sign-in. Sign in again.";

// n secure random bytes as unpadded base64url, or the source's failure text.
shell::Result<std::string> random(size_t n);
// Unpadded base64url of the SHA-256 of the verifier's text (RFC 7636, S256).
std::string challenge(std::string_view verifier);
// The maker's login page with desktop_state, desktop_challenge, desktop_app and, when
// registering, mode=register.
std::string login_address(const AppContext& ctx, const std::string& state, const std::string& challenge,
                          bool register_account);
// 16 to 256 of A–Z a–z 0–9 - _.
bool token(std::string_view text);

// What a tolven link says to the sign-in: not for it (another host), a notice, or a code and state.
struct SignInLink {
  enum class Kind { Other, Incomplete, NotValid, Complete } kind = Kind::Other;
  std::string code, state;  // set when Complete
};
SignInLink sign_in_link(const url::Url& link);
// Trades the one-time code for a session; ends in set_session or in one notice.
void exchange(shell::App& app, const std::string& code, const std::string& verifier, const std::string& state);

}  // namespace tolven_studio_lib::account
