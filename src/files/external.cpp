#include "files/external.h"

#include "text/codec.h"
#include "url/percent.h"

namespace tolven_studio_lib::files {
namespace {

bool has_credentials(const url::Url& u) { return !u.username().empty() || !u.password().empty(); }

}  // namespace

bool local(const shell::Context& ctx, const url::Url& u) {
  if (has_credentials(u)) return false;
  const std::string& scheme = u.scheme();
  // A default port written out is already dropped by the parser, so it counts as none.
  if (scheme == ctx.app_scheme) return u.host() == "localhost" && !u.port();
  if (scheme == "http" || scheme == "https") return u.host() == ctx.app_scheme + ".localhost" && !u.port();
  if (scheme == "about") return u.path() == "blank";
  return scheme == "blob" || scheme == "data";
}

bool local(const shell::Context& ctx, std::string_view uri) {
  auto parsed = url::parse(uri);
  return parsed && local(ctx, parsed.value());
}

bool external(const shell::Context& ctx, const url::Url& u) {
  if (has_credentials(u)) return false;
  if (u.scheme() != "https" && u.scheme() != "mailto") return false;
  return !local(ctx, u);
}

bool external(const shell::Context& ctx, std::string_view uri) {
  auto parsed = url::parse(uri);
  return parsed && external(ctx, parsed.value());
}

bool attaches_file(const url::Url& u) {
  if (u.scheme() != "mailto" || !u.query()) return false;
  std::string_view fields = *u.query();
  while (!fields.empty()) {
    size_t amp = fields.find('&');
    std::string_view field = fields.substr(0, amp);
    fields = amp == std::string_view::npos ? std::string_view() : fields.substr(amp + 1);
    std::string name = text::lower_ascii(text::percent_decode(field.substr(0, field.find('='))));
    if (name == "attach" || name == "attachment") return true;
  }
  return false;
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
  if (!external(app.context(), parsed.value()))
    return shell::Err{"Only https and mailto links open in the browser"};
  if (attaches_file(parsed.value())) return shell::Err{kAttachRefused};
  return open(app, parsed.value());
}

}  // namespace tolven_studio_lib::files
