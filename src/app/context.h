#pragma once
// The application's context compiled into the program: the shell's part and the app's own
// settings (the maker's service, updates, trust, the embedded page), immutable for the run.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_table.h"
#include "shell/app.h"
#include "shell/context.h"

namespace tolven_studio_lib {

struct AppContext {
  shell::Context shell;  // all the shell sees

  std::string platform_word;  // "linux", sent with the token exchange

  // the maker's service (build settings)
  std::string site_origin;
  std::string preview_origin;
  std::string download_page;

  // updater
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;  // standard base64 of the minisign public-key file
  bool require_signed_version = true;

  // extra PEM roots for account and update requests (the stand-in's CA in a run or test build;
  // empty in a release build)
  std::string extra_roots_pem;
  std::string_view builtin_roots_pem;

  // embedded page
  const Asset* (*find_asset)(std::string_view key) = nullptr;
  // bridge script (page side), run at document start in the main frame
  std::string_view bridge_script;
};

// Builds the context from the values fixed at build time. Throws std::runtime_error when a
// compiled-in value is unusable (the build checks them, so this means a broken build).
std::shared_ptr<const AppContext> build_context();

// The embedded page: exact-key lookup ("/index.html"), nullptr when absent.
const Asset* find_embedded_asset(std::string_view key);
// Every embedded entry, in no particular order.
std::span<const Asset> embedded_assets();

// The shell's part of `ctx`, alive as long as the whole.
inline std::shared_ptr<const shell::Context> shell_part(std::shared_ptr<const AppContext> ctx) {
  const shell::Context* part = &ctx->shell;
  return std::shared_ptr<const shell::Context>(std::move(ctx), part);
}

// How the app's modules reach the context through the app handle: managed state, registered
// once before set-up.
struct AppContextRef {
  std::shared_ptr<const AppContext> ctx;
};
inline void attach_context(shell::App& app, std::shared_ptr<const AppContext> ctx) {
  app.manage(std::make_shared<AppContextRef>(AppContextRef{std::move(ctx)}));
}
inline const AppContext& app_context(shell::App& app) { return *app.state<AppContextRef>().ctx; }

// An app handle over `ctx` with `host`, the context attached (tests and tools; the run has the
// runtime's handle).
inline std::unique_ptr<shell::App> make_app(std::shared_ptr<const AppContext> ctx, std::shared_ptr<shell::Host> host) {
  auto app = std::make_unique<shell::App>(shell_part(ctx), std::move(host));
  attach_context(*app, std::move(ctx));
  return app;
}

}  // namespace tolven_studio_lib
