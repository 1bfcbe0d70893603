#pragma once
// WebKit side of our custom schemes. Internal to the shell.
#include <webkit2/webkit2.h>

#include <string>

#include "shell/scheme.h"

namespace shell {

// Registers `name` on `web` as a secure, CORS-enabled scheme answered by `callback`;
// `free_data` ends `data` with the web context.
void register_scheme(WebKitWebContext* web, const std::string& name, WebKitURISchemeRequestCallback callback,
                     gpointer data, GDestroyNotify free_data);

// Main thread: answers `request` with `response`, its body handed over without a copy.
void finish(WebKitURISchemeRequest* request, SchemeResponse response);

}  // namespace shell
