#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

extern char** environ;

namespace tolven_studio_lib::update {
namespace fs = std::filesystem;
namespace {

using shell::Err;

std::string sys_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view c = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!c.empty() && c != ".") out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// An archive path without its first component, or nullopt when it may not be used.
struct Inner {
  std::vector<std::string> parts;  // empty: the top folder itself
};

shell::Result<Inner> inner_path(const char* raw, const char* what) {
  if (!raw) return Err{std::string("an archive entry has no ") + what};
  std::string_view p(raw);
  if (!p.empty() && p.front() == '/') return Err{"archive entry " + std::string(p) + " has an absolute path"};
  auto parts = components(p);
  for (const auto& c : parts)
    if (c == "..") return Err{"archive entry " + std::string(p) + " leads out of its folder"};
  if (!parts.empty()) parts.erase(parts.begin());
  return Inner{std::move(parts)};
}

std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& c : parts) s += (s.empty() ? "" : "/") + c;
  return s;
}

// Whether a symbolic link at `at` (inside the folder) with `target` resolves inside it. The
// system resolves ".." after a name from where that name leads, which may be another link of
// the archive, so ".." may only open the target; then counting them against the link's own
// (real) folders is exact.
bool link_stays_inside(const std::vector<std::string>& at, std::string_view target) {
  if (!target.empty() && target.front() == '/') return false;
  std::vector<std::string> cur(at.begin(), at.end() - (at.empty() ? 0 : 1));
  bool named = false;
  for (const auto& c : components(target)) {
    if (c == "..") {
      if (cur.empty() || named) return false;
      cur.pop_back();
    } else {
      named = true;
    }
  }
  return true;
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadCloser>;

shell::Result<Reader> open_archive(const std::vector<uint8_t>& bytes) {
  Reader a(archive_read_new());
  if (!a) return Err{"could not create an archive reader"};
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return Err{std::string("the update archive could not be read: ") + archive_error_string(a.get())};
  return a;
}

std::string reader_error(archive* a) {
  const char* e = archive_error_string(a);
  return std::string("the update archive could not be read: ") + (e ? e : "unknown error");
}

// Every entry checked before anything is written.
shell::Status check_entries(const std::vector<uint8_t>& bytes) {
  auto a = open_archive(bytes);
  if (!a) return Err{a.error()};
  archive_entry* e;
  bool first = true;
  // The entries unpacked so far that are files: a hard link to anything else (a symbolic
  // link above all, which would then resolve from the new place) is refused.
  std::set<std::string> files;
  for (;;) {
    int rc = archive_read_next_header(a.value().get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Err{reader_error(a.value().get())};
    if (first && archive_filter_code(a.value().get(), 0) != ARCHIVE_FILTER_GZIP)
      return Err{"the update archive is not gzip-compressed"};
    first = false;
    const char* name = archive_entry_pathname(e);
    auto in = inner_path(name, "path");
    if (!in) return Err{in.error()};
    mode_t type = archive_entry_filetype(e);
    std::string path = join(in.value().parts);
    files.erase(path);
    if (const char* hl = archive_entry_hardlink(e)) {
      auto target = inner_path(hl, "link target");
      if (!target) return Err{target.error()};
      if (target.value().parts.empty()) return Err{"archive entry " + std::string(name) + " links to its top folder"};
      if (!files.count(join(target.value().parts)))
        return Err{"archive entry " + std::string(name) + " links to what is not a file before it"};
      files.insert(path);
    } else if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      if (!t || !link_stays_inside(in.value().parts, t))
        return Err{"archive entry " + std::string(name) + " links outside its folder"};
    } else if (type == AE_IFREG) {
      files.insert(path);
    } else if (type != AE_IFDIR) {
      return Err{"archive entry " + std::string(name) + " is a device node or other special file"};
    }
    // Any content past the header is skipped by the next header read.
  }
  if (first) {
    if (archive_filter_code(a.value().get(), 0) != ARCHIVE_FILTER_GZIP)
      return Err{"the update archive is not gzip-compressed"};
  }
  return shell::ok();
}

shell::Status copy_data(archive* in, archive* out) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int rc = archive_read_data_block(in, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return shell::ok();
    if (rc < ARCHIVE_WARN) return Err{reader_error(in)};
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
      return Err{std::string("could not unpack the update: ") + archive_error_string(out)};
  }
}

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

bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

std::optional<fs::path> make_temp_dir(const fs::path& in) {
  std::string tmpl = (in / "tolven-update-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return std::nullopt;
  return fs::path(tmpl);
}

}  // namespace

fs::path installation_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path();
}

