#pragma once
// The account's JSON records, read strictly: exact member names, other members skipped, a
// duplicated or missing required member, a wrong type (null for a required text included) or
// anything but white space after the value make the record unreadable. So does a token that
// is not a bearer token of RFC 6750 (b64token) or an e-mail holding a control character: both
// would otherwise reach request headers or the user as they came.
#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"

namespace tolven_studio_lib::account {

// RFC 6750's b64token: what a stored or received token must be.
bool bearer_token(std::string_view token);

// The answer of the token exchange; every member optional (missing or null: absent).
struct Exchanged {
  std::optional<std::string> token;
  std::optional<User> user;
  std::optional<std::string> error;
  std::optional<std::string> message;
};

std::optional<Session> read_session(std::string_view text);
std::optional<User> read_user(std::string_view text);
std::optional<Exchanged> read_exchanged(std::string_view text);

// {"token":…,"email":…}: compact, token first, no line break.
std::string write_session(const Session& session);

}  // namespace tolven_studio_lib::account
