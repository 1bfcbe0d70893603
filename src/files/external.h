#pragma once
// What the main web view may show, what counts as an outside link, and the one way out to
// the system's default handler.
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/context.h"
#include "shell/result.h"
#include "url/url.h"

namespace tolven_studio_lib::files {

// True when the main web view may load the address: the app origin in either form,
// about:blank, blob: and data:. Text that does not parse is never local.
bool local(const shell::Context& ctx, const url::Url& address);
bool local(const shell::Context& ctx, std::string_view uri);

// True for https and mailto addresses without credentials that are not the app's own.
bool external(const shell::Context& ctx, const url::Url& address);
bool external(const shell::Context& ctx, std::string_view uri);

// The text handed to the system for an outside link: an https address as it was parsed; a
// mailto address rebuilt from its address and the fields to, cc, bcc, subject and body, each
// decoded and encoded afresh. A mailto field of any other name, after splitting on "&",
// "&amp;" (any case) and ";", in the query or in the fragment, refuses the link: mail programs
// read such links differently, and some attach the local file a field names.
shell::Result<std::string> outside_address(const url::Url& address);

inline constexpr const char* kAttachRefused = "Mail links that attach files are not opened";
inline constexpr const char* kMailFieldRefused =
    "Mail links with fields other than to, cc, bcc, subject and body are not opened";

// Hands the serialised address to the default handler of its scheme; checks nothing.
// The error is the opener's refusal text.
shell::Status open(shell::App& app, const url::Url& address);
// Parses first; text that does not parse answers the parser's error text.
shell::Status open(shell::App& app, const std::string& url);

// The open_external command, run at once: parser texts, the outside-link check, then open.
shell::Status open_external(shell::App& app, const std::string& url);

}  // namespace tolven_studio_lib::files
