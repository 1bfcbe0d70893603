#pragma once
// Percent-encoding sets, and the decodings the URL parser and the form codec use; the byte
// codecs beneath them (hex, plain percent-decoding, UTF-8) are text/codec.h's.
#include <optional>
#include <string>
#include <string_view>

#include "text/codec.h"

namespace url {

// The URL Standard's percent-encode sets. Each includes every byte above 0x7E, so encoding
// the bytes of UTF-8 text one by one equals encoding its code points.
enum class EncodeSet {
  C0Control,     // C0 controls
  Fragment,      // + space " < > `
  Query,         // C0 + space " # < >
  SpecialQuery,  // Query + '
  Path,          // Query + ? ^ ` { }
  Userinfo,      // Path + / : ; = @ [ \ ] |
  Component,     // Userinfo + $ % & + ,
  Form,          // Component + ! ' ( ) ~  (application/x-www-form-urlencoded)
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends the bytes of `text` to `out`, each byte of `set` as "%XX" (upper-case hex).
// With `space_as_plus`, a space becomes "+" instead (form serialising).
void percent_encode_into(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus = false);
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus = false);

// Decodes as text::percent_decode and requires the bytes to be valid UTF-8; nullopt otherwise.
std::optional<std::string> percent_decode_strict(std::string_view text);

// Decodes as above and reads the bytes as UTF-8, each invalid sequence becoming U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace url
