/*
 * Parses URL text into a Url and serialises it back. parse bounds the length and preprocesses the
 * input: invalid UTF-8 is made lossy, the ends are trimmed and tabs and newlines are dropped.
 * Parser then runs a state machine one byte at a time, and a base Url supplies the scheme,
 * authority, path and query for relative input. Hosts go through parse_host, path segments are
 * resolved for "." and ".." as they end, and query, fragment and credentials are percent-encoded
 * with their own sets. When the input is used up, Url::serialise builds the href from the parts.
 */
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

// A port equal to one of these is dropped from a parsed URL; file has no default here.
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

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }
bool starts_with_windows_drive_letter(std::string_view s) {
  // The drive letter must be the whole text or be followed by a slash, backslash, '?' or '#', so
  // "c:x" does not count.
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// "%2e" counts as a dot in either letter case, so "%2E" and ".%2e" are resolved like "." and "..".
bool single_dot(std::string_view s) { return s == "." || text::equal_ignoring_ascii_case(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || text::equal_ignoring_ascii_case(s, ".%2e") || text::equal_ignoring_ascii_case(s, "%2e.") || text::equal_ignoring_ascii_case(s, "%2e%2e");
}

// Invalid UTF-8 is read as U+FFFD first, as decoding comes before any other step: a tab or
// newline inside a broken sequence must not join its halves. Then leading and trailing C0
// controls and spaces go, and every tab and newline.
std::string preprocess(std::string_view input) {
  std::string decoded;
  if (!text::valid_utf8(input)) {
    decoded = text::utf8_lossy(input);
    input = decoded;
  }
  // Any byte up to 0x20 counts, which covers every C0 control and the space.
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
// One method per state; each returns the failure that ends the parse, if any.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  ParseResult run() {
    // The end is fed to the states as kEof, and the loop stops only after a step leaves p_ at or
    // past the end. A state that moves p_ back at the end therefore sees kEof again.
    for (p_ = 0;; ++p_) {
      if (auto failure = step(at(p_))) return *failure;
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    // Serialising happens only after a parse that ends with no failure.
    url_.serialise();
    return std::move(url_);
  }

 private:
  using Failure = std::optional<ErrorKind>;
  static constexpr int kEof = -1;

  // Inlined into the loop: a call per code point costs about 6% of the parse.
  [[gnu::always_inline]] Failure step(int c) {
    switch (state_) {
      case State::SchemeStart: return scheme_start(c);
      case State::Scheme: return scheme(c);
      case State::NoScheme: return no_scheme(c);
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority(c);
      case State::PathOrAuthority: return path_or_authority(c);
      case State::Relative: return relative(c);
      case State::RelativeSlash: return relative_slash(c);
      case State::SpecialAuthoritySlashes: return special_authority_slashes(c);
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes(c);
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::File: return file(c);
      case State::FileSlash: return file_slash(c);
      case State::FileHost: return file_host(c);
      case State::PathStart: return path_start(c);
      case State::Path: return path(c);
      case State::OpaquePath: return opaque_path(c);
      case State::Query: return query(c);
      case State::Fragment: return fragment(c);
    }
    return std::nullopt;
  }

  Failure scheme_start(int c) {
    if (is_alpha(c)) {
      buffer_ += text::lower_ascii(static_cast<char>(c));
      state_ = State::Scheme;
    } else {
      reconsume(State::NoScheme);
    }
    return std::nullopt;
  }

  Failure scheme(int c) {
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += text::lower_ascii(static_cast<char>(c));
    } else if (c == ':') {
      end_scheme();
    } else {
      // Not a scheme after all: the input is read again from its start.
      buffer_.clear();
      state_ = State::NoScheme;
      // Set to -1 so that the loop's increment restarts at 0.
      p_ = -1;
    }
    return std::nullopt;
  }

  void end_scheme() {
    url_.scheme_ = std::move(buffer_);
    buffer_.clear();
    special_ = special_scheme(url_.scheme_);
    if (url_.scheme_ == "file") {
      state_ = State::File;
    } else if (special_ && base_ && base_->scheme_ == url_.scheme_) {
      state_ = State::SpecialRelativeOrAuthority;
    } else if (special_) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (at(p_ + 1) == '/') {
      state_ = State::PathOrAuthority;
      ++p_;
    } else {
      url_.opaque_path_ = true;
      state_ = State::OpaquePath;
    }
  }

  Failure no_scheme(int c) {
    // With an opaque-path base, only a fragment-only input can resolve.
    if (!base_ || (base_->opaque_path_ && c != '#')) return ErrorKind::RelativeUrlWithoutBase;
    if (base_->opaque_path_) {
      take_scheme_from_base();
      url_.opaque_path_ = true;
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      url_.fragment_ = "";
      state_ = State::Fragment;
    } else {
      reconsume(base_->scheme_ != "file" ? State::Relative : State::File);
    }
    return std::nullopt;
  }

  Failure special_relative_or_authority(int c) {
    if (c == '/' && at(p_ + 1) == '/') {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++p_;
    } else {
      reconsume(State::Relative);
    }
    return std::nullopt;
  }

  Failure path_or_authority(int c) {
    if (c == '/') {
      state_ = State::Authority;
    } else {
      reconsume(State::Path);
    }
    return std::nullopt;
  }

  Failure relative(int c) {
    take_scheme_from_base();
    if (is_slash(c)) {
      state_ = State::RelativeSlash;
      return std::nullopt;
    }
    copy_authority_from_base();
    url_.segments_ = base_->segments_;
    url_.query_ = base_->query_;
    if (!enter_query_or_fragment(c) && c != kEof) {
      url_.query_.reset();
      shorten_path();
      reconsume(State::Path);
    }
    return std::nullopt;
  }

  Failure relative_slash(int c) {
    // For special schemes, a backslash counts as a slash here too.
    if (special_ && (c == '/' || c == '\\')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state_ = State::Authority;
    } else {
      copy_authority_from_base();
      reconsume(State::Path);
    }
    return std::nullopt;
  }

  Failure special_authority_slashes(int c) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    // Without two slashes, the current byte is read again by the next state, which skips whatever
    // slashes there are.
    if (c == '/' && at(p_ + 1) == '/') {
      ++p_;
    } else {
      --p_;
    }
    return std::nullopt;
  }

  Failure special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') reconsume(State::Authority);
    return std::nullopt;
  }

  Failure authority(int c) {
    auto ends_part = [this](int c) { return c == '@' || ends_authority(c); };
    if (c == '@') {
      take_credentials();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return ErrorKind::EmptyHost;
      // The host is read again from the start of what follows the credentials.
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_ += take_run_until(ends_part);
    }
    return std::nullopt;
  }

  // The buffer so far is user name and password; a second "@" belongs to them.
  void take_credentials() {
    // A later "@" stays in the credentials as "%40", put before the text read since the previous
    // one. The ':' test below still splits only at the first colon overall.
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (char b : buffer_) {
      if (b == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
      // Bytes are encoded one at a time, so each goes into the user name or the password as the
      // first colon dictates.
      percent_encode_into(target, std::string_view(&b, 1), EncodeSet::Userinfo);
    }
    buffer_.clear();
  }

  Failure host(int c) {
    // Colons inside brackets belong to an IPv6 address and do not start a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return ErrorKind::EmptyHost;
      return end_host(State::Port);
    }
    if (ends_authority(c)) {
      --p_;
      if (special_ && buffer_.empty()) return ErrorKind::EmptyHost;
      return end_host(State::PathStart);
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    // Runs stop at brackets and colons, so the bracket flag and the port check above see each of
    // them.
    auto ends_plain = [this](int c) { return c == ':' || c == '[' || c == ']' || ends_authority(c); };
    buffer_ += take_run_until(ends_plain);
    return std::nullopt;
  }

  Failure end_host(State next) {
    Failure failure = set_host(parse_host(buffer_, !special_));
    buffer_.clear();
    state_ = next;
    return failure;
  }

  Failure port(int c) {
    if (is_digit(c)) {
      buffer_ += static_cast<char>(c);
      return std::nullopt;
    }
    if (!ends_authority(c)) return ErrorKind::InvalidPort;
    if (auto failure = take_port()) return failure;
    reconsume(State::PathStart);
    return std::nullopt;
  }

  Failure take_port() {
    if (buffer_.empty()) return std::nullopt;
    uint32_t port = 0;
    for (char d : buffer_) {
      port = port * 10 + static_cast<uint32_t>(d - '0');
      // Checked after every digit, so a long digit string fails before the value can overflow.
      if (port > 65535) return ErrorKind::InvalidPort;
    }
    if (default_port(url_.scheme_) != port) url_.port_ = static_cast<uint16_t>(port);
    buffer_.clear();
    return std::nullopt;
  }

  Failure file(int c) {
    url_.scheme_ = "file";
    special_ = true;
    // The host starts empty and is replaced when a base or the host states supply one.
    url_.host_kind_ = HostKind::Empty;
    url_.host_.clear();
    if (c == '/' || c == '\\') {
      state_ = State::FileSlash;
    } else if (base_ && base_->scheme_ == "file") {
      file_from_base(c);
    } else {
      reconsume(State::Path);
    }
    return std::nullopt;
  }

  void file_from_base(int c) {
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.segments_ = base_->segments_;
    url_.query_ = base_->query_;
    // At the end of input, the base's path and query stay; '?' starts a new query in place of the
    // base's.
    if (enter_query_or_fragment(c) || c == kEof) return;
    url_.query_.reset();
    // A relative path that starts with a drive letter, as in "c:/x", drops the base path entirely
    // instead of only its last segment.
    if (!starts_with_windows_drive_letter(rest())) {
      shorten_path();
    } else {
      url_.segments_.clear();
    }
    reconsume(State::Path);
  }

  Failure file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::FileHost;
      return std::nullopt;
    }
    if (base_ && base_->scheme_ == "file") {
      url_.host_kind_ = base_->host_kind_;
      url_.host_ = base_->host_;
      // When the input has no drive letter of its own, it inherits the base's drive letter as its
      // first segment.
      if (!starts_with_windows_drive_letter(rest()) && !base_->segments_.empty() &&
          normalized_windows_drive_letter(base_->segments_[0])) {
        url_.segments_.push_back(base_->segments_[0]);
      }
    }
    reconsume(State::Path);
    return std::nullopt;
  }

  Failure file_host(int c) {
    if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_ += static_cast<char>(c);
      return std::nullopt;
    }
    --p_;
    if (windows_drive_letter(buffer_)) {
      // Kept in the buffer: the path state takes it as the first segment.
      state_ = State::Path;
      return std::nullopt;
    }
    state_ = State::PathStart;
    if (buffer_.empty()) {
      url_.host_kind_ = HostKind::Empty;
      url_.host_.clear();
      return std::nullopt;
    }
    return end_file_host();
  }

  Failure end_file_host() {
    Host host = parse_host(buffer_, false);
    if (!host.error && host.text == "localhost") {
      host.kind = HostKind::Empty;
      host.text.clear();
    }
    buffer_.clear();
    return set_host(std::move(host));
  }

  Failure path_start(int c) {
    if (special_) {
      state_ = State::Path;
      // A leading slash or backslash is consumed; any other byte is read again as the first byte
      // of the path.
      if (c != '/' && c != '\\') --p_;
    } else if (!enter_query_or_fragment(c) && c != kEof) {
      state_ = State::Path;
      // For non-special URLs only '/' is a slash; at the end of input the path stays empty.
      if (c != '/') --p_;
    }
    return std::nullopt;
  }

  Failure path(int c) {
    auto ends_segment = [this](int c) { return c == kEof || is_slash(c) || c == '?' || c == '#'; };
    if (ends_segment(c)) {
      end_segment(is_slash(c));
      // The same byte can both end the segment and start a query or fragment.
      enter_query_or_fragment(c);
    } else {
      // Bytes are encoded with the Path set as they are read, and '%' is not in that set, so "%2e"
      // stays as written for the dot checks.
      percent_encode_into(buffer_, take_run_until(ends_segment), EncodeSet::Path);
    }
    return std::nullopt;
  }

  // A segment of "." or ".." is resolved; one that ends the path leaves an empty segment.
  void end_segment(bool slash) {
    if (double_dot(buffer_)) {
      shorten_path();
      if (!slash) url_.segments_.emplace_back();
    } else if (single_dot(buffer_)) {
      if (!slash) url_.segments_.emplace_back();
    } else {
      // The first segment of a file path is normalised from "c|" to "c:".
      if (url_.scheme_ == "file" && url_.segments_.empty() && windows_drive_letter(buffer_)) buffer_[1] = ':';
      url_.segments_.push_back(std::move(buffer_));
    }
    buffer_.clear();
  }

  Failure opaque_path(int c) {
    if (enter_query_or_fragment(c)) {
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
    return std::nullopt;
  }

  Failure query(int c) {
    auto ends_query = [](int c) { return c == '#' || c == kEof; };
    if (!ends_query(c)) {
      buffer_ += take_run_until(ends_query);
      return std::nullopt;
    }
    // The query is encoded once, when it ends; special schemes also encode the apostrophe.
    percent_encode_into(*url_.query_, buffer_, special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
    buffer_.clear();
    if (c == '#') {
      url_.fragment_ = "";
      state_ = State::Fragment;
    }
    return std::nullopt;
  }

  Failure fragment(int c) {
    auto ends_input = [](int c) { return c == kEof; };
    // Everything up to the end of input belongs to the fragment and is encoded with the Fragment
    // set.
    if (c != kEof) percent_encode_into(*url_.fragment_, take_run_until(ends_input), EncodeSet::Fragment);
    return std::nullopt;
  }

  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<size_t>(i) < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::string_view rest() const { return std::string_view(in_).substr(static_cast<size_t>(p_)); }

  // The current code point and those after it up to the first that `stops`, read at once
  // where the state would take them one by one the same way; the position moves to the last.
  template <typename Stops>
  std::string_view take_run_until(Stops stops) {
    const auto start = p_;
    while (!stops(at(p_ + 1))) ++p_;
    return std::string_view(in_).substr(static_cast<size_t>(start), static_cast<size_t>(p_ - start + 1));
  }

  // The next state reads the current code point again.
  void reconsume(State next) {
    state_ = next;
    --p_;
  }

  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || is_slash(c) || c == '?' || c == '#'; }

  // "?" starts the query, "#" the fragment; false for any other code point.
  bool enter_query_or_fragment(int c) {
    if (c == '?') {
      // Entering a query sets it to empty, so "x?" keeps a '?' when serialised while "x" has none.
      url_.query_ = "";
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = "";
      state_ = State::Fragment;
    } else {
      return false;
    }
    return true;
  }

  void take_scheme_from_base() {
    url_.scheme_ = base_->scheme_;
    special_ = special_scheme(url_.scheme_);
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
    // A file path that holds only a normalised drive letter never loses it to "..".
    if (url_.scheme_ == "file" && path.size() == 1 && normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  Failure set_host(Host host) {
    if (host.error) return host.error;
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
    return std::nullopt;
  }

  std::string in_;
  const Url* base_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  Url url_;
  std::string buffer_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

void Url::serialise() {
  if (!opaque_path_) serialise_segments();
  href_ = scheme_;
  href_ += ':';
  if (host_kind_ != HostKind::None) {
    append_authority();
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

void Url::serialise_segments() {
  path_.clear();
  for (const auto& segment : segments_) {
    path_ += '/';
    path_ += segment;
  }
}

void Url::append_authority() {
  href_ += "//";
  if (!username_.empty() || !password_.empty()) {
    href_ += username_;
    // A password without a user name still writes the empty user name before ':'.
    if (!password_.empty()) href_ += ':' + password_;
    href_ += '@';
  }
  href_ += host_;
  if (port_) href_ += ':' + std::to_string(*port_);
}

bool Url::special() const { return special_scheme(scheme_); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL's origin is that of the URL in its path, and only when that URL is http or https;
    // anything else gives "null".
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
  // Lengths beyond uint32_t's range are refused before any copying.
  if (input.size() > std::numeric_limits<uint32_t>::max()) return ErrorKind::Overflow;
  return Parser(preprocess(input), base).run();
}

}  // namespace url
