// Update archives: the input is a tar (gzip-compressed here, unless it already starts like a
// gzip stream) unpacked into a scratch folder. Whatever the archive holds, nothing appears or
// changes beside that folder, and every link inside it resolves inside it.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz.h"
#include "update/install.h"

using fuzz::check;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char* kKeep = "left alone";

struct Scratch {
  fs::path root, dest, outside, keep;
  struct stat kept;
};

constexpr std::string_view kPrefix = "tolven-archive-fuzz-";

// A run stopped by a finding or a signal leaves its folder; the next run takes it away.
void remove_stale(const fs::path& base) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    pid_t pid = std::atoi(name.c_str() + kPrefix.size());
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
  }
}

const Scratch& scratch() {
  static const Scratch s = [] {
    // tmpfs when there is one: each run writes and removes a few files.
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    remove_stale(base);
    Scratch s;
    s.root = base / (std::string(kPrefix) + std::to_string(getpid()));
    fs::remove_all(s.root);
    s.dest = s.root / "dest";
    s.outside = s.root / "outside";
    s.keep = s.outside / "keep.txt";
    fs::create_directories(s.dest);
    fs::create_directories(s.outside);
    std::ofstream(s.keep) << kKeep;
    if (lstat(s.keep.c_str(), &s.kept) != 0) std::abort();
    s.root = fs::canonical(s.root);
    s.dest = fs::canonical(s.dest);
    std::atexit([] { std::error_code ec; fs::remove_all(scratch().root, ec); });
    return s;
  }();
  return s;
}

Bytes gzip(const uint8_t* data, size_t size) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  Bytes out(deflateBound(&z, size) + 32);
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = uInt(size);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool inside(const fs::path& p, const fs::path& folder) {
  auto rel = p.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

void check_beside() {
  const Scratch& s = scratch();
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(s.root)) {
    check(e.path() == s.dest || e.path() == s.outside, "nothing new beside the scratch folder");
    ++n;
  }
  check(n == 2, "the scratch folder and its neighbour are still there");
  n = 0;
  for (const auto& e : fs::directory_iterator(s.outside)) {
    check(e.path() == s.keep, "nothing new in the neighbouring folder");
    ++n;
  }
  check(n == 1, "the neighbour's file is still there");
  struct stat st;
  check(lstat(s.keep.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1,
        "the neighbour's file is not linked from inside");
  // Any write to it, through whatever name, moves its size or its change time.
  check(st.st_ino == s.kept.st_ino && st.st_size == s.kept.st_size && st.st_mode == s.kept.st_mode &&
            st.st_ctim.tv_sec == s.kept.st_ctim.tv_sec && st.st_ctim.tv_nsec == s.kept.st_ctim.tv_nsec,
        "the neighbour's file is unchanged");
}

void check_inside() {
  const Scratch& s = scratch();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(s.dest, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!it->is_symlink()) continue;
    // Followed as far as it exists, the rest taken as written; a loop leads nowhere.
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec == std::errc::too_many_symbolic_link_levels) {
      ec.clear();
      continue;
    }
    check(!ec && (resolved == s.dest || inside(resolved, s.dest)), "a link resolves inside the folder");
  }
}

void empty_dest() {
  const Scratch& s = scratch();
  std::error_code ec;
  // Folders unpacked without write permission must still go.
  for (auto it = fs::recursive_directory_iterator(s.dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink(ec) && it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  for (const auto& e : fs::directory_iterator(s.dest)) fs::remove_all(e.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& s = scratch();
  bool gzipped = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  Bytes archive = gzipped ? Bytes(data, data + size) : gzip(data, size);
  // The updater reads archives from a file: one in memory here, rewritten for each input.
  static const int fd = memfd_create("archive", MFD_CLOEXEC);
  check(fd >= 0 && ftruncate(fd, 0) == 0 &&
            pwrite(fd, archive.data(), archive.size(), 0) == static_cast<ssize_t>(archive.size()),
        "the archive file is written");
  tolven_studio_lib::update::extract_archive(fd, s.dest);
  check_beside();
  if (fs::directory_iterator(s.dest) == fs::directory_iterator()) return 0;  // nothing unpacked
  check_inside();
  empty_dest();
  return 0;
}
