#pragma once
// The small byte codecs every module shares: hex, percent-decoding, UTF-8, ASCII case.
// Locale-free on purpose: protocol text is ASCII whatever the user's language.
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Value of one hex digit (either case), or -1.
int hex_value(char c);

enum class HexCase { Lower, Upper };

// Two hex digits per byte, most significant first.
void append_hex(std::string& out, unsigned char byte, HexCase letters = HexCase::Lower);
std::string hex(std::string_view bytes, HexCase letters = HexCase::Lower);

// "%XX" with upper-case digits, as percent-encoding writes a byte.
void append_percent_byte(std::string& out, unsigned char byte);

// "%" and two hex digits become that byte; everything else, a lone "%" and "+" included,
// stays as it is.
std::string percent_decode(std::string_view encoded);

// As percent_decode, but a "%" without two hex digits after it makes the whole text invalid.
std::optional<std::string> percent_decode_exact(std::string_view encoded);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool valid_utf8(std::string_view bytes);

// UTF-8 decode as the Encoding Standard does it: every maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

char lower_ascii(char c);
std::string lower_ascii(std::string_view s);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Printable ASCII and tab: what an HTTP header value may hold as text.
bool header_value_text(std::string_view value);

// No C0 control, DEL or C1 control (U+0080 to U+009F, as UTF-8).
bool free_of_controls(std::string_view utf8);

}  // namespace text
