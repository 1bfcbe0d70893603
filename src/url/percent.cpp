#include "url/percent.h"

namespace url {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) {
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

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (space_as_plus && b == ' ') {
      out += '+';
    } else if (in_encode_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
}

std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  percent_encode_into(out, text, set, space_as_plus);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string bytes = percent_decode(text);
  if (!valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::string percent_decode_lossy(std::string_view text) { return utf8_lossy(percent_decode(text)); }

namespace {

// What a lead byte above 0x7F asks of the bytes after it: how many, and the range of the
// first (later ones are 0x80..0xBF). None for a byte that cannot lead.
struct Lead {
  int continuations;
  unsigned char lower;
  unsigned char upper;
};

std::optional<Lead> lead(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return Lead{1, 0x80, 0xBF};
  // Overlongs, surrogates and code points past U+10FFFF are ruled out by the first range.
  if (b == 0xE0) return Lead{2, 0xA0, 0xBF};
  if (b == 0xED) return Lead{2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return Lead{2, 0x80, 0xBF};
  if (b == 0xF0) return Lead{3, 0x90, 0xBF};
  if (b == 0xF4) return Lead{3, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return Lead{3, 0x80, 0xBF};
  return std::nullopt;
}

// Length of the well-formed UTF-8 sequence starting at `i`, or 0 with `stop` at the first byte
// that cannot continue it (the Encoding Standard's decoder steps).
size_t utf8_sequence(std::string_view s, size_t i, size_t& stop) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  auto expected = lead(b);
  if (!expected) {
    stop = i + 1;
    return 0;
  }
  unsigned char lower = expected->lower, upper = expected->upper;
  size_t j = i + 1;
  for (int k = 0; k < expected->continuations; ++k, ++j) {
    if (j >= s.size() || static_cast<unsigned char>(s[j]) < lower || static_cast<unsigned char>(s[j]) > upper) {
      stop = j;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return j - i;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t stop = 0;
    size_t n = utf8_sequence(bytes, i, stop);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t stop = 0;
    size_t n = utf8_sequence(bytes, i, stop);
    if (n == 0) {
      out += kReplacement;
      i = stop;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace url
