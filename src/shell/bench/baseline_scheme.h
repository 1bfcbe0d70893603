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

// Wraps the dispatcher so that `bench_report` with the header x-bench answers without any
// command's own work: "bytes" answers x-bench-size fresh bytes, "size" the size of the body it got.
// Both carriages reach the same wrapper, so the benchmark times the carriage alone. The first
// call of any kind prints "first-command" to stdout.
std::function<bool(App&, Call&&)> bench_dispatch(std::function<bool(App&, Call&&)> inner);

}  // namespace shell::ipc::baseline
