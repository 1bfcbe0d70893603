/*
 * Percent-encodes bytes against the nested URL Standard encode sets and decodes percent-escapes
 * into UTF-8 text. in_encode_set builds each set from a smaller one, and the encoders and the form
 * codec call it once per byte.
 */
#include "url/percent.h"

namespace url {

bool in_encode_set(unsigned char b, EncodeSet set) {
  // Controls, DEL and every byte of a multi-byte UTF-8 sequence are in every set, so each case
  // below only adds printable ASCII.
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(b, EncodeSet::Query) || b == '\'';
    case EncodeSet::Path:
      return in_encode_set(b, EncodeSet::Query) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(b, EncodeSet::Path) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
    case EncodeSet::Component:
      return in_encode_set(b, EncodeSet::Userinfo) || (b >= '$' && b <= '&') || b == '+' || b == ',';
    case EncodeSet::Form:
      return in_encode_set(b, EncodeSet::Component) || b == '!' || (b >= '\'' && b <= ')') || b == '~';
  }
  return true;
}

void percent_encode_into(std::string& out, std::string_view input, EncodeSet set, bool space_as_plus) {
  for (char c : input) {
    auto b = static_cast<unsigned char>(c);
    // The plus check comes first, so with space_as_plus a space is never written as "%20", even in
    // sets that hold it.
    if (space_as_plus && b == ' ') {
      out += '+';
    } else if (in_encode_set(b, set)) {
      text::append_percent_byte(out, b);
    } else {
      out += c;
    }
  }
}

std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(input.size());
  percent_encode_into(out, input, set, space_as_plus);
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view encoded) {
  std::string bytes = text::percent_decode(encoded);
  // Bytes are decoded before the UTF-8 check, so a single "%FF" makes the whole result nullopt.
  if (!text::valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::string percent_decode_lossy(std::string_view encoded) {
  return text::utf8_lossy(text::percent_decode(encoded));
}

}  // namespace url
