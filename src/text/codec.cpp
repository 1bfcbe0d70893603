/*
 * Byte-level text helpers: hex output, percent decoding in a lenient and a strict form, UTF-8
 * validation and lossy repair, ASCII case folding, and checks for header-safe and control-free
 * text. The UTF-8 functions share utf8_sequence, which gives either the length of one well-formed
 * sequence or where it broke off. valid_utf8 stops at the first break, and utf8_lossy emits one
 * replacement per break and resumes at the byte where it broke.
 */
#include "text/codec.h"

namespace text {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// "%XX" at `i` as a byte value, or -1 when `i` does not start one.
int percent_byte_at(std::string_view s, size_t i) {
  // Two hex digits must follow, so a '%' in the last two bytes never starts an escape.
  if (s[i] != '%' || i + 2 >= s.size()) return -1;
  int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// What a lead byte above 0x7F asks of the bytes after it: how many, and the range of the
// first (later ones are 0x80..0xBF). None for a byte that cannot lead.
struct Lead {
  int continuations;
  unsigned char lower;
  unsigned char upper;
};

std::optional<Lead> lead(unsigned char b) {
  // 0xC0 and 0xC1 could lead only overlong two-byte forms, so two-byte leads start at 0xC2.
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
  // Only the first continuation uses the lead's range, then the bounds reset to 0x80..0xBF: E0 9F
  // 80 fails at 9F, since E0 asks for 0xA0..0xBF.
  for (int k = 0; k < expected->continuations; ++k, ++j) {
    if (j >= s.size() || static_cast<unsigned char>(s[j]) < lower || static_cast<unsigned char>(s[j]) > upper) {
      // `stop` is the offending byte itself, not past it: for E2 82 41 a lossy decoder writes one
      // replacement, then restarts at 41 and keeps 'A'.
      stop = j;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return j - i;
}

}  // namespace

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(std::string& out, unsigned char byte, HexCase letters) {
  const char* digits = letters == HexCase::Upper ? kUpperDigits : kLowerDigits;
  // High nibble first: 0xAB gives "ab" or "AB".
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

std::string hex(std::string_view bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) append_hex(out, static_cast<unsigned char>(c), letters);
  return out;
}

void append_percent_byte(std::string& out, unsigned char byte) {
  out += '%';
  append_hex(out, byte, HexCase::Upper);
}

std::string percent_decode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    // A '%' that starts no valid escape is kept as it stands, so "%4G" stays "%4G";
    // percent_decode_exact returns nullopt for the same input.
    int byte = percent_byte_at(encoded, i);
    if (byte < 0) {
      out += encoded[i];
      continue;
    }
    out += static_cast<char>(byte);
    // Skips the two hex digits; the loop's ++i then passes the '%'.
    i += 2;
  }
  return out;
}

std::optional<std::string> percent_decode_exact(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    int byte = percent_byte_at(encoded, i);
    if (byte < 0) return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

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
      // One replacement stands for the whole broken part, however many bytes it had.
      out += kReplacement;
      i = stop;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

bool header_value_text(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

bool free_of_controls(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // In well-formed UTF-8 the C1 controls U+0080..U+009F are 0xC2 followed by 0x80..0x9F, so they
    // are refused here along with C0 controls and DEL.
    if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) return false;
  }
  return true;
}

}  // namespace text
