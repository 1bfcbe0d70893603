// The display-free part of the sign-in callback: which link finishes a sign-in.
#include "account/signin.h"
#include "url/form.h"
#include "url/url.h"

namespace tolven_studio_lib::account {
namespace {

bool token_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// A token is 16 to 256 characters, each a letter, a digit, '-' or '_'; a 15-character code, or one
// holding '.', is refused.
bool token(std::string_view text) {
  if (text.size() < 16 || text.size() > 256) return false;
  for (unsigned char c : text)
    if (!token_char(c)) return false;
  return true;
}

SignInLink sign_in_link(const url::Url& link) {
  using Kind = SignInLink::Kind;
  // Only a link whose host is "auth" is a sign-in link; any other link gives a default SignInLink.
  if (link.host_kind() == url::HostKind::None || link.host() != "auth") return {};
  url::FormPairs pairs = url::form_parse(link.query().value_or(""));
  const std::string* code = url::form_get(pairs, "code");
  const std::string* state = url::form_get(pairs, "state");
  // A missing code or state gives Incomplete and a malformed one gives NotValid. Only a Complete
  // link carries the code and the state.
  if (!code || !state) return {Kind::Incomplete, {}, {}};
  if (!token(*code) || !token(*state)) return {Kind::NotValid, {}, {}};
  return {Kind::Complete, *code, *state};
}

}  // namespace tolven_studio_lib::account
