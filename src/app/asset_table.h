#pragma once
// The static asset map: a minimal perfect hash computed at build time. A key's first hash picks
// a seed; the key hashed again with that seed picks its slot. The build tool and the program
// share this header so both sides hash alike.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolven_studio_lib {

// One file of the embedded page.
struct Asset {
  std::string_view key;         // "/index.html"
  std::string_view compressed;  // Brotli
};

}  // namespace tolven_studio_lib

namespace tolven_studio_lib::asset_table {

// 32-bit FNV-1a over the key, started from a seed-dependent basis, then mixed.
constexpr uint32_t hash(std::string_view key, uint32_t seed) {
  uint32_t h = 2166136261u ^ (seed * 0x9E3779B9u);
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// `slots` and `seeds` both hold `size` entries.
inline const Asset* find(const Asset* slots, const uint32_t* seeds, size_t size,
                                std::string_view key) {
  if (size == 0) return nullptr;
  uint32_t seed = seeds[hash(key, 0) % size];
  const Asset& a = slots[hash(key, seed) % size];
  return a.key == key ? &a : nullptr;
}

}  // namespace tolven_studio_lib::asset_table
