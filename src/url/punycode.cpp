#include "url/punycode.h"

#include <cstdint>

namespace url {
namespace {

constexpr uint64_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr uint64_t kInitialBias = 72, kInitialN = 0x80;
constexpr uint64_t kMaxDelta = 0x7FFFFFFF;

char digit(uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

uint64_t adapt(uint64_t delta, uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint64_t k = 0;
  for (; delta > ((kBase - kTmin) * kTmax) / 2; k += kBase) delta /= kBase - kTmin;
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// Writes `q` as a generalised variable-length integer under `bias`.
void write_delta(std::string& out, uint64_t q, uint64_t bias) {
  for (uint64_t k = kBase;; k += kBase) {
    uint64_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
    if (q < t) break;
    out += digit(t + (q - t) % (kBase - t));
    q = (q - t) / (kBase - t);
  }
  out += digit(q);
}

// The smallest code point of `label` at or above `n`.
uint64_t next_code_point(std::u32string_view label, uint64_t n) {
  uint64_t m = UINT64_MAX;
  for (char32_t c : label) {
    if (c >= n && c < m) m = c;
  }
  return m;
}

}  // namespace

std::optional<std::string> punycode_encode(std::u32string_view label) {
  std::string out;
  for (char32_t c : label) {
    if (c < kInitialN) out += static_cast<char>(c);
  }
  const uint64_t basic = out.size();
  if (basic > 0) out += '-';
  uint64_t n = kInitialN, delta = 0, bias = kInitialBias;
  for (uint64_t handled = basic; handled < label.size(); ++delta, ++n) {
    const uint64_t m = next_code_point(label, n);
    delta += (m - n) * (handled + 1);
    if (delta > kMaxDelta) return std::nullopt;
    n = m;
    for (char32_t c : label) {
      if (c < n && ++delta > kMaxDelta) return std::nullopt;
      if (c != n) continue;
      write_delta(out, delta, bias);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
  }
  return out;
}

}  // namespace url
