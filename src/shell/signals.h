#pragma once
// Ending the run on SIGTERM, SIGINT and SIGHUP the way the Quit item does, so that the exit
// event (and with it an update waiting for the exit) is not skipped at logout or shutdown.
#include <gio/gio.h>

namespace shell {

// From the main loop: each of the three signals asks `app` to quit.
void quit_on_signals(GApplication* app);

}  // namespace shell
