#pragma once
// Helpers shared by the fuzz targets: a check that stops the run, and the input as text parts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// An invariant that does not hold is a finding: say which, then stop so libFuzzer keeps the input.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes, into at most `max` parts (the last keeps any further NULs).
inline std::vector<std::string_view> parts(std::string_view in, size_t max) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  out.push_back(in);
  return out;
}

// Every byte as %XX, so that decoding gives the bytes back whatever they are.
inline std::string encode_all(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace fuzz
