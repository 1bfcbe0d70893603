#include "url/punycode.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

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

// How many code points already encoded stand before a position (a Fenwick tree). The
// encoder's deltas count exactly those, so each takes log n steps instead of a scan of the
// label, which would make a label of many distinct code points cost its length squared.
class EncodedBefore {
 public:
  explicit EncodedBefore(size_t size) : tree_(size + 1, 0) {}

  void mark(size_t position) {
    for (size_t i = position + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }
  uint64_t count(size_t end) const {
    uint64_t sum = 0;
    for (size_t i = end; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }
  uint64_t between(size_t from, size_t to) const { return count(to) - count(from); }

 private:
  std::vector<uint32_t> tree_;
};

// The encoder's state between code points (RFC 3492, 6.3).
struct Encoder {
  std::string out;
  uint64_t basic = 0, handled = 0;
  uint64_t n = kInitialN, delta = 0, bias = kInitialBias;

  void emit() {
    write_delta(out, delta, bias);
    bias = adapt(delta, handled + 1, handled == basic);
    delta = 0;
    ++handled;
  }
};

}  // namespace

std::optional<std::string> punycode_encode(std::u32string_view label) {
  Encoder e;
  EncodedBefore encoded(label.size());
  std::vector<std::pair<char32_t, size_t>> pending;  // code point, position; encoded in this order
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] < kInitialN) {
      e.out += static_cast<char>(label[i]);
      encoded.mark(i);
    } else {
      pending.emplace_back(label[i], i);
    }
  }
  e.basic = e.handled = e.out.size();
  if (e.basic > 0) e.out += '-';
  std::sort(pending.begin(), pending.end());
  for (size_t first = 0, last; first < pending.size(); first = last) {
    const char32_t m = pending[first].first;
    e.delta += (m - e.n) * (e.handled + 1);
    e.n = m;
    size_t from = 0;
    for (last = first; last < pending.size() && pending[last].first == m; ++last) {
      e.delta += encoded.between(from, pending[last].second);
      if (e.delta > kMaxDelta) return std::nullopt;
      e.emit();
      from = pending[last].second + 1;
    }
    e.delta += encoded.between(from, label.size());
    if (e.delta > kMaxDelta) return std::nullopt;
    for (size_t i = first; i < last; ++i) encoded.mark(pending[i].second);
    ++e.delta;
    ++e.n;
  }
  return std::move(e.out);
}

}  // namespace url
