#include "url/url.h"

#include <limits>

#include "url/host.h"
#include "url/percent.h"

namespace url {

std::string_view error_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::EmptyHost: return "empty host";
    case ErrorKind::IdnaError: return "invalid international domain name";
    case ErrorKind::InvalidPort: return "invalid port number";
    case ErrorKind::InvalidIpv4Address: return "invalid IPv4 address";
    case ErrorKind::InvalidIpv6Address: return "invalid IPv6 address";
    case ErrorKind::InvalidDomainCharacter: return "invalid domain character";
    case ErrorKind::RelativeUrlWithoutBase: return "relative URL without a base";
    case ErrorKind::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "relative URL without a base";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Invalid UTF-8 is read as U+FFFD first, as decoding comes before any other step: a tab or
// newline inside a broken sequence must not join its halves. Then leading and trailing C0
// controls and spaces go, and every tab and newline.
std::string preprocess(std::string_view input) {
  std::string decoded;
  if (!valid_utf8(input)) {
    decoded = utf8_lossy(input);
    input = decoded;
  }
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
  File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// The basic URL parser without state override (no setters), over the bytes of UTF-8 text:
// every code point outside ASCII is only ever copied or percent-encoded, so bytes suffice.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  ParseResult run() {
    State state = State::SchemeStart;
    for (p_ = 0;; ++p_) {
      const int c = at(p_);
      std::optional<ErrorKind> failure;
      switch (state) {
        case State::SchemeStart:
          if (is_alpha(c)) {
            buffer_ += lower(static_cast<char>(c));
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            --p_;
          }
          break;

        case State::Scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer_ += lower(static_cast<char>(c));
          } else if (c == ':') {
            url_.scheme_ = std::move(buffer_);
            buffer_.clear();
            special_ = special_scheme(url_.scheme_);
            if (url_.scheme_ == "file") {
              state = State::File;
            } else if (special_ && base_ && base_->scheme_ == url_.scheme_) {
              state = State::SpecialRelativeOrAuthority;
            } else if (special_) {
              state = State::SpecialAuthoritySlashes;
            } else if (at(p_ + 1) == '/') {
              state = State::PathOrAuthority;
              ++p_;
            } else {
              url_.opaque_path_ = true;
              state = State::OpaquePath;
            }
          } else {
            buffer_.clear();
            state = State::NoScheme;
            p_ = -1;
          }
          break;

        case State::NoScheme:
          if (!base_ || (base_->opaque_path_ && c != '#')) {
            failure = ErrorKind::RelativeUrlWithoutBase;
          } else if (base_->opaque_path_ && c == '#') {
            url_.scheme_ = base_->scheme_;
            special_ = special_scheme(url_.scheme_);
            url_.opaque_path_ = true;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            url_.fragment_ = "";
            state = State::Fragment;
          } else if (base_->scheme_ != "file") {
            state = State::Relative;
            --p_;
          } else {
            state = State::File;
            --p_;
          }
          break;

        case State::SpecialRelativeOrAuthority:
          if (c == '/' && at(p_ + 1) == '/') {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p_;
          } else {
            state = State::Relative;
            --p_;
          }
          break;

        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p_;
          }
          break;

        case State::Relative:
          url_.scheme_ = base_->scheme_;
          special_ = special_scheme(url_.scheme_);
          if (c == '/' || (special_ && c == '\\')) {
            state = State::RelativeSlash;
          } else {
            copy_authority_from_base();
            url_.segments_ = base_->segments_;
            url_.query_ = base_->query_;
            if (!enter_query_or_fragment(c, state) && c != kEof) {
              url_.query_.reset();
              shorten_path();
              state = State::Path;
              --p_;
            }
          }
          break;

        case State::RelativeSlash:
          if (special_ && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::Authority;
          } else {
            copy_authority_from_base();
            state = State::Path;
            --p_;
          }
          break;

        case State::SpecialAuthoritySlashes:
          state = State::SpecialAuthorityIgnoreSlashes;
          if (c == '/' && at(p_ + 1) == '/') {
            ++p_;
          } else {
            --p_;
          }
          break;

        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p_;
          }
          break;

        case State::Authority:
          if (c == '@') {
            if (at_sign_seen_) buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            for (char b : buffer_) {
              if (b == ':' && !password_token_seen_) {
                password_token_seen_ = true;
                continue;
              }
              std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
              percent_encode_into(target, std::string_view(&b, 1), EncodeSet::Userinfo);
            }
            buffer_.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
            if (at_sign_seen_ && buffer_.empty()) {
              failure = ErrorKind::EmptyHost;
              break;
            }
            p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state = State::Host;
          } else {
            buffer_ += static_cast<char>(c);
          }
          break;

