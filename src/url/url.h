#pragma once
// URL parsing and serialising by the WHATWG URL Standard's basic URL parser.
//
// Failure kinds. The Standard fails in more places than there are kinds; each place maps to
// the nearest kind:
//   RelativeUrlWithoutBase  no scheme and no base; a base with an opaque path (mailto:x) and
//                           an input that is not only a fragment
//   EmptyHost               "@" followed by no host; a special URL's host empty; a host
//                           empty before ":"; a domain that is empty after IDNA mapping
//   IdnaError               domain to ASCII (UTS #46) fails
//   InvalidDomainCharacter  a forbidden code point in a domain (after IDNA) or in an opaque host
//   InvalidIpv4Address      a host that ends in a number and is not a valid IPv4 address
//   InvalidIpv6Address      a bracketed host that is not a valid IPv6 address, or "[" without "]"
//   InvalidPort             a port with a non-digit, or above 65535
//   Overflow                the input is longer than 4 GB (the Standard sets no limit)
// Validation errors that the Standard does not treat as failures are not reported.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace url {

enum class HostKind {
  None,    // no host at all (mailto:x, sc:/path)
  Empty,   // the empty host (file:///x, sc:///x)
  Domain,  // an ASCII domain after IDNA
  Ipv4,
  Ipv6,
  Opaque,  // the host of a non-special URL, percent-encoded as written
};

enum class ErrorKind {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  Overflow,
};

// The user-facing text of a failure kind, e.g. "relative URL without a base".
std::string_view error_text(ErrorKind kind);

// A parsed URL. All parts are kept in their serialised (percent-encoded) form.
class Url {
 public:
  // The whole URL serialised, fragment included.
  const std::string& href() const { return href_; }
  // Lower-case, without the ":".
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  // Serialised host: the domain, dotted IPv4, bracketed IPv6, opaque text; "" when empty or none.
  const std::string& host() const { return host_; }
  // The port as given; none when absent or equal to the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  // The serialised path: "/a/b" (segments) or the opaque path's text.
  const std::string& path() const { return path_; }
  bool opaque_path() const { return opaque_path_; }
  const std::vector<std::string>& path_segments() const { return segments_; }
  // Without the leading "?" / "#"; none differs from empty.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The serialised origin: "scheme://host[:port]" for http(s), ws(s), ftp and blob URLs of
  // those; "null" for every opaque origin.
  std::string origin() const;
  // One of ftp, file, http, https, ws, wss.
  bool special() const;

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class Parser;
  void serialise();
  void serialise_segments();
  void append_authority();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::optional<uint16_t> port_;
  std::vector<std::string> segments_;
  bool opaque_path_ = false;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

class ParseResult {
 public:
  ParseResult(Url value) : v_(std::move(value)) {}
  ParseResult(ErrorKind kind) : v_(kind) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const Url& value() const { return std::get<0>(v_); }
  Url& value() { return std::get<0>(v_); }
  ErrorKind error() const { return std::get<1>(v_); }
  std::string_view error_text() const { return url::error_text(error()); }

 private:
  std::variant<Url, ErrorKind> v_;
};

// Parses `input` (UTF-8; invalid sequences are read as U+FFFD) as an absolute URL, or
// relative to `base` when given.
ParseResult parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme (ftp 21, http/ws 80, https/wss 443), else none.
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace url
