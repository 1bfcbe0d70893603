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
  static size_t lowest_bit(size_t i) { return i & (~i + 1); }

 public:
  explicit EncodedBefore(size_t size) : tree_(size + 1, 0) {}

  void mark(size_t position) {
    for (size_t i = position + 1; i < tree_.size(); i += lowest_bit(i)) ++tree_[i];
  }
  uint64_t count(size_t end) const {
    uint64_t sum = 0;
    for (size_t i = end; i > 0; i -= lowest_bit(i)) sum += tree_[i];
    return sum;
  }
  uint64_t between(size_t from, size_t to) const { return count(to) - count(from); }

 private:
  std::vector<uint32_t> tree_;
};

// RFC 3492's encoder (6.3), taking the code points above ASCII in order of value, then of position.
class Encoder {
 public:
  explicit Encoder(std::u32string_view label) : size_(label.size()), encoded_(label.size()) {
    for (size_t i = 0; i < label.size(); ++i) {
      if (label[i] < kInitialN) {
        out_ += static_cast<char>(label[i]);
        encoded_.mark(i);
      } else {
        pending_.emplace_back(label[i], i);
      }
    }
    basic_ = handled_ = out_.size();
    if (basic_ > 0) out_ += '-';
    std::sort(pending_.begin(), pending_.end());
  }

  std::optional<std::string> run() {
    for (size_t first = 0; first < pending_.size();) {
      if (!encode_every(first)) return std::nullopt;
    }
    return std::move(out_);
  }

 private:
  // Encodes each occurrence of the code point at `first`, moving `first` past them.
  bool encode_every(size_t& first) {
    const char32_t m = pending_[first].first;
    delta_ += (m - n_) * (handled_ + 1);
    n_ = m;
    size_t from = 0, last = first;
    for (; last < pending_.size() && pending_[last].first == m; ++last) {
      delta_ += encoded_.between(from, pending_[last].second);
      if (delta_ > kMaxDelta) return false;
      emit();
      from = pending_[last].second + 1;
    }
    delta_ += encoded_.between(from, size_);
    if (delta_ > kMaxDelta) return false;
    for (; first < last; ++first) encoded_.mark(pending_[first].second);
    ++delta_;
    ++n_;
    return true;
  }

  void emit() {
    write_delta(out_, delta_, bias_);
    bias_ = adapt(delta_, handled_ + 1, handled_ == basic_);
    delta_ = 0;
    ++handled_;
  }

  size_t size_;
  EncodedBefore encoded_;
  std::vector<std::pair<char32_t, size_t>> pending_;  // code point, position
  std::string out_;
  uint64_t basic_ = 0, handled_ = 0;
  uint64_t n_ = kInitialN, delta_ = 0, bias_ = kInitialBias;
};

}  // namespace

std::optional<std::string> punycode_encode(std::u32string_view label) { return Encoder(label).run(); }

}  // namespace url
