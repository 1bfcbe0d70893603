#pragma once
// The application's one command handler: routes the page's eight commands to their bodies.
#include "shell/app.h"
#include "shell/command.h"

namespace tolven_studio_lib {

// Called on the main thread for calls that passed the access test. True when the name is one
// of the eight (the call is then answered, now or by a task); false leaves the call untouched.
bool dispatchCommand(shell::App& app, shell::Call&& call);

}  // namespace tolven_studio_lib
