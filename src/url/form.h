#pragma once
// application/x-www-form-urlencoded: the query of sign-in links and the bodies the account sends.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&" (empty pieces skipped), name and value at the first "=" (no "=": empty value),
// reads "+" as a space, percent-decodes and turns invalid UTF-8 into U+FFFD. Never fails.
FormPairs form_parse(std::string_view input);

// One name or value: ASCII letters, digits and "*-._" stay, space becomes "+", every other
// byte becomes "%" and two upper-case hex digits.
std::string form_encode(std::string_view text);

// "name=value" pairs joined by "&", each side encoded as by form_encode.
std::string form_serialise(const FormPairs& pairs);

// The value of the first pair whose decoded name is exactly `name`.
const std::string* form_get(const FormPairs& pairs, std::string_view name);

}  // namespace url
