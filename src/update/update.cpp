/*
 * Runs the application's update cycle on top of the shared `Updates` state. A detached thread
 * settles any interrupted install, waits, then checks on a fixed period; the menu item runs the
 * same check interactively on another task. A check either offers again an update already waiting
 * in `ready` or downloads and verifies a new one into it, with `busy` keeping two downloads from
 * overlapping. Installing happens when the user picks "Restart now" or at exit, and both paths
 * first take the update out of `ready` under `ready_m`, so one waiting entry is handed out only
 * once.
 */
#include "update/update.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "shell/pool.h"
#include "update/install.h"

namespace tolven_studio_lib::update {
namespace {

// Newline added and the text written in a single call, then flushed so the line shows at once.
void error_line(const std::string& line) {
  std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The download page as the notice writes it: host and path, no scheme.
std::string without_scheme(const std::string& address) {
  size_t sep = address.find("://");
  return sep == std::string::npos ? address : address.substr(sep + 3);
}

std::optional<Waiting> take(Updates& u) {
  std::lock_guard lk(u.ready_m);
  std::optional<Waiting> w = std::move(u.ready);
  // Moving out of an optional leaves it engaged with a moved-from value, so the reset is what
  // marks the slot empty.
  u.ready.reset();
  return w;
}

// Verifies and installs; the error is the failing step's text.
shell::Status verify_and_install(shell::App& app, Waiting w) {
  Updates& u = app.state<Updates>();
  // Verified again before installing; the install step runs only when this passes, reading from
  // the archive's open descriptor.
  shell::Status r = verify(w.release, w.archive);
  if (r) {
    InstallOptions opts;
    opts.bundle = u.install_root.empty() ? installation_folder() : u.install_root;
    opts.executable = u.executable;
    opts.identifier = app.context().identifier;
    opts.privileged_program = u.privileged_program;
    opts.max_unpacked_bytes = u.limits.unpacked_bytes;
    opts.version = w.release.version;
    opts.installed_version = app.context().version.to_string();
    r = install(w.archive.fd(), opts);
  }
  return r;  // the archive file goes with `w`
}

}  // namespace

void start(shell::App& app) {
  shell::App* a = &app;
  // The thread is detached and its loop has no exit, so it runs until the process ends and `a`
  // must stay valid that long.
  std::thread([a] {
    Updates* up = a->try_state<Updates>();
    // Without an `Updates` state no updates are checked and the thread ends at once.
    if (!up) return;
    Updates& u = *up;
    // An install that a kill interrupted is settled, and its working folders go.
    recover(u.install_root.empty() ? installation_folder() : u.install_root);
    std::this_thread::sleep_for(u.first_check);
    for (;;) {
      // Non-interactive: a found update still brings the prompt, but a failure goes only to stderr
      // and "nothing newer" shows nothing.
      shell::block_on([a] { check(*a, false); });
      std::this_thread::sleep_for(u.period);
    }
  }).detach();
}

shell::Result<shell::Menu> menu(shell::App& app) {
  shell::Menu m = shell::default_menu(app.context().product_name);
  shell::MenuEntry item;
  item.kind = shell::MenuEntry::Kind::Item;
  item.id = kMenuId;
  item.label = "Check for Updates\u2026";
  item.enabled = true;
  if (!m.entries.empty() && m.entries.front().kind == shell::MenuEntry::Kind::Submenu) {
    auto& children = m.entries.front().children;
    // Index 1 puts the item after the first entry; an empty submenu gets it at index 0, and a menu
    // whose first entry is not a submenu is returned without it.
    children.insert(children.begin() + (children.empty() ? 0 : 1), std::move(item));
  }
  return m;
}

void on_menu(shell::App& app, const std::string& id) {
  if (id != kMenuId) return;
  shell::App* a = &app;
  // The check runs on a spawned task so the main thread is not held by the network.
  shell::spawn([a] { check_now(*a); });
}

shell::Result<std::optional<std::string>> download(shell::App& app) {
  auto cfg = make_updater(app_context(app));
  if (!cfg) return shell::Err{cfg.error()};
  // A fresh config is built each time, with the limits copied from the shared state.
  cfg.value().limits = app.state<Updates>().limits;
  auto found = check(cfg.value());
  if (!found) return shell::Err{found.error()};
  if (!found.value()) return std::optional<std::string>();
  Release release = std::move(*found.value());
  auto archive = update::download(release);
  if (!archive) return shell::Err{archive.error()};
  std::string version = release.version;
  Updates& u = app.state<Updates>();
  std::optional<Waiting> dropped;  // its folder is removed after the lock is released
  {
    std::lock_guard lk(u.ready_m);
    // A previously waiting update is swapped out here; `dropped` outlives the lock scope, so its
    // folder is removed only after the lock is released.
    dropped = std::move(u.ready);
    u.ready = Waiting{std::move(release), std::move(archive.value())};
  }
  return std::optional<std::string>(version);
}

void check(shell::App& app, bool interactive) {
  Updates* up = app.try_state<Updates>();
  if (!up) return;
  Updates& u = *up;
  std::optional<std::string> waiting;
  {
    std::lock_guard lk(u.ready_m);
    if (u.ready) waiting = u.ready->release.version;
  }
  // While an update waits, no new check is made: an interactive check prompts again, a background
  // one returns silently.
  if (waiting) {
    if (interactive) ask(app, *waiting);
    return;
  }
  // If another check is already downloading, this one returns without any message, even when
  // interactive.
  if (u.busy.exchange(true)) return;
  shell::Result<std::optional<std::string>> r = std::optional<std::string>();
  {
    // Cleared however the download step ends, exceptions included.
    struct BusyMark {
      std::atomic<bool>& busy;
      ~BusyMark() { busy.exchange(false); }
    } mark{u.busy};
    // Exceptions from the download step become an ordinary error so they reach the same report
    // below.
    try {
      r = download(app);
    } catch (const std::exception& e) {
      r = shell::Err{e.what()};
    }
  }

  if (!r) {
    error_line("update check failed: " + r.error());
    if (interactive) shell::notice(app, "TOLVEN Studio could not check for updates. Check your connection and try again.");
  } else if (r.value()) {
    ask(app, *r.value());
  } else if (interactive) {
    shell::notice(app, "TOLVEN Studio " + app.context().version.to_string() + " is the latest version.");
  }
}

void check_now(shell::App& app) { check(app, true); }

void ask(shell::App& app, const std::string& version) {
  shell::focus_main_window(app);
  shell::MessageDialog d;
  d.kind = shell::MessageDialog::Kind::Info;
  d.title = "Update TOLVEN Studio";
  d.message = "TOLVEN Studio " + version +
              " is ready to install. Let a render finish and save your work, then restart to update. If you "
              "choose Later, it installs the next time you quit TOLVEN Studio.";
  d.ok_label = "Restart now";
  d.cancel_label = "Later";
  shell::App* a = &app;
  // Choosing Later does nothing here, so the update stays in `ready` for install_on_exit.
  app.host().message(std::move(d), [a](bool restart) {
    if (restart) install_now(*a);
  });
}

void install_now(shell::App& app) {
  auto w = take(app.state<Updates>());
  if (!w) return;
  shell::Status r = verify_and_install(app, std::move(*w));
  if (r) {
    app.host().exit(true);
    return;
  }
  // The update was already taken and its archive dropped inside verify_and_install, so a failed
  // install is not retried at exit.
  error_line("update install failed: " + r.error());
  shell::notice(app, "TOLVEN Studio could not install the update. Download the latest version from " +
                without_scheme(app_context(app).download_page) + ".");
}

void install_on_exit(shell::App& app) {
  Updates* u = app.try_state<Updates>();
  if (!u) return;
  auto w = take(*u);
  if (!w) return;
  shell::Status r = verify_and_install(app, std::move(*w));
  // At quit a failure is only logged; the user is not told.
  if (!r) error_line("update install on quit failed: " + r.error());
}

}  // namespace tolven_studio_lib::update
