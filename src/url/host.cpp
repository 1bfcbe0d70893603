/*
 * Turns the host part of a URL into its serialised form or an error kind. Text in brackets goes to
 * the IPv6 parser and is re-serialised with the longest zero run compressed. Hosts of non-special
 * URLs are only checked for forbidden bytes and C0-encoded. All others are percent-decoded, mapped
 * to ASCII by ICU's UTS #46 processing, checked for forbidden bytes and, when the last label looks
 * numeric, parsed as IPv4. One ICU handle serves every conversion, and labels too long for ICU are
 * Punycode-encoded here after ICU has mapped them.
 */
#include "url/host.h"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "url/percent.h"
#include "url/punycode.h"

namespace url {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return text::hex_value(c) >= 0; }

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// After percent-decoding, a '%' left in a domain is refused too: "a%2541" decodes to "a%41" and
// fails here.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Always returns at least one part, and a trailing dot gives a last empty part: "a.b." splits into
// "a", "b" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Strips a "0x" or "0" prefix and gives the radix it stands for.
int take_radix(std::string_view& s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    return 16;
  }
  // A lone "0" stays decimal; only a zero followed by more digits means octal, so "010" reads as
  // 8.
  if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    return 8;
  }
  return 10;
}

std::optional<int> digit_value(char c, int radix) {
  if (radix == 16) return is_hex(c) ? std::optional<int>(text::hex_value(c)) : std::nullopt;
  return c >= '0' && c < '0' + radix ? std::optional<int>(c - '0') : std::nullopt;
}

// The IPv4 number parser. Values beyond 2^40 saturate: anything that large fails anyway.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  // An empty part is not a number, so "1..2" fails; "0x" passes this check and reads as 0, because
  // no digits are left after take_radix.
  if (s.empty()) return std::nullopt;
  const int radix = take_radix(s);
  constexpr uint64_t kCap = uint64_t(1) << 40;
  uint64_t value = 0;
  for (char c : s) {
    auto digit = digit_value(c, radix);
    if (!digit) return std::nullopt;
    value = std::min(value * radix + *digit, kCap);
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All-decimal labels count even when too large to be an address, so such a host fails as IPv4
  // rather than passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  uint64_t limit = uint64_t(1) << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

std::string serialise_ipv4(uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

using Ipv6 = std::array<uint16_t, 8>;

// The Standard's IPv6 parser over the text between the brackets.
class Ipv6Parser {
 public:
  explicit Ipv6Parser(std::string_view in) : in_(in) {}

  std::optional<Ipv6> run() {
    // A leading colon is accepted only as part of "::", so ":1" fails.
    if (at(p_) == ':' && !start_compressed()) return std::nullopt;
    while (at(p_) != kEnd) {
      if (piece_ == 8) return std::nullopt;
      // read_piece has already consumed the colon after each piece, so a colon seen here is the
      // second of "::". The compression takes one piece of its own, so "1:2:3:4:5:6:7::8" runs out
      // of pieces and fails.
      if (at(p_) == ':') {
        if (compress_ != -1) return std::nullopt;
        ++p_;
        compress_ = ++piece_;
        continue;
      }
      Step step = read_piece();
      if (step == Step::Invalid) return std::nullopt;
      if (step == Step::Ipv4Done) break;
    }
    return finish();
  }

 private:
  static constexpr int kEnd = -1;
  enum class Step { Next, Ipv4Done, Invalid };

  int at(size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEnd; }
  bool digit_at(size_t i) const { return at(i) != kEnd && is_digit(in_[i]); }

  bool start_compressed() {
    if (at(p_ + 1) != ':') return false;
    p_ += 2;
    compress_ = ++piece_;
    return true;
  }

  // Up to four hex digits, then ":" or the end; a "." turns them into the start of an IPv4 tail.
  Step read_piece() {
    unsigned value = 0;
    size_t length = 0;
    // Stops after four digits, so in "12345" the fifth digit is neither ':' nor the end and fails
    // below.
    while (length < 4 && at(p_) != kEnd && is_hex(in_[p_])) {
      value = value * 16 + text::hex_value(in_[p_]);
      ++p_;
      ++length;
    }
    if (at(p_) == '.') {
      if (length == 0) return Step::Invalid;
      p_ -= length;
      return read_ipv4_tail() ? Step::Ipv4Done : Step::Invalid;
    }
    if (at(p_) == ':') {
      ++p_;
      // A piece followed by one colon at the very end, as in "1:", fails; "1::" passes because the
      // next colon starts a compression.
      if (at(p_) == kEnd) return Step::Invalid;
    } else if (at(p_) != kEnd) {
      return Step::Invalid;
    }
    address_[piece_++] = static_cast<uint16_t>(value);
    return Step::Next;
  }

  // Four dotted decimal parts filling the last two pieces.
  bool read_ipv4_tail() {
    if (piece_ > 6) return false;
    int seen = 0;
    while (at(p_) != kEnd) {
      if (seen > 0) {
        if (at(p_) != '.' || seen >= 4) return false;
        ++p_;
      }
      auto part = read_ipv4_part();
      if (!part) return false;
      address_[piece_] = static_cast<uint16_t>(address_[piece_] * 0x100 + *part);
      ++seen;
      if (seen == 2 || seen == 4) ++piece_;
    }
    return seen == 4;
  }

  // A decimal number up to 255 without a leading zero.
  std::optional<int> read_ipv4_part() {
    if (!digit_at(p_)) return std::nullopt;
    int value = -1;
    for (; digit_at(p_); ++p_) {
      int number = in_[p_] - '0';
      // A digit after a leading zero fails, so "0" is accepted but "01" is not.
      if (value == 0) return std::nullopt;
      value = value == -1 ? number : value * 10 + number;
      if (value > 255) return std::nullopt;
    }
    return value;
  }

  // The pieces after "::" move to the end; the ones between stay zero.
  std::optional<Ipv6> finish() {
    // Without "::", all eight pieces must have been read.
    if (compress_ == -1) return piece_ == 8 ? std::optional<Ipv6>(address_) : std::nullopt;
    int swaps = piece_ - compress_;
    // Moves the pieces read after the compression point to the end, last first. For "1::2",
    // compress_ is 2, and the 2 in slot 2 swaps with slot 7, leaving 1:0:0:0:0:0:0:2.
    for (int piece = 7; piece != 0 && swaps > 0; --piece, --swaps) {
      std::swap(address_[piece], address_[compress_ + swaps - 1]);
    }
    return address_;
  }

  std::string_view in_;
  size_t p_ = 0;
  Ipv6 address_{};
  int piece_ = 0;
  int compress_ = -1;
};

std::optional<Ipv6> parse_ipv6(std::string_view in) { return Ipv6Parser(in).run(); }

// The first longest run of two or more zero pieces, as {start, length}; start -1 when none.
std::pair<int, int> longest_zero_run(const Ipv6& a) {
  // best starts at 1, so a single zero piece is never compressed, and only a strictly longer run
  // replaces the current one: for 1:0:0:2:0:0:3:4 the result is {1, 2}.
  int start = -1, best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      start = i;
    }
    i = j == i ? i + 1 : j;
  }
  return {start, best};
}

