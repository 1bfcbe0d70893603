/*
 * Makes SIGTERM, SIGINT and SIGHUP quit the GApplication through GLib main-loop signal sources.
 */
#include "shell/signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <initializer_list>

#include "shell/pool.h"

namespace shell {

void quit_on_signals(GApplication* app) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        +[](gpointer data) -> gboolean {
          assert_main_thread();
          g_application_quit(G_APPLICATION(data));
          // Staying installed lets a repeated signal ask to quit again.
          return G_SOURCE_CONTINUE;
        },
        app);
  }
}

}  // namespace shell
