/*
 * Parses and serialises application/x-www-form-urlencoded text as an ordered list of name and
 * value pairs, which may repeat. Parsing splits the input, swaps '+' for a space and then
 * percent-decodes lossily. Serialising percent-encodes each side with the Form set and writes a
 * space as '+', and form_get finds the first pair with a given name.
 */
#include "url/form.h"

#include <algorithm>

#include "url/percent.h"

namespace url {
namespace {

// The '+' swap comes before percent-decoding, so "%2B" still ends as a literal '+' rather than a
// space.
std::string decode_part(std::string_view part) {
  std::string text(part);
  std::replace(text.begin(), text.end(), '+', ' ');
  return percent_decode_lossy(text);
}

}  // namespace

FormPairs form_parse(std::string_view input) {
  FormPairs pairs;
  while (true) {
    size_t amp = input.find('&');
    std::string_view piece = input.substr(0, amp);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(decode_part(name), decode_part(value));
    }
    if (amp == std::string_view::npos) break;
    input.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string form_encode(std::string_view text) { return percent_encode(text, EncodeSet::Form, true); }

std::string form_serialise(const FormPairs& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    percent_encode_into(out, name, EncodeSet::Form, true);
    out += '=';
    percent_encode_into(out, value, EncodeSet::Form, true);
  }
  return out;
}

const std::string* form_get(const FormPairs& pairs, std::string_view name) {
  for (const auto& pair : pairs) {
    if (pair.first == name) return &pair.second;
  }
  return nullptr;
}

}  // namespace url
