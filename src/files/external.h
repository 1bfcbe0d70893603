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

// True for a mailto address with an `attach` or `attachment` field (any case, names also
// percent-encoded): some mail programs attach the local file it names.
bool attaches_file(const url::Url& address);

inline constexpr const char* kAttachRefused = "Mail links that attach files are not opened";

// Hands the serialised address to the default handler of its scheme; checks nothing.
// The error is the opener's refusal text.
shell::Status open(shell::App& app, const url::Url& address);
// Parses first; text that does not parse answers the parser's error text.
shell::Status open(shell::App& app, const std::string& url);

// The open_external command, run at once: parser texts, the outside-link check, then open.
shell::Status open_external(shell::App& app, const std::string& url);

}  // namespace tolven_studio_lib::files
