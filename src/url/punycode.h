#pragma once
// Punycode (RFC 3492) encoding of one domain label, for labels past ICU's length cap.
#include <optional>
#include <string>
#include <string_view>

namespace url {

// The Punycode form of `label` without the "xn--" prefix; nullopt when a delta passes
// 2^31 - 1, where the URL Standard's reference encoder stops too.
std::optional<std::string> punycode_encode(std::u32string_view label);

}  // namespace url