void append_hex(std::string& out, uint16_t piece) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    int d = (piece >> shift) & 0xF;
    // Leading zero digits are dropped, and the last digit is always written, so a zero piece
    // prints as "0".
    if (d || started || shift == 0) {
      out += kHex[d];
      started = true;
    }
  }
}

std::string serialise_ipv6(const Ipv6& a) {
  const auto [compress, length] = longest_zero_run(a);
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // At the start, "::" is needed; elsewhere the previous piece has already added one colon.
      // For 1:0:0:0:0:0:0:0, i jumps to 7 and the result is "[1::]".
      out += i == 0 ? "::" : ":";
      i += length - 1;
      continue;
    }
    append_hex(out, a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

const UIDNA* uts46() {
  // Created once on first use and shared by every call; a failure leaves it null, and
  // domain_to_ascii then refuses every non-ASCII domain.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // UseSTD3ASCIIRules off (no UIDNA_USE_STD3_RULES); hyphen and DNS length errors are
    // masked out below since CheckHyphens and VerifyDnsLength are off.
    const UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

constexpr uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using IdnaConversion = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

struct IdnaOutput {
  std::string text;
  UErrorCode status = U_ZERO_ERROR;
  uint32_t errors = 0;
};

// One ICU conversion of a whole domain, retried once with the size ICU asks for.
IdnaOutput convert(IdnaConversion conversion, std::string_view domain) {
  IdnaOutput out;
  // A first guess at the UTF-8 output size; when it is too small, ICU reports the length it needs,
  // and the second attempt uses exactly that plus one.
  out.text.assign(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = conversion(uts46(), domain.data(), static_cast<int32_t>(domain.size()), out.text.data(),
                                static_cast<int32_t>(out.text.size()), &info, &out.status);
    out.errors = info.errors;
    if (out.status == U_BUFFER_OVERFLOW_ERROR) {
      out.text.assign(static_cast<size_t>(length) + 1, '\0');
      continue;
    }
    out.text.resize(U_SUCCESS(out.status) ? static_cast<size_t>(length) : 0);
    break;
  }
  return out;
}

std::optional<std::string> accepted(IdnaOutput output) {
  if (U_FAILURE(output.status) || (output.errors & ~kIgnoredIdnaErrors)) return std::nullopt;
  return std::move(output.text);
}

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  for (int32_t i = 0, size = static_cast<int32_t>(utf8.size()); i < size;) {
    UChar32 c;
    U8_NEXT(utf8.data(), i, size, c);
    out += static_cast<char32_t>(c);
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The last step of ToASCII on ICU's processed labels: each one outside ASCII to Punycode.
std::optional<std::string> encode_labels(std::string_view unicode) {
  std::string out;
  for (std::string_view label : split_dots(unicode)) {
    if (label.data() != unicode.data()) out += '.';  // before every label but the first
    if (is_ascii(label)) {
      out += label;
      continue;
    }
    auto encoded = punycode_encode(code_points(label));
    if (!encoded) return std::nullopt;
    out += "xn--" + *encoded;
  }
  return out;
}

// ICU refuses to Punycode-encode labels past 1,000 code units, a limit the Standard does not
// have: ICU still maps and validates the domain, and the encoding is done here.
std::optional<std::string> to_ascii_past_icu_cap(std::string_view domain) {
  auto unicode = accepted(convert(uidna_nameToUnicodeUTF8, domain));
  if (!unicode) return std::nullopt;
  return encode_labels(*unicode);
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain)) {
    // ASCII fast path: lower-casing is all UTS #46 would do here for the web's purposes, and
    // it keeps "xn--" labels as written, as the web view's own parser does.
    return text::lower_ascii(domain);
  }
  if (!uts46() || domain.size() > 0x7FFFFFF) return std::nullopt;
  IdnaOutput ascii = convert(uidna_nameToASCII_UTF8, domain);
  // Only ICU's too-long error takes the Unicode-then-Punycode path; every other result goes
  // through the same error filter.
  if (ascii.status == U_INPUT_TOO_LONG_ERROR) return to_ascii_past_icu_cap(domain);
  return accepted(std::move(ascii));
}

namespace {

Host failed(ErrorKind kind) {
  Host host;
  host.error = kind;
  return host;
}

Host made(HostKind kind, std::string text) {
  Host host;
  host.kind = kind;
  host.text = std::move(text);
  return host;
}

Host ipv6_host(std::string_view input) {
  // Input that does not end in ']' fails before the IPv6 parser runs, and both brackets are
  // removed before parsing.
  const bool closed = input.size() >= 2 && input.back() == ']';
  auto address = closed ? parse_ipv6(input.substr(1, input.size() - 2)) : std::nullopt;
  if (!address) return failed(ErrorKind::InvalidIpv6Address);
  return made(HostKind::Ipv6, serialise_ipv6(*address));
}

Host opaque_host(std::string_view input) {
  for (char c : input) {
    if (forbidden_host(static_cast<unsigned char>(c))) return failed(ErrorKind::InvalidDomainCharacter);
  }
  return made(input.empty() ? HostKind::Empty : HostKind::Opaque, percent_encode(input, EncodeSet::C0Control));
}

Host ipv4_host(std::string_view ascii) {
  auto address = parse_ipv4(ascii);
  if (!address) return failed(ErrorKind::InvalidIpv4Address);
  return made(HostKind::Ipv4, serialise_ipv4(*address));
}

Host domain_host(std::string_view input) {
  // Decoding comes first, so percent-escaped bytes are mapped and checked like literal ones; bytes
  // that are not valid UTF-8 after decoding become U+FFFD before IDNA.
  auto ascii = domain_to_ascii(text::utf8_lossy(text::percent_decode(input)));
  if (!ascii) return failed(ErrorKind::IdnaError);
  if (ascii->empty()) return failed(ErrorKind::EmptyHost);
  for (char c : *ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return failed(ErrorKind::InvalidDomainCharacter);
  }
  // A last label that looks numeric makes the whole host either IPv4 or a failure, never a domain.
  if (ends_in_number(*ascii)) return ipv4_host(*ascii);
  return made(HostKind::Domain, std::move(*ascii));
}

}  // namespace

Host parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') return ipv6_host(input);
  if (opaque) return opaque_host(input);
  return domain_host(input);
}

}  // namespace url