        case State::Host:
          if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) {
              failure = ErrorKind::EmptyHost;
              break;
            }
            failure = set_host(parse_host(buffer_, !special_));
            buffer_.clear();
            state = State::Port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
            --p_;
            if (special_ && buffer_.empty()) {
              failure = ErrorKind::EmptyHost;
              break;
            }
            failure = set_host(parse_host(buffer_, !special_));
            buffer_.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets_ = true;
            if (c == ']') inside_brackets_ = false;
            buffer_ += static_cast<char>(c);
          }
          break;

        case State::Port:
          if (is_digit(c)) {
            buffer_ += static_cast<char>(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
            if (!buffer_.empty()) {
              uint32_t port = 0;
              for (char d : buffer_) {
                port = port * 10 + static_cast<uint32_t>(d - '0');
                if (port > 65535) break;
              }
              if (port > 65535) {
                failure = ErrorKind::InvalidPort;
                break;
              }
              if (default_port(url_.scheme_) != port) url_.port_ = static_cast<uint16_t>(port);
              buffer_.clear();
            }
            state = State::PathStart;
            --p_;
          } else {
            failure = ErrorKind::InvalidPort;
          }
          break;

        case State::File:
          url_.scheme_ = "file";
          special_ = true;
          url_.host_kind_ = HostKind::Empty;
          url_.host_.clear();
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else if (base_ && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            url_.segments_ = base_->segments_;
            url_.query_ = base_->query_;
            if (!enter_query_or_fragment(c, state) && c != kEof) {
              url_.query_.reset();
              if (!starts_with_windows_drive_letter(rest())) {
                shorten_path();
              } else {
                url_.segments_.clear();
              }
              state = State::Path;
              --p_;
            }
          } else {
            state = State::Path;
            --p_;
          }
          break;

        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            if (base_ && base_->scheme_ == "file") {
              url_.host_kind_ = base_->host_kind_;
              url_.host_ = base_->host_;
              if (!starts_with_windows_drive_letter(rest()) && !base_->segments_.empty() &&
                  normalized_windows_drive_letter(base_->segments_[0])) {
                url_.segments_.push_back(base_->segments_[0]);
              }
            }
            state = State::Path;
            --p_;
          }
          break;

        case State::FileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p_;
            if (windows_drive_letter(buffer_)) {
              // Kept in the buffer: the path state takes it as the first segment.
              state = State::Path;
            } else if (buffer_.empty()) {
              url_.host_kind_ = HostKind::Empty;
              url_.host_.clear();
              state = State::PathStart;
            } else {
              Host host = parse_host(buffer_, false);
              if (!host.error && host.text == "localhost") {
                host.kind = HostKind::Empty;
                host.text.clear();
              }
              failure = set_host(std::move(host));
              buffer_.clear();
              state = State::PathStart;
            }
          } else {
            buffer_ += static_cast<char>(c);
          }
          break;

        case State::PathStart:
          if (special_) {
            state = State::Path;
            if (c != '/' && c != '\\') --p_;
          } else if (!enter_query_or_fragment(c, state) && c != kEof) {
            state = State::Path;
            if (c != '/') --p_;
          }
          break;

        case State::Path:
          if (c == kEof || c == '/' || (special_ && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special_ && c == '\\');
            if (double_dot(buffer_)) {
              shorten_path();
              if (!slash) url_.segments_.emplace_back();
            } else if (single_dot(buffer_)) {
              if (!slash) url_.segments_.emplace_back();
            } else {
              if (url_.scheme_ == "file" && url_.segments_.empty() && windows_drive_letter(buffer_)) buffer_[1] = ':';
              url_.segments_.push_back(std::move(buffer_));
            }
            buffer_.clear();
            enter_query_or_fragment(c, state);
          } else {
            char b = static_cast<char>(c);
            percent_encode_into(buffer_, std::string_view(&b, 1), EncodeSet::Path);
          }
          break;

        case State::OpaquePath:
          if (enter_query_or_fragment(c, state)) {
            // The state changed.
          } else if (c == ' ') {
            // A space right before the query or fragment is encoded so that it survives
            // re-parsing (trailing spaces are stripped from the input).
            int next = at(p_ + 1);
            url_.path_ += next == '?' || next == '#' ? "%20" : " ";
          } else if (c != kEof) {
            char b = static_cast<char>(c);
            percent_encode_into(url_.path_, std::string_view(&b, 1), EncodeSet::C0Control);
          }
          break;

        case State::Query:
          if (c == '#' || c == kEof) {
            percent_encode_into(*url_.query_, buffer_, special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer_.clear();
            if (c == '#') {
              url_.fragment_ = "";
              state = State::Fragment;
            }
          } else {
            buffer_ += static_cast<char>(c);
          }
          break;

        case State::Fragment:
          if (c != kEof) {
            char b = static_cast<char>(c);
            percent_encode_into(*url_.fragment_, std::string_view(&b, 1), EncodeSet::Fragment);
          }
          break;
      }
      if (failure) return *failure;
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    url_.serialise();
    return std::move(url_);
  }

 private:
  static constexpr int kEof = -1;

  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<size_t>(i) < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::string_view rest() const { return std::string_view(in_).substr(static_cast<size_t>(p_)); }

  // "?" starts the query, "#" the fragment; false for any other code point.
  bool enter_query_or_fragment(int c, State& state) {
    if (c == '?') {
      url_.query_ = "";
      state = State::Query;
    } else if (c == '#') {
      url_.fragment_ = "";
      state = State::Fragment;
    } else {
      return false;
    }
    return true;
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  std::optional<ErrorKind> set_host(Host host) {
    if (host.error) return host.error;
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
    return std::nullopt;
  }

  std::string in_;
  const Url* base_;
  std::ptrdiff_t p_ = 0;
  Url url_;
  std::string buffer_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

void Url::serialise() {
  if (!opaque_path_) {
    path_.clear();
    for (const auto& segment : segments_) {
      path_ += '/';
      path_ += segment;
    }
  }
  href_ = scheme_;
  href_ += ':';
  if (host_kind_ != HostKind::None) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Keeps "//" at the start of a host-less path from reading as an authority.
    href_ += "/.";
  }
  href_ += path_;
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

bool Url::special() const { return special_scheme(scheme_); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(path_);
    if (inner && (inner.value().scheme_ == "http" || inner.value().scheme_ == "https")) return inner.value().origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_;
    if (port_) out += ':' + std::to_string(*port_);
    return out;
  }
  return "null";
}

ParseResult parse(std::string_view input, const Url* base) {
  if (input.size() > std::numeric_limits<uint32_t>::max()) return ErrorKind::Overflow;
  return Parser(preprocess(input), base).run();
}

}  // namespace url
