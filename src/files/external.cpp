/*
 * Classifies parsed URLs as loadable inside the main web view or as outside links, and opens
 * outside links through the host's URI opener. Mail links are split into fields, checked against a
 * small allowed set and rebuilt from decoded, freshly encoded parts before anything is handed out.
 * open_external chains parsing, the outside-link test, rebuilding and the opener; open skips every
 * test.
 */
#include "files/external.h"

#include <cctype>
#include <utility>
#include <vector>

#include "text/codec.h"
#include "url/percent.h"

namespace tolven_studio_lib::files {
namespace {

bool has_credentials(const url::Url& u) { return !u.username().empty() || !u.password().empty(); }

// The fields of a mail link's query or fragment, split as the most lenient mail program would.
std::vector<std::string_view> mail_fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '&' && text[i] != ';') continue;
    if (i > from) out.push_back(text.substr(from, i - from));
    // For "a=1&amp;b=2" the "&" at index 3 is followed by "amp;", so i jumps to 7 and the fields
    // are "a=1" and "b=2"; empty fields such as those in "&&" are skipped.
    if (i < text.size() && text[i] == '&' && text::equal_ignoring_ascii_case(text.substr(i + 1, 4), "amp;")) i += 4;
    from = i + 1;
  }
  return out;
}

// A field's name, decoded and lower-cased, and its value decoded.
std::pair<std::string, std::string> mail_field(std::string_view field) {
  size_t eq = field.find('=');
  // Without "=" the whole field is the name and the value is empty.
  std::string name = text::lower_ascii(text::percent_decode(field.substr(0, eq)));
  std::string value = eq == std::string_view::npos ? std::string() : text::percent_decode(field.substr(eq + 1));
  return {std::move(name), std::move(value)};
}

bool mail_field_allowed(std::string_view name) {
  return name == "to" || name == "cc" || name == "bcc" || name == "subject" || name == "body";
}

// Every byte but letters, digits and `keep` written as %XX: nothing a mail program could split on.
std::string mail_encode(std::string_view bytes, std::string_view keep) {
  std::string out;
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || keep.find(static_cast<char>(c)) != keep.npos)
      out.push_back(static_cast<char>(c));
    else
      text::append_percent_byte(out, c);
  }
  return out;
}

shell::Status check_mail_fields(std::string_view text) {
  for (auto field : mail_fields(text)) {
    auto name = mail_field(field).first;
    // Names are compared lower-cased, so "ATTACH" gets the attachment refusal too.
    if (name == "attach" || name == "attachment") return shell::Err{kAttachRefused};
    if (!mail_field_allowed(name)) return shell::Err{kMailFieldRefused};
  }
  return shell::ok();
}

shell::Result<std::string> rebuilt_mail_link(const url::Url& u) {
  const std::string query = u.query().value_or("");
  if (auto s = check_mail_fields(query); !s) return shell::Err{s.error()};
  // The fragment is only checked; none of its fields reach the rebuilt link.
  if (auto s = check_mail_fields(u.fragment().value_or("")); !s) return shell::Err{s.error()};
  std::string out = "mailto:" + mail_encode(text::percent_decode(u.path()), "@,+");
  char sep = '?';
  for (auto field : mail_fields(query)) {
    auto [name, value] = mail_field(field);
    out += sep + name + "=" + mail_encode(value, "");
    sep = '&';
  }
  return out;
}

}  // namespace

bool local(const shell::Context& ctx, const url::Url& u) {
  if (has_credentials(u)) return false;
  const std::string& scheme = u.scheme();
  // A default port written out is already dropped by the parser, so it counts as none.
  if (scheme == ctx.app_scheme) return u.host() == "localhost" && !u.port();
  if (scheme == "http" || scheme == "https") return u.host() == ctx.app_scheme + ".localhost" && !u.port();
  if (scheme == "about") return u.path() == "blank";
  // blob: and data: pass whatever they hold.
  return scheme == "blob" || scheme == "data";
}

bool local(const shell::Context& ctx, std::string_view uri) {
  auto parsed = url::parse(uri);
  return parsed && local(ctx, parsed.value());
}

bool external(const shell::Context& ctx, const url::Url& u) {
  if (has_credentials(u)) return false;
  if (u.scheme() != "https" && u.scheme() != "mailto") return false;
  // An https address on the app's own localhost host is local, hence never external.
  return !local(ctx, u);
}

bool external(const shell::Context& ctx, std::string_view uri) {
  auto parsed = url::parse(uri);
  return parsed && external(ctx, parsed.value());
}

shell::Result<std::string> outside_address(const url::Url& u) {
  if (u.scheme() == "mailto") return rebuilt_mail_link(u);
  return u.href();
}

shell::Status open(shell::App& app, const url::Url& address) { return app.host().open_uri(address.href()); }

shell::Status open(shell::App& app, const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed) return shell::Err{std::string(parsed.error_text())};
  return open(app, parsed.value());
}

shell::Status open_external(shell::App& app, const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed) return shell::Err{std::string(parsed.error_text())};
  // Failing the test answers one fixed text whatever the reason, credentials included.
  if (!external(app.context(), parsed.value()))
    return shell::Err{"Only https and mailto links open in the browser"};
  auto address = outside_address(parsed.value());
  if (!address) return shell::Err{address.error()};
  return app.host().open_uri(address.value());
}

}  // namespace tolven_studio_lib::files
