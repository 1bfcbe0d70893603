#pragma once
// Host parsing for the URL parser: domains through IDNA, IPv4, IPv6 and opaque hosts.
#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace url {

struct Host {
  HostKind kind = HostKind::None;
  std::string text;  // serialised
  std::optional<ErrorKind> error;
};

// The Standard's host parser; `opaque` for hosts of non-special URLs.
Host parse_host(std::string_view input, bool opaque);

// Domain to ASCII with beStrict false; nullopt when IDNA refuses the domain.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace url
