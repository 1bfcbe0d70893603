#pragma once
// The rules of the maker-API proxy: which addresses it serves and which content types it sends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.h"

namespace url {
class Url;
}

namespace tolven_studio_lib::account {

inline constexpr uint64_t kMaxAnswer = 419430400;   // 400 MiB
inline constexpr uint64_t kMaxRequest = 115343360;  // 110 MiB

enum class AddressClass {
  Refused,
  ShopPreview,  // the shop-preview host; never with the token
  MakerApi,     // the maker's site; with the token when signed in
};

// The address must name the configured origin exactly: scheme https, the host, and the
// origin's own port (none when the origin has none).
AddressClass allowed(const AppContext& ctx, const url::Url& address);

// The Content-Type value for a send: 1 to 200 bytes without control characters.
std::optional<std::string> content_type(std::string_view text);

}  // namespace tolven_studio_lib::account
