#pragma once
// Semantic versions (semver.org 2.0.0). Build metadata takes part in ordering as the last key,
// so that two versions compare equal only when they are the same text.
#include <optional>
#include <string_view>

#include "context.h"

namespace shell {

// nullopt unless `text` is exactly one well-formed version (no "v", no spaces).
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a orders before, equal to or after b.
int compare(const SemVer& a, const SemVer& b);

inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }
inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
inline bool operator>(const SemVer& a, const SemVer& b) { return compare(a, b) > 0; }
inline bool operator<=(const SemVer& a, const SemVer& b) { return compare(a, b) <= 0; }
inline bool operator>=(const SemVer& a, const SemVer& b) { return compare(a, b) >= 0; }

}  // namespace shell