shell::Status extract_archive(const std::vector<uint8_t>& bytes, const fs::path& dest_in) {
  if (auto ok = check_entries(bytes); !ok) return ok;
  std::error_code ec;
  // Without symbolic links in the prefix, so that the link check below looks only at ours.
  fs::path dest = fs::canonical(dest_in, ec);
  if (ec) return Err{sys_error("could not open the extraction folder", ec.value())};

  auto a = open_archive(bytes);
  if (!a) return Err{a.error()};
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_entry* e;
  for (;;) {
    int rc = archive_read_next_header(a.value().get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Err{reader_error(a.value().get())};
    auto in = inner_path(archive_entry_pathname(e), "path");
    if (!in) return Err{in.error()};
    if (in.value().parts.empty()) continue;  // the top folder: dest itself
    archive_entry_set_pathname(e, (dest / join(in.value().parts)).c_str());
    if (const char* hl = archive_entry_hardlink(e)) {
      auto target = inner_path(hl, "link target");
      if (!target) return Err{target.error()};
      archive_entry_set_hardlink(e, (dest / join(target.value().parts)).c_str());
    }
    if (archive_write_header(out.get(), e) < ARCHIVE_WARN)
      return Err{std::string("could not unpack the update: ") + archive_error_string(out.get())};
    if (archive_entry_size(e) > 0)
      if (auto ok = copy_data(a.value().get(), out.get()); !ok) return ok;
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return Err{std::string("could not unpack the update: ") + archive_error_string(out.get())};
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return Err{std::string("could not unpack the update: ") + archive_error_string(out.get())};
  return shell::ok();
}

std::string privileged_script(const fs::path& fresh, const fs::path& bundle, const fs::path& aside) {
  std::string n = shell_quote(fresh.string()), b = shell_quote(bundle.string()), o = shell_quote(aside.string());
  // mv --exchange is the atomic swap where coreutils has it; otherwise move aside and in.
  return "if mv --exchange -T -- " + n + " " + b + " 2>/dev/null; then rm -rf -- " + n + "; exit 0; fi\n" +
         "mv -T -- " + b + " " + o + " || exit 1\n" +
         "if ! mv -T -- " + n + " " + b + "; then mv -T -- " + o + " " + b + "; exit 1; fi\n" +
         "rm -rf -- " + o + "\n";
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

shell::Status install(const std::vector<uint8_t>& bytes, const InstallOptions& opts) {
  const fs::path& bundle = opts.bundle;
  struct stat app_st;
  if (lstat(bundle.c_str(), &app_st) != 0) return Err{sys_error("could not read " + bundle.string(), errno)};

  // Renames work only within one file system.
  std::error_code ec;
  fs::path work;
  fs::path tmp = fs::temp_directory_path(ec);
  struct stat st;
  if (!ec && stat(tmp.c_str(), &st) == 0 && st.st_dev == app_st.st_dev)
    work = tmp;
  else if (stat(bundle.parent_path().c_str(), &st) == 0 && st.st_dev == app_st.st_dev)
    work = bundle.parent_path();
  else
    return Err{"temp directory is not on the same mount point as the app"};

  auto fresh = make_temp_dir(work);
  if (!fresh) return Err{sys_error("could not create a folder in " + work.string(), errno)};
  auto backup = make_temp_dir(work);
  if (!backup) {
    int err = errno;
    fs::remove_all(*fresh, ec);
    return Err{sys_error("could not create a folder in " + work.string(), err)};
  }
  bool keep_backup = false;
  struct Cleanup {
    fs::path a, b;
    bool* keep_b;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(a, ec);
      if (!*keep_b) fs::remove_all(b, ec);
    }
  } cleanup{*fresh, *backup, &keep_backup};

  if (auto ok = extract_archive(bytes, *fresh); !ok) return ok;
  if (chmod(fresh->c_str(), 0755) != 0) return Err{sys_error("could not set permissions", errno)};

  fs::path aside = *backup / bundle.filename();
  std::optional<std::string> failure;
  bool privileged = false;
  if (renameat2(AT_FDCWD, fresh->c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
    // The previous version is now in `fresh` and goes with it.
  } else if (refused(errno)) {
    privileged = true;
  } else if (std::rename(bundle.c_str(), aside.c_str()) != 0) {
    if (refused(errno))
      privileged = true;
    else
      failure = sys_error("could not move the installed app aside", errno);
  } else if (std::rename(fresh->c_str(), bundle.c_str()) != 0) {
    int err = errno;
    if (std::rename(aside.c_str(), bundle.c_str()) == 0 && refused(err))
      privileged = true;
    else
      failure = sys_error("could not move the new app into place", err);
  }
  if (privileged && !run_privileged(opts.privileged_program, privileged_script(*fresh, bundle, aside)))
    failure = "Failed to move the new app into place";

  if (!failure) {
    utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);  // tell watchers the folder changed
    return shell::ok();
  }
  if (!exists_nofollow(bundle) && exists_nofollow(aside)) {
    const char* home = std::getenv("HOME");
    fs::path left = preserve_previous(bundle, aside, home ? fs::path(home) : fs::path());
    keep_backup = left == aside;
    return Err{"failed to install the update and to restore the previous app, which was left at " + left.string()};
  }
  return Err{*failure};
}

}  // namespace tolven_studio_lib::update
