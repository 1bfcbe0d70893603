#include "update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "shell/file_write.h"

extern char** environ;

namespace tolven_studio_lib::update {
namespace fs = std::filesystem;
namespace {

using shell::Err;

// Working folders: "tolven-update-*" in the temp folder, ".tolven-update-*" beside the installation.
constexpr const char* kWorkName = "tolven-update-";

std::string sys_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

std::optional<dev_t> device_of(const fs::path& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

std::string read_small_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s(4096, '\0');
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

shell::Status sync_dir(const fs::path& p) { return sync_path(p, O_DIRECTORY); }

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Runs the privileged program with the script; true when it reports success.
bool run_privileged(const std::string& program, const std::string& script) {
  std::vector<std::string> args = {program, "/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A working folder, locked for as long as this object lives so that no other process settles
// it meanwhile; removed with everything in it at the end unless kept.
class WorkDir {
 public:
  static shell::Result<std::unique_ptr<WorkDir>> make(const fs::path& in, bool hidden) {
    std::string tmpl = (in / ((hidden ? "." : "") + std::string(kWorkName) + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) return Err{sys_error("could not create a folder in " + in.string(), errno)};
    auto w = std::unique_ptr<WorkDir>(new WorkDir(tmpl));
    w->fd_ = open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (w->fd_ < 0 || flock(w->fd_, LOCK_EX) != 0) return Err{sys_error("could not lock " + tmpl, errno)};
    return w;
  }
  ~WorkDir() {
    std::error_code ec;
    if (!keep_) fs::remove_all(path_, ec);
    if (fd_ >= 0) close(fd_);
  }
  const fs::path& path() const { return path_; }
  fs::path fresh() const { return path_ / "new"; }
  fs::path aside() const { return path_ / "old"; }
  void keep() { keep_ = true; }

 private:
  explicit WorkDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
  int fd_ = -1;
  bool keep_ = false;
};

// Written before the first rename: names the installation the folder's contents belong to.
shell::Status write_journal(const WorkDir& w, const fs::path& bundle) {
  shell::Status written = shell::write_new_file(w.path() / "journal", "bundle " + bundle.string() + "\n", 0644);
  if (!written) return written;
  return sync_dir(w.path());
}

std::optional<fs::path> journal_bundle(const fs::path& w) {
  std::string text = read_small_file(w / "journal");
  if (text.rfind("bundle ", 0) != 0 || text.back() != '\n') return std::nullopt;
  return fs::path(text.substr(7, text.size() - 8));
}

bool is_work_name(const std::string& name) {
  return name.rfind(kWorkName, 0) == 0 || name.rfind(std::string(".") + kWorkName, 0) == 0;
}

// One working folder left by an earlier run: the installation path gets a whole app back if it
// lost it, then the folder goes. Folders of other installations, and ones in use, stay.
shell::Status settle(const fs::path& w, const fs::path& bundle) {
  int fd = open(w.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return shell::ok();  // not ours to read
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return shell::ok();  // an install in progress
  auto target = journal_bundle(w);
  bool journaled = exists_nofollow(w / "journal");
  if (journaled && (!target || *target != bundle)) return shell::ok();
  bool holds_an_app = exists_nofollow(w / "new") || exists_nofollow(w / "old");
  if (journaled && !exists_nofollow(bundle) && holds_an_app) {
    // Killed between the two moves: the new folder is whole (flushed before), else the old one.
    fs::path from = exists_nofollow(w / "new") ? w / "new" : w / "old";
    if (std::rename(from.c_str(), bundle.c_str()) != 0)
      return Err{sys_error("could not put " + from.string() + " back at " + bundle.string(), errno)};
    if (auto ok = sync_dir(bundle.parent_path()); !ok) return ok;
  }
  std::error_code ec;
  fs::remove_all(w, ec);
  if (ec) return Err{"could not remove " + w.string() + ": " + ec.message()};
  return shell::ok();
}

shell::Status settle_in(const fs::path& dir, const fs::path& bundle) {
  DIR* d = opendir(dir.c_str());
  if (!d) return shell::ok();
  std::vector<fs::path> found;
  while (dirent* e = readdir(d))
    if (is_work_name(e->d_name)) found.push_back(dir / e->d_name);
  closedir(d);
  shell::Status result = shell::ok();
  for (const auto& w : found)
    if (auto ok = settle(w, bundle); !ok) result = ok;
  return result;
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

fs::path running_executable(const InstallOptions& opts) {
  if (!opts.executable.empty()) return opts.executable;
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

// Where the archive is unpacked: a folder on the installation's file system, in the temp
// folder when it is there, else beside the installation; elsewhere only for the privileged way.
struct Place {
  std::unique_ptr<WorkDir> work;
  bool same_fs = true;
};

shell::Result<Place> choose_place(const fs::path& bundle) {
  fs::path parent = bundle.parent_path(), tmp = temp_dir();
  auto dev = device_of(bundle);
  if (!dev || device_of(parent) != dev) return Err{"temp directory is not on the same mount point as the app"};
  if (device_of(tmp) == dev)
    if (auto w = WorkDir::make(tmp, false)) return Place{std::move(w.value()), true};
  if (access(parent.c_str(), W_OK) == 0)
    if (auto w = WorkDir::make(parent, true)) return Place{std::move(w.value()), true};
  // Only an administrator may write there: stage in the temp folder, the script moves it over.
  auto w = WorkDir::make(tmp, false);
  if (!w) return Err{w.error()};
  return Place{std::move(w.value()), false};
}

void step(const InstallOptions& opts, std::string_view name) {
  if (opts.at_step) opts.at_step(name);
}

enum class Swap { Done, Refused };

// The replacement as this user: journal, then the atomic exchange, else two moves. Refused
// when this user may not replace the folder; an error when a step failed.
shell::Result<Swap> swap_in(const WorkDir& w, const InstallOptions& opts) {
  const fs::path& bundle = opts.bundle;
  if (auto ok = write_journal(w, bundle); !ok) return Err{ok.error()};
  step(opts, "journaled");
  fs::path fresh = w.fresh(), aside = w.aside();
  if (opts.atomic_exchange &&
      renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
    step(opts, "exchanged");
  } else if (opts.atomic_exchange && refused(errno)) {
    return Swap::Refused;
  } else if (std::rename(bundle.c_str(), aside.c_str()) != 0) {
    if (refused(errno)) return Swap::Refused;
    return Err{sys_error("could not move the installed app aside", errno)};
  } else {
    step(opts, "moved-aside");
    if (std::rename(fresh.c_str(), bundle.c_str()) != 0) {
      int err = errno;
      if (std::rename(aside.c_str(), bundle.c_str()) == 0 && refused(err)) return Swap::Refused;
      return Err{sys_error("could not move the new app into place", err)};
    }
    step(opts, "moved-in");
  }
  sync_dir(bundle.parent_path());
  return Swap::Done;
}

std::optional<ino_t> inode_of(const fs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// The administrator's way; a script that died half-way is settled at once, as administrator
// when this user may not. It worked when another folder than before is in place.
bool swap_privileged(const WorkDir& w, const InstallOptions& opts) {
  auto before = inode_of(opts.bundle);
  run_privileged(opts.privileged_program, privileged_script(w.fresh(), opts.bundle));
  recover(opts.bundle);
  if (!exists_nofollow(opts.bundle)) run_privileged(opts.privileged_program, privileged_script("", opts.bundle));
  auto after = inode_of(opts.bundle);
  return after && after != before;
}

// The swap as administrator, after B (the installation), P (its folder) and S (the staged
// app, empty to only settle). Leftovers of an earlier run first: the same rule as the
// unprivileged settling.
constexpr const char* kPrivilegedSwap = R"sh(settle() {
  w=$1
  [ -d "$w" ] || return 0
  flock -n "$w" true 2>/dev/null || return 0  # an install in progress
  if [ -f "$w/journal" ] && [ "$(cat -- "$w/journal")" != "bundle $B" ]; then return 0; fi
  if [ ! -e "$B" ] && [ ! -L "$B" ]; then
    [ -f "$w/journal" ] || return 0
    if [ -d "$w/new" ]; then mv -T -- "$w/new" "$B" || return 1
    else mv -T -- "$w/old" "$B" || return 1; fi
    sync
  fi
  rm -rf -- "$w"
}
for w in "$P"/.tolven-update-*; do settle "$w" || exit 1; done
[ -n "$S" ] || exit 0
W=$(mktemp -d "$P/.tolven-update-XXXXXX") || exit 1
chmod 755 "$W"
fail() { rm -rf -- "$W"; exit 1; }
mv -T -- "$S" "$W/new" || fail
chown -hR --reference="$B" -- "$W/new" || fail
chmod --reference="$B" -- "$W/new" || fail
sync
# step: staged
printf 'bundle %s\n' "$B" > "$W/journal" || fail
sync
# step: journaled
if mv --exchange -T -- "$W/new" "$B" 2>/dev/null; then
  # step: exchanged
  rm -rf -- "$W"
  exit 0
fi
mv -T -- "$B" "$W/old" || fail
# step: moved-aside
if ! mv -T -- "$W/new" "$B"; then mv -T -- "$W/old" "$B"; fail; fi
# step: moved-in
sync
rm -rf -- "$W"
)sh";

}  // namespace

fs::path installation_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path();
}

shell::Status check_installation(const fs::path& bundle, const fs::path& executable, std::string_view identifier) {
  auto refuse = [&](const std::string& why) {
    return Err{bundle.string() + " is not this application's installation folder: " + why};
  };
  fs::path rel = executable.parent_path().filename() / executable.filename();
  struct stat in_bundle, running;
  if (stat(executable.c_str(), &running) != 0) return refuse(sys_error("cannot read " + executable.string(), errno));
  if (lstat((bundle / rel).c_str(), &in_bundle) != 0 || in_bundle.st_dev != running.st_dev ||
      in_bundle.st_ino != running.st_ino)
    return refuse("it does not hold the running program at " + rel.string());
  fs::path marker = bundle / kMarkerName;
  struct stat st;
  if (lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("it has no " + std::string(kMarkerName));
  std::string text = read_small_file(marker);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text != identifier) return refuse(std::string(kMarkerName) + " names another application");
  return shell::ok();
}

shell::Status recover(const fs::path& bundle) {
  shell::Status a = settle_in(temp_dir(), bundle);
  shell::Status b = settle_in(bundle.parent_path(), bundle);
  return a ? b : a;
}

std::string privileged_script(const fs::path& stage, const fs::path& bundle) {
  return "set -u\nB=" + shell_quote(bundle.string()) + "\nP=" + shell_quote(bundle.parent_path().string()) +
         "\nS=" + shell_quote(stage.string()) + "\n" + kPrivilegedSwap;
}

fs::path preserve_previous(const fs::path& bundle, const fs::path& aside, const fs::path& home) {
  std::string name = bundle.stem().string() + " (previous version)";
  if (bundle.has_extension()) name += bundle.extension().string();
  for (const fs::path& dir : {bundle.parent_path(), home}) {
    if (dir.empty()) continue;
    fs::path to = dir / name;
    if (exists_nofollow(to)) continue;
    if (std::rename(aside.c_str(), to.c_str()) == 0) return to;
  }
  return aside;
}

shell::Status install(int archive_fd, const InstallOptions& opts) {
  const fs::path& bundle = opts.bundle;
  fs::path exe = running_executable(opts);
  if (auto ok = check_installation(bundle, exe, opts.identifier); !ok) return ok;
  recover(bundle);  // what an earlier kill left; a failure here is retried next time

  auto place = choose_place(bundle);
  if (!place) return Err{place.error()};
  WorkDir& w = *place.value().work;
  if (mkdir(w.fresh().c_str(), 0700) != 0) return Err{sys_error("could not create a folder in " + w.path().string(), errno)};
  ArchiveNeeds needs = archive_needs(exe, opts.identifier, opts.max_unpacked_bytes);
  if (auto ok = extract_archive(archive_fd, w.fresh(), needs); !ok) return ok;
  if (chmod(w.fresh().c_str(), 0755) != 0) return Err{sys_error("could not set permissions", errno)};
  step(opts, "extracted");

  shell::Result<Swap> how = Swap::Refused;
  if (place.value().same_fs && !opts.privileged_only) how = swap_in(w, opts);
  shell::Status swapped = how ? shell::ok() : shell::Status(Err{how.error()});
  if (how && how.value() == Swap::Refused && !swap_privileged(w, opts))
    swapped = Err{"Failed to move the new app into place"};
  if (swapped) {
    utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);  // tell watchers the folder changed
    return shell::ok();
  }
  if (!exists_nofollow(bundle) && exists_nofollow(w.aside())) {
    const char* home = std::getenv("HOME");
    fs::path left = preserve_previous(bundle, w.aside(), home ? fs::path(home) : fs::path());
    if (left == w.aside()) w.keep();
    return Err{"failed to install the update and to restore the previous app, which was left at " + left.string()};
  }
  return swapped;
}

}  // namespace tolven_studio_lib::update
