// Unpacking an update archive: every entry judged before anything is written, every write
// checked, everything flushed to the disk before the caller swaps it in.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "shell/carriage.h"
#include "update/install.h"

namespace tolven_studio_lib::update {
namespace fs = std::filesystem;
namespace {

using shell::Err;
using Parts = std::vector<std::string>;

Parts components(std::string_view p) {
  Parts out;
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

std::string join(const Parts& parts) {
  std::string s;
  for (const auto& c : parts) s += (s.empty() ? "" : "/") + c;
  return s;
}

// An archive path without its first component (empty: the top folder itself).
shell::Result<Parts> inner_path(const char* raw, const char* what) {
  if (!raw) return Err{std::string("an archive entry has no ") + what};
  std::string_view p(raw);
  if (!p.empty() && p.front() == '/') return Err{"archive entry " + std::string(p) + " has an absolute path"};
  auto parts = components(p);
  for (const auto& c : parts)
    if (c == "..") return Err{"archive entry " + std::string(p) + " leads out of its folder"};
  if (!parts.empty()) parts.erase(parts.begin());
  return parts;
}

// The symbolic links of the entries read so far, by inner path. A path is judged as the disk
// would resolve it once those links exist, so a link through an earlier link cannot lead out.
class LinkMap {
 public:
  void add(const Parts& at, std::string target) { links_[join(at)] = std::move(target); }
  void forget(const Parts& at) { links_.erase(join(at)); }

  // A new link may bend the way of an earlier one: every link is judged again.
  bool all_inside() const {
    for (const auto& [at, target] : links_) {
      Parts p = components(at);
      p.pop_back();
      if (!resolve(p, target)) return false;
    }
    return true;
  }

  // Where `rel` leads when resolved from the folder `from`; nullopt when it leaves the top.
  std::optional<Parts> resolve(Parts from, std::string_view rel, int depth = 0) const {
    if (depth > 40 || (!rel.empty() && rel.front() == '/')) return std::nullopt;
    for (const auto& c : components(rel)) {
      if (c == "..") {
        if (from.empty()) return std::nullopt;
        from.pop_back();
        continue;
      }
      from.push_back(c);
      auto link = links_.find(join(from));
      if (link == links_.end()) continue;
      from.pop_back();
      auto next = resolve(from, link->second, depth + 1);
      if (!next) return std::nullopt;
      from = std::move(*next);
    }
    return from;
  }
  // The folder holding `at`, as the disk would resolve it.
  std::optional<Parts> parent_of(const Parts& at) const {
    return resolve({}, join(Parts(at.begin(), at.end() - (at.empty() ? 0 : 1))));
  }

 private:
  std::map<std::string, std::string> links_;
};

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadCloser>;

std::string reader_error(archive* a) {
  const char* e = archive_error_string(a);
  return std::string("the update archive could not be read: ") + (e ? e : "unknown error");
}

std::string writer_error(archive* a) {
  const char* e = archive_error_string(a);
  return std::string("could not unpack the update: ") + (e ? e : "unknown error");
}

// Read from the file's start, however far an earlier reading went.
shell::Result<Reader> open_archive(int fd) {
  Reader a(archive_read_new());
  if (!a) return Err{"could not create an archive reader"};
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (lseek(fd, 0, SEEK_SET) != 0)
    return Err{std::string("the update archive could not be read: ") + std::strerror(errno)};
  if (archive_read_open_fd(a.get(), fd, 1 << 16) != ARCHIVE_OK) return Err{reader_error(a.get())};
  return a;
}

// What the entries read so far put at one inner path.
struct Placed {
  bool hard_link = false;  // the entry is a hard link, or a later one links to it
  mode_t perm = 0;
  std::optional<std::string> content;  // the marker's text, read while judging
};
using Files = std::map<std::string, Placed>;

// The unpacked bytes so far, against the bound.
struct Budget {
  uint64_t max = 0;  // 0: no bound
  uint64_t used = 0;
  shell::Status take(uint64_t n) {
    used += n;
    if (max && used > max)
      return Err{"the update archive unpacks to more than the limit of " + std::to_string(max) + " bytes"};
    return shell::ok();
  }
};

std::string read_marker_text(archive* a) {
  std::string text(kMarkerMax + 1, '\0');
  la_ssize_t n = archive_read_data(a, text.data(), text.size());
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

shell::Status judge_entry(archive* a, archive_entry* e, LinkMap& links, Files& files) {
  const char* name = archive_entry_pathname(e);
  auto in = inner_path(name, "path");
  if (!in) return Err{in.error()};
  const Parts& at = in.value();
  auto out_of_folder = [&] { return Err{"archive entry " + std::string(name) + " links outside its folder"}; };
  // Written through the folders of earlier entries, which may be links.
  if (!at.empty() && !links.parent_of(at)) return out_of_folder();
  mode_t type = archive_entry_filetype(e);
  // What stood at this path before is replaced, so it no longer counts as a file.
  files.erase(join(at));
  if (const char* hl = archive_entry_hardlink(e)) {
    auto target = inner_path(hl, "link target");
    if (!target) return Err{target.error()};
    if (target.value().empty()) return Err{"archive entry " + std::string(name) + " links to its top folder"};
    if (!links.resolve({}, join(target.value()))) return out_of_folder();
    // Only to a file: a hard link to a symbolic link would resolve it again from the new place.
    auto linked = files.find(join(target.value()));
    if (linked == files.end())
      return Err{"archive entry " + std::string(name) + " links to what is not a file before it"};
    // Both names are one file now; data of this entry would rewrite the other's.
    linked->second.hard_link = true;
    links.forget(at);
    files[join(at)] = Placed{true, linked->second.perm, {}};
    return shell::ok();
  } else if (type == AE_IFLNK) {
    const char* t = archive_entry_symlink(e);
    if (!t || at.empty() || !links.resolve(Parts(at.begin(), at.end() - 1), t)) return out_of_folder();
    links.add(at, t);
    if (!links.all_inside()) return out_of_folder();
    return shell::ok();
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    return Err{"archive entry " + std::string(name) + " is a device node or other special file"};
  }
  links.forget(at);
  if (type != AE_IFREG) return shell::ok();
  Placed placed{false, archive_entry_perm(e), {}};
  if (join(at) == kMarkerName) placed.content = read_marker_text(a);
  files[join(at)] = std::move(placed);
  return shell::ok();
}

shell::Status check_marker(const Files& files, const std::string& identifier) {
  const std::string marker = kMarkerName;
  auto m = files.find(marker);
  if (m == files.end()) return Err{"the update archive does not hold " + marker};
  if (m->second.hard_link) return Err{"the update archive's " + marker + " is a hard link"};
  std::string text = marker_identifier(m->second.content.value_or(""));
  if (text.empty()) return Err{"the update archive's " + marker + " is empty"};
  if (text != identifier) return Err{"the update archive's " + marker + " names another application"};
  return shell::ok();
}

// The program, the marker naming this application, and every further file the app needs.
shell::Status check_needs(const Files& files, const ArchiveNeeds& needs) {
  if (!needs.program.empty()) {
    auto p = files.find(needs.program);
    if (p == files.end()) return Err{"the update archive does not hold " + needs.program};
    // Refused rather than mended: the modes are part of what the maker signed.
    if (!(p->second.perm & S_IXUSR)) return Err{"the update archive's " + needs.program + " is not executable"};
  }
  if (!needs.identifier.empty())
    if (auto ok = check_marker(files, needs.identifier); !ok) return ok;
  for (const auto& f : needs.files)
    if (!files.count(f)) return Err{"the update archive does not hold " + f};
  return shell::ok();
}

// Every entry checked before anything is written; the sizes its headers state count against
// the bound, so an archive that would unpack too far stops at the first header past it.
shell::Status check_entries(int fd, const ArchiveNeeds& needs) {
  auto a = open_archive(fd);
  if (!a) return Err{a.error()};
  LinkMap links;
  Files files;
  Budget budget{needs.max_unpacked_bytes};
  archive_entry* e;
  for (;;) {
    int rc = archive_read_next_header(a.value().get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Err{reader_error(a.value().get())};
    if (auto ok = budget.take(static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0))); !ok) return ok;
    if (auto ok = judge_entry(a.value().get(), e, links, files); !ok) return ok;
    // Any content past the header is skipped by the next header read.
  }
  if (archive_filter_code(a.value().get(), 0) != ARCHIVE_FILTER_GZIP)
    return Err{"the update archive is not gzip-compressed"};
  return check_needs(files, needs);
}

// A full disk shows up as a warning from libarchive, not as a failure: anything short of OK is.
shell::Status copy_data(archive* in, archive* out) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int rc = archive_read_data_block(in, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return shell::ok();
    if (rc != ARCHIVE_OK) return Err{reader_error(in)};
    if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) return Err{writer_error(out)};
  }
}

}  // namespace

