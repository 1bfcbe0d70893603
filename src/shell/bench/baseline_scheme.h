#pragma once
// Bench builds only: the plain custom-scheme carriage of command calls, kept as the baseline the
// benchmark measures the extension against. POST with the header x-tolven-baseline, from the app
// origin in window "main"; answers are the response.
#include <webkit2/webkit2.h>

#include <functional>

#include "shell/app.h"
#include "shell/command.h"

namespace shell::ipc::baseline {

void register_scheme(WebKitWebContext* web, App& app, std::function<bool(App&, Call&&)> dispatch);

}  // namespace shell::ipc::baseline
