#pragma once
#include <string>
#include <vector>

#include "app/deep_link.h"
#include "shell/app.h"
#include "shell/runtime.h"

namespace tolven_studio_lib {

// Builds and runs the application; returns when it has ended.
int run(int argc, char** argv);

// The parts of start-up other code and tests reach.
shell::Status setup(shell::App& app, shell::Runtime& rt);
void onDeepLink(shell::App& app, const std::string& payload);
void onSecondInstance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
void onRunEvent(shell::App& app, shell::RunEvent event);

}  // namespace tolven_studio_lib