shell::Status sync_path(const fs::path& p, int flags) {
  int fd = open(p.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{"could not flush " + p.string() + ": " + std::strerror(errno)};
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) return Err{"could not flush " + p.string() + ": " + std::strerror(err)};
  return shell::ok();
}

// Files first, then the folders that name them, deepest first, the top folder last.
shell::Status sync_tree(const fs::path& root) {
  std::vector<fs::path> dirs{root};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st))
      dirs.push_back(it->path());
    else if (fs::is_regular_file(st))
      if (auto ok = sync_path(it->path(), O_NOFOLLOW); !ok) return ok;
  }
  if (ec) return Err{"could not flush " + root.string() + ": " + ec.message()};
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
    if (auto ok = sync_path(*d, O_DIRECTORY | O_NOFOLLOW); !ok) return ok;
  return shell::ok();
}

ArchiveNeeds archive_needs(const fs::path& executable, std::string_view identifier, uint64_t max_unpacked_bytes) {
  fs::path folder = executable.parent_path().filename();
  fs::path extension = folder / shell::carriage::kExtensionDir / kExtensionFile;
  return ArchiveNeeds{(folder / executable.filename()).string(), std::string(identifier), {extension.string()},
                      max_unpacked_bytes};
}

shell::Status extract_archive(int archive_fd, const fs::path& dest_in, const ArchiveNeeds& needs) {
  if (auto ok = check_entries(archive_fd, needs); !ok) return ok;
  std::error_code ec;
  // Without symbolic links in the prefix, so that the link check below looks only at ours.
  fs::path dest = fs::canonical(dest_in, ec);
  if (ec) return Err{"could not open the extraction folder: " + ec.message()};

  auto a = open_archive(archive_fd);
  if (!a) return Err{a.error()};
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_entry* e;
  for (;;) {
    int rc = archive_read_next_header(a.value().get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Err{reader_error(a.value().get())};
    auto in = inner_path(archive_entry_pathname(e), "path");
    if (!in) return Err{in.error()};
    if (in.value().empty()) continue;  // the top folder: dest itself
    archive_entry_set_pathname(e, (dest / join(in.value())).c_str());
    if (const char* hl = archive_entry_hardlink(e)) {
      auto target = inner_path(hl, "link target");
      if (!target) return Err{target.error()};
      archive_entry_set_hardlink(e, (dest / join(target.value())).c_str());
    }
    if (archive_write_header(out.get(), e) != ARCHIVE_OK) return Err{writer_error(out.get())};
    if (archive_entry_size(e) > 0)
      if (auto ok = copy_data(a.value().get(), out.get()); !ok) return ok;
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return Err{writer_error(out.get())};
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return Err{writer_error(out.get())};
  return sync_tree(dest);
}

}  // namespace tolven_studio_lib::update
