#include "update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "shell/file_write.h"
#include "shell/semver.h"

extern char** environ;

namespace tolven_studio_lib::update {
namespace fs = std::filesystem;
namespace {

using shell::Err;

// "bundle ", a path and a line break.
constexpr uint64_t kJournalMax = 8 + PATH_MAX;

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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) close(std::exchange(fd_, -1));
  }
  int fd_ = -1;
};

// A folder inside the folder open at `dirfd`, opened without following a link or blocking.
Fd open_folder_at(int dirfd, const char* name) {
  return Fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

bool remove_entry_at(int dirfd, const std::string& name);

// The names in the folder open at `fd`, without "." and ".."; nullopt when it cannot be read.
std::optional<std::vector<std::string>> names_in(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);  // closedir closes its own descriptor
  DIR* d = copy < 0 ? nullptr : fdopendir(copy);
  if (!d) {
    if (copy >= 0) close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(d);
  return names;
}

// Removes what the folder open at `fd` holds, never following a link out of it.
bool empty_folder(int fd) {
  auto names = names_in(fd);
  if (!names) return false;
  bool all = true;
  for (const auto& n : *names) all = remove_entry_at(fd, n) && all;
  return all;
}

bool remove_entry_at(int dirfd, const std::string& name) {
  if (unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  Fd sub = open_folder_at(dirfd, name.c_str());
  if (!sub.valid()) return false;
  fchmod(sub.get(), 0700);  // an unpacked folder may have come without write permission
  return empty_folder(sub.get()) && unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0;
}

shell::Status sync_fd(int fd, const fs::path& shown) {
  if (fsync(fd) != 0) return Err{sys_error("could not flush " + shown.string(), errno)};
  return shell::ok();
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

// A working folder that this process made (mode 0700), locked for as long as this object lives
// so that no other process settles it meanwhile. Every step goes through its descriptor; its
// path is trusted only while it still names that same folder. Emptied and removed at the end
// unless kept.
class WorkDir {
 public:
  static shell::Result<std::unique_ptr<WorkDir>> make(const fs::path& in, bool hidden) {
    std::string tmpl = (in / ((hidden ? "." : "") + std::string(kWorkName) + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) return Err{sys_error("could not create a folder in " + in.string(), errno)};
    fs::path made = tmpl;
    auto w = std::unique_ptr<WorkDir>(new WorkDir(made));
    w->parent_ = Fd(open(in.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!w->parent_.valid()) return Err{sys_error("could not open " + in.string(), errno)};
    w->fd_ = open_folder_at(w->parent_.get(), w->name().c_str());
    if (!w->fd_.valid() || flock(w->fd_.get(), LOCK_EX) != 0) return Err{sys_error("could not lock " + tmpl, errno)};
    return w;
  }
  ~WorkDir() {
    if (keep_ || !fd_.valid()) return;
    empty_folder(fd_.get());
    if (still_here()) unlinkat(parent_.get(), name().c_str(), AT_REMOVEDIR);
  }
  const fs::path& path() const { return path_; }
  std::string name() const { return path_.filename().string(); }
  int fd() const { return fd_.get(); }
  // A path that reaches this folder whatever its own path names meanwhile.
  fs::path fd_path() const { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_.get()); }
  fs::path fresh() const { return path_ / "new"; }
  fs::path aside() const { return path_ / "old"; }
  void keep() { keep_ = true; }

  // Refused when the folder's path no longer names this folder (renamed away, a link put there).
  shell::Status still_here() const {
    struct stat at, held;
    if (fstatat(parent_.get(), name().c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || fstat(fd_.get(), &held) != 0 ||
        !same_file(at, held))
      return Err{"the working folder " + path_.string() + " was replaced"};
    return shell::ok();
  }

 private:
  explicit WorkDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
  Fd parent_, fd_;
  bool keep_ = false;
};

// Written before the first rename: names the installation the folder's contents belong to.
shell::Status write_journal(const WorkDir& w, const fs::path& bundle) {
  fs::path shown = w.path() / "journal";
  Fd f(openat(w.fd(), "journal", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.valid()) return Err{sys_error("could not write " + shown.string(), errno)};
  if (int err = shell::write_all(f.get(), "bundle " + bundle.string() + "\n"))
    return Err{sys_error("could not write " + shown.string(), err)};
  if (auto ok = sync_fd(f.get(), shown); !ok) return ok;
  return sync_fd(w.fd(), w.path());
}

// The installation a journal names.
shell::Result<fs::path> journal_bundle(int wfd, const fs::path& w) {
  auto text = read_regular_file(wfd, "journal", w / "journal", kJournalMax);
  if (!text) return Err{text.error()};
  const std::string& t = text.value();
  if (t.rfind("bundle ", 0) != 0 || t.back() != '\n') return Err{(w / "journal").string() + " is not a journal"};
  return fs::path(t.substr(7, t.size() - 8));
}

bool is_work_name(const std::string& name) {
  return name.rfind(kWorkName, 0) == 0 || name.rfind(std::string(".") + kWorkName, 0) == 0;
}

// Owned by this user and writable by nobody else: only such a folder can be one this program made.
bool own_private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Puts the new folder, else the old one, of the working folder at the empty installation path.
shell::Status put_back(int wfd, const fs::path& w, const fs::path& bundle) {
  for (const char* from : {"new", "old"}) {
    struct stat st;
    if (fstatat(wfd, from, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    int rc = renameat2(wfd, from, AT_FDCWD, bundle.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) rc = renameat(wfd, from, AT_FDCWD, bundle.c_str());
    if (rc != 0) return Err{sys_error("could not put " + (w / from).string() + " back at " + bundle.string(), errno)};
    return sync_dir(bundle.parent_path());
  }
  return shell::ok();
}

// One working folder left by an earlier run: the installation path gets a whole app back if it
// lost it, then the folder goes. Folders of other installations, and ones in use, stay; so do
// folders that are not this user's own, and ones whose journal cannot be trusted (an error).
shell::Status settle(int in_fd, const fs::path& in, const std::string& name, const fs::path& bundle) {
  fs::path w = in / name;
  auto alone = [&](const std::string& why) { return Err{"left " + w.string() + " alone: " + why}; };
  struct stat named, held;
  if (fstatat(in_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return shell::ok();  // gone meanwhile
  if (!own_private_folder(named)) return alone("it is not a folder of this user's own");
  Fd wfd = open_folder_at(in_fd, name.c_str());
  if (!wfd.valid() || fstat(wfd.get(), &held) != 0 || !same_file(named, held))
    return alone("it changed while it was opened");
  if (flock(wfd.get(), LOCK_EX | LOCK_NB) != 0) return shell::ok();  // an install in progress
  struct stat journal;
  if (fstatat(wfd.get(), "journal", &journal, AT_SYMLINK_NOFOLLOW) == 0) {
    auto target = journal_bundle(wfd.get(), w);
    if (!target) return alone(target.error());
    if (target.value() != bundle) return shell::ok();
    if (!exists_nofollow(bundle))
      if (auto ok = put_back(wfd.get(), w, bundle); !ok) return ok;
  }
  // Without a journal nothing was moved yet: only unpacked files to drop.
  if (!empty_folder(wfd.get()) || unlinkat(in_fd, name.c_str(), AT_REMOVEDIR) != 0)
    return Err{sys_error("could not remove " + w.string(), errno)};
  return shell::ok();
}

shell::Status settle_in(const fs::path& dir, const fs::path& bundle) {
  Fd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto names = dfd.valid() ? names_in(dfd.get()) : std::nullopt;
  if (!names) return shell::ok();
  std::string errors;
  for (const auto& name : *names) {
    if (!is_work_name(name)) continue;
    if (auto ok = settle(dfd.get(), dir, name, bundle); !ok) errors += (errors.empty() ? "" : "; ") + ok.error();
  }
  if (!errors.empty()) return Err{errors};
  return shell::ok();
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

// The installation folder, open and locked for one install at a time. Another install that
// holds it makes this one fail at once rather than wait (a lock held for ever would hang the
// exit that installs).
struct Installation {
  Fd fd;
  struct stat st {};

  static shell::Result<Installation> lock(const fs::path& bundle) {
    Installation i;
    i.fd = Fd(open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!i.fd.valid() || fstat(i.fd.get(), &i.st) != 0) return Err{sys_error("could not open " + bundle.string(), errno)};
    if (flock(i.fd.get(), LOCK_EX | LOCK_NB) != 0) return Err{"another update of " + bundle.string() + " is being installed"};
    return i;
  }
  // The path still names the folder that was checked and locked.
  shell::Status unchanged(const fs::path& bundle) const {
    struct stat now;
    if (lstat(bundle.c_str(), &now) != 0 || !same_file(now, st))
      return Err{bundle.string() + " was replaced while the update was being installed"};
    return shell::ok();
  }
  std::string identity() const { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); }
};

enum class Swap { Done, Refused };

// The replacement as this user, through the working folder's descriptor: journal, then the
// atomic exchange, else two moves. Refused when this user may not replace the folder; an error
// when a step failed or the working folder was replaced.
shell::Result<Swap> swap_in(const WorkDir& w, const Installation& inst, const InstallOptions& opts) {
  const fs::path& bundle = opts.bundle;
  if (auto ok = w.still_here(); !ok) return Err{ok.error()};
  if (auto ok = write_journal(w, bundle); !ok) return Err{ok.error()};
  step(opts, "journaled");
  if (auto ok = w.still_here(); !ok) return Err{ok.error()};
  if (auto ok = inst.unchanged(bundle); !ok) return Err{ok.error()};
  const char* b = bundle.c_str();
  if (opts.atomic_exchange && renameat2(w.fd(), "new", AT_FDCWD, b, RENAME_EXCHANGE) == 0) {
    step(opts, "exchanged");
  } else if (opts.atomic_exchange && refused(errno)) {
    return Swap::Refused;
  } else if (renameat(AT_FDCWD, b, w.fd(), "old") != 0) {
    if (refused(errno)) return Swap::Refused;
    return Err{sys_error("could not move the installed app aside", errno)};
  } else {
    // The installation path is empty until the next call: where the exchange is refused, no
    // single step replaces a folder that is not empty.
    step(opts, "moved-aside");
    if (renameat(w.fd(), "new", AT_FDCWD, b) != 0) {
      int err = errno;
      if (renameat(w.fd(), "old", AT_FDCWD, b) == 0 && refused(err)) return Swap::Refused;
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
bool swap_privileged(const WorkDir& w, const Installation& inst, const InstallOptions& opts) {
  if (!inst.unchanged(opts.bundle)) return false;  // the working folder is checked by the caller
  auto before = inode_of(opts.bundle);
  // The staged folder through this process's descriptor: a working folder swapped for a link
  // meanwhile is not followed.
  run_privileged(opts.privileged_program,
                 privileged_script(w.fd_path() / "new", opts.bundle, inst.identity(), opts.atomic_exchange));
  recover(opts.bundle);
  if (!exists_nofollow(opts.bundle)) run_privileged(opts.privileged_program, privileged_script("", opts.bundle));
  auto after = inode_of(opts.bundle);
  return after && after != before;
}

// The swap as administrator, after B (the installation), P (its folder), I (the identity B
// must still have), S (the staged app, empty to only settle) and X (the number of the
// renameat2 system call, empty where the exchange is not to be tried). Nothing here follows a
// link on the installation's behalf; names are compared as bytes, never through $(...), which
// drops trailing line breaks. Leftovers of an earlier run first: the same rule as the
// unprivileged settling (root's own folders only).
constexpr const char* kPrivilegedSwap = R"sh(journal_names_b() { printf 'bundle %s\n' "$B" | cmp -s - "$1"; }
restore() {
  if [ ! -e "$B" ] && [ ! -L "$B" ]; then
    if [ -d "$1/new" ] && [ ! -L "$1/new" ]; then mv -T -- "$1/new" "$B" || return 1
    elif [ -d "$1/old" ] && [ ! -L "$1/old" ]; then mv -T -- "$1/old" "$B" || return 1; fi
    sync
  fi
}
settle() {
  w=$1
  [ -d "$w" ] && [ ! -L "$w" ] || return 0
  [ -n "$(find "$w" -maxdepth 0 -user "$(id -u)" ! -perm /022)" ] || return 0
  flock -n "$w" true 2>/dev/null || return 0  # an install in progress
  if [ -e "$w/journal" ] || [ -L "$w/journal" ]; then
    [ -f "$w/journal" ] && [ ! -L "$w/journal" ] || return 0
    journal_names_b "$w/journal" || return 0
    restore "$w" || return 1
  fi
  rm -rf -- "$w"
}
exchange() {
  [ -n "$X" ] && command -v perl >/dev/null 2>&1 &&
    perl -e 'exit(syscall($ARGV[0], -100, $ARGV[1], -100, $ARGV[2], 2) == 0 ? 0 : 1)' "$X" "$1" "$2"
}
for w in "$P"/.tolven-update-*; do settle "$w" || exit 1; done
[ -n "$S" ] || exit 0
[ -d "$B" ] && [ ! -L "$B" ] && [ "$(stat -c %d:%i -- "$B")" = "$I" ] || exit 1
[ -d "$S" ] && [ ! -L "$S" ] || exit 1
W=$(mktemp -d "$P/.tolven-update-XXXXXX") || exit 1
exec 9<"$W" && flock -n 9 || { rm -rf -- "$W"; exit 1; }
fail() { restore "$W"; rm -rf -- "$W"; exit 1; }
trap fail TERM INT HUP
mv -T -- "$S" "$W/new" || fail
[ -d "$W/new" ] && [ ! -L "$W/new" ] || fail
chown -hR -- "$(stat -c %u:%g -- "$B")" "$W/new" || fail
chmod -- "$(stat -c %a -- "$B")" "$W/new" || fail
sync
# step: staged
printf 'bundle %s\n' "$B" > "$W/journal" || fail
sync
# step: journaled
if exchange "$W/new" "$B"; then
  # step: exchanged
  trap - TERM INT HUP
  rm -rf -- "$W"
  exit 0
fi
mv -T -- "$B" "$W/old" || fail
# step: moved-aside
if ! mv -T -- "$W/new" "$B"; then mv -T -- "$W/old" "$B"; fail; fi
# step: moved-in
trap - TERM INT HUP
sync
rm -rf -- "$W"
)sh";

}  // namespace

fs::path installation_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path();
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

shell::Result<std::string> read_regular_file(int dirfd, const fs::path& name, const fs::path& shown,
                                             uint64_t max_bytes) {
  Fd f(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.valid()) {
    if (errno == ELOOP) return Err{shown.string() + " is a link"};
    return Err{sys_error("could not open " + shown.string(), errno)};
  }
  struct stat st;
  if (fstat(f.get(), &st) != 0) return Err{sys_error("could not read " + shown.string(), errno)};
  if (!S_ISREG(st.st_mode)) return Err{shown.string() + " is not a regular file"};
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return Err{shown.string() + " is larger than " + std::to_string(max_bytes) + " bytes"};
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(f.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{sys_error("could not read " + shown.string(), errno)};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

shell::Status check_installation(const fs::path& bundle, const fs::path& executable, std::string_view identifier) {
  auto refuse = [&](const std::string& why) {
    return Err{bundle.string() + " is not this application's installation folder: " + why};
  };
  fs::path rel = executable.parent_path().filename() / executable.filename();
  struct stat in_bundle, running;
  if (stat(executable.c_str(), &running) != 0) return refuse(sys_error("cannot read " + executable.string(), errno));
  if (lstat((bundle / rel).c_str(), &in_bundle) != 0 || !same_file(in_bundle, running))
    return refuse("it does not hold the running program at " + rel.string());
  fs::path marker = bundle / kMarkerName;
  struct stat st;
  if (lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("it has no " + std::string(kMarkerName));
  auto read = read_regular_file(AT_FDCWD, marker, marker, kMarkerMax);
  if (!read) return refuse(read.error());
  if (marker_identifier(read.value()) != identifier) return refuse(std::string(kMarkerName) + " names another application");
  return shell::ok();
}

shell::Status recover(const fs::path& bundle) {
  shell::Status a = settle_in(temp_dir(), bundle);
  shell::Status b = settle_in(bundle.parent_path(), bundle);
  return a ? b : a;
}

std::string privileged_script(const fs::path& stage, const fs::path& bundle, const std::string& identity,
                              bool exchange) {
  std::string x = exchange ? std::to_string(SYS_renameat2) : "";
  return "set -u\nB=" + shell_quote(bundle.string()) + "\nP=" + shell_quote(bundle.parent_path().string()) +
         "\nS=" + shell_quote(stage.string()) + "\nI=" + shell_quote(identity) + "\nX=" + x + "\n" + kPrivilegedSwap;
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

namespace {

// An older release than the one installed is refused.
shell::Status check_version(const InstallOptions& opts) {
  if (opts.version.empty() || opts.installed_version.empty()) return shell::ok();
  auto release = shell::parse_semver(opts.version), installed = shell::parse_semver(opts.installed_version);
  if (!release || !installed) return Err{"the versions " + opts.version + " and " + opts.installed_version + " cannot be compared"};
  if (*release < *installed)
    return Err{"the update's version " + opts.version + " is older than the installed version " + opts.installed_version};
  return shell::ok();
}

// Unpacks the archive into the working folder's "new", readable by all like an installation.
shell::Status unpack(int archive_fd, const WorkDir& w, const ArchiveNeeds& needs) {
  if (mkdirat(w.fd(), "new", 0700) != 0) return Err{sys_error("could not create a folder in " + w.path().string(), errno)};
  if (auto ok = w.still_here(); !ok) return ok;
  if (auto ok = extract_archive(archive_fd, w.fresh(), needs); !ok) return ok;
  Fd fresh = open_folder_at(w.fd(), "new");
  if (!fresh.valid() || fchmod(fresh.get(), 0755) != 0) return Err{sys_error("could not set permissions", errno)};
  return shell::ok();
}

// After a failed replacement that left the installation path empty: the previous version is
// kept where the user can find it.
shell::Status report_lost(WorkDir& w, const fs::path& bundle, shell::Status failed) {
  struct stat st;
  if (exists_nofollow(bundle) || fstatat(w.fd(), "old", &st, AT_SYMLINK_NOFOLLOW) != 0) return failed;
  const char* home = std::getenv("HOME");
  fs::path through = w.fd_path() / "old";
  fs::path left = preserve_previous(bundle, through, home ? fs::path(home) : fs::path());
  if (left == through) {
    w.keep();
    left = w.aside();
  }
  return Err{"failed to install the update and to restore the previous app, which was left at " + left.string()};
}

}  // namespace

shell::Status install(int archive_fd, const InstallOptions& opts) {
  const fs::path& bundle = opts.bundle;
  fs::path exe = running_executable(opts);
  if (auto ok = check_version(opts); !ok) return ok;
  if (auto ok = check_installation(bundle, exe, opts.identifier); !ok) return ok;
  auto inst = Installation::lock(bundle);
  if (!inst) return Err{inst.error()};
  // Again under the lock: the installation still holds the running program, so the version
  // installed is the running one, and no other install has swapped it meanwhile.
  if (auto ok = check_installation(bundle, exe, opts.identifier); !ok) return ok;
  if (auto ok = inst.value().unchanged(bundle); !ok) return ok;
  recover(bundle);  // what an earlier kill left; a failure here is retried next time

  auto place = choose_place(bundle);
  if (!place) return Err{place.error()};
  WorkDir& w = *place.value().work;
  ArchiveNeeds needs = archive_needs(exe, opts.identifier, opts.max_unpacked_bytes);
  if (auto ok = unpack(archive_fd, w, needs); !ok) return ok;
  step(opts, "extracted");

  shell::Result<Swap> how = Swap::Refused;
  if (place.value().same_fs && !opts.privileged_only) how = swap_in(w, inst.value(), opts);
  shell::Status swapped = how ? shell::ok() : shell::Status(Err{how.error()});
  if (how && how.value() == Swap::Refused) {
    if (auto ok = w.still_here(); !ok) swapped = ok;
    else if (!swap_privileged(w, inst.value(), opts)) swapped = Err{"Failed to move the new app into place"};
  }
  if (swapped) {
    utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);  // tell watchers the folder changed
    return shell::ok();
  }
  return report_lost(w, bundle, swapped);
}

}  // namespace tolven_studio_lib::update
