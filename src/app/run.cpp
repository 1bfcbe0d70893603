/*
 * Starts the application: builds the compiled-in context on a dedicated thread, hands its shell
 * part to the runtime, registers handlers for second instances, the menu, the app scheme, set-up
 * and run events, then runs. Set-up restores the account, listens for deep links, opens the main
 * window with the navigation policy and command router, and starts the updater. The context and
 * the shared account and update state are attached to the app handle before the runtime runs,
 * which is how every handler finds them.
 */
#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/assets.h"
#include "app/context.h"
#include "url/url.h"
#include "account/account.h"
#include "files/policy.h"
#include "app/dispatch.h"
#include "update/update.h"

namespace tolven_studio_lib {

namespace {

// The context is large and built once; give it a thread with room to spare.
std::shared_ptr<const AppContext> context_on_big_stack() {
  // The job lives on this thread's stack; the builder writes into it, and pthread_join makes that
  // write visible before it is read.
  struct Job {
    std::shared_ptr<const AppContext> ctx;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8u << 20 is 8,388,608 bytes, that is 8 MiB.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  auto body = +[](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->ctx = build_context();
    } catch (const std::exception& e) {
      j->error = e.what();
    }
    return nullptr;
  };
  if (pthread_create(&t, &attr, body, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(shell::kStartFailedExitCode);
  }
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
  // Any failure to build ends the process with the start-failed code rather than starting without
  // a context.
  if (!job.ctx) {
    std::fprintf(stderr, "the application context could not be built: %s\n", job.error.c_str());
    std::exit(shell::kStartFailedExitCode);
  }
  return job.ctx;
}

}  // namespace

void onDeepLink(shell::App& app, const std::string& payload) {
  // URLs are handled in payload order; an unusable payload handles none.
  for (const auto& u : deep_link_urls(payload)) account::handle(app, u);
}

// The arguments are ignored: deep links arrive as their own event, never this way.
void onSecondInstance(shell::App& app, const std::vector<std::string>&, const std::string&) { shell::focus_main_window(app); }

void onRunEvent(shell::App& app, shell::RunEvent event) {
  if (event == shell::RunEvent::Exit) update::install_on_exit(app);
}

shell::Status setup(shell::App& app, shell::Runtime& rt) {
  account::restore(app);
  rt.listen("deep-link://new-url", [&app](const std::string& payload) { onDeepLink(app, payload); });

  const AppContext& ctx = app_context(app);
  shell::WindowSpec spec;
  spec.label = shell::kMainWindow;
  spec.title = ctx.shell.product_name;
  spec.url = ctx.shell.app_origin() + "/index.html";
  spec.width = 1440;
  spec.height = 920;
  spec.min_width = 1100;
  spec.min_height = 700;
  spec.background = shell::Rgba{11 / 255.0, 11 / 255.0, 12 / 255.0, 1.0};
  spec.dark = true;
  spec.top_frame_script = std::string(ctx.bridge_script);
  spec.navigation = [&app](const shell::Navigation& n) { return files::decide(app.context(), n); };
  spec.commands = dispatchCommand;
  // A window that cannot be created ends set-up with its status, so the updater is never started.
  if (auto s = rt.create_window(spec); !s) return s;

  update::start(app);
  return shell::ok();
}

int run(int argc, char** argv) {
  auto ctx = context_on_big_stack();
  shell::Runtime rt(shell_part(ctx));
  shell::App& app = rt.app();
  // Attached before any handler can run, since app_context reads this managed state.
  attach_context(app, ctx);

  // Single instance, deep links, dialogs and the opener are the runtime's own.
  rt.on_second_instance([](shell::App& a, std::vector<std::string> args, std::string cwd) {
    onSecondInstance(a, args, cwd);
  });
  rt.on_menu([](shell::App& a) { return update::menu(a); },
             [](shell::App& a, const std::string& id) { update::on_menu(a, id); });
  app.manage(std::make_shared<account::Account>());
  app.manage(std::make_shared<update::Updates>());
  // The embedded page, answered off the main thread.
  rt.register_uri_scheme(ctx->shell.app_scheme,
                         [](shell::App& a, const std::string& uri) { return assets::serve(app_context(a), uri); });
  rt.on_setup([&rt](shell::App& a) { return setup(a, rt); });
  rt.on_run_event(onRunEvent);
  return rt.run(argc, argv);
}

}  // namespace tolven_studio_lib
