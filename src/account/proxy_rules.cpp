// The display- and network-free rules of the proxy: addresses and content types.
#include "account/proxy.h"
#include "text/codec.h"
#include "url/url.h"

namespace tolven_studio_lib::account {
namespace {

// A configured origin reduced to the two parts an address is compared on; the scheme is not kept
// because allowed() requires https separately.
struct Origin {
  std::string host;
  std::optional<uint16_t> port;
};

// A text that fails to parse or has no host gives nullopt, and names() then matches no address.
std::optional<Origin> origin_of(const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed || parsed.value().host().empty()) return std::nullopt;
  return Origin{parsed.value().host(), parsed.value().port()};
}

// The ports are compared as optionals, so an origin written without a port matches only an address
// without one; an address carrying :443 does not match it.
bool names(const std::optional<Origin>& origin, const url::Url& address) {
  return origin && origin->host == address.host() && origin->port == address.port();
}

}  // namespace

AddressClass allowed(const AppContext& ctx, const url::Url& address) {
  if (address.scheme() != "https") return AddressClass::Refused;
  if (!address.username().empty() || !address.password().empty()) return AddressClass::Refused;
  if (address.fragment().has_value()) return AddressClass::Refused;
  const std::string& path = address.path();
  // Checked before the prefix tests so that a path starting with an allowed prefix cannot hold
  // ".." steps, empty segments or backslashes after it.
  if (path.find("..") != std::string::npos || path.find("//") != std::string::npos ||
      path.find('\\') != std::string::npos)
    return AddressClass::Refused;
  if (address.host_kind() == url::HostKind::None || address.host().empty()) return AddressClass::Refused;
  // The preview test comes first: the preview path also starts with /api/platform/, so if both
  // origins are the same host the preview address stays ShopPreview and is sent without the token.
  if (names(origin_of(ctx.preview_origin), address) && path.starts_with("/api/platform/shop/previews/"))
    return AddressClass::ShopPreview;
  if (names(origin_of(ctx.site_origin), address) && path.starts_with("/api/platform/")) return AddressClass::MakerApi;
  return AddressClass::Refused;
}

std::optional<std::string> content_type(std::string_view value) {
  if (value.empty() || value.size() > 200 || !text::free_of_controls(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace tolven_studio_lib::account
