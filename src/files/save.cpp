#include "files/save.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "files/name.h"
#include "text/codec.h"

namespace tolven_studio_lib::files {
namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

// 0 or the errno of the failing write. Writes `bytes` at `at` onwards.
int write_all_at(int fd, std::span<const uint8_t> bytes, off_t at) {
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::pwrite(fd, p, left, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    at += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// A pipe, closed on every path out.
struct Pipe {
  int ends[2] = {-1, -1};
  ~Pipe() {
    for (int end : ends)
      if (end >= 0) ::close(end);
  }
};

// Said when the bytes cannot go through a pipe (no pipe, or a file system that takes no spliced
// writes): plain writes go on from where the pipe stopped.
constexpr int kNoSplice = -1;

// Hands the pages of `bytes` to a pipe and splices them into the file, from the start: the kernel
// copies them where it keeps them, where a write reads them through this process's page tables,
// a cost per page that dominates large saves on virtual machines. The pipe refers to the pages
// only until splice has copied them, within this call. 0, kNoSplice or the errno of the failing
// write; `done` is how many bytes the file holds from its start.
int splice_from_start(int fd, std::span<const uint8_t> bytes, size_t& done) {
  Pipe pipe;
  if (::pipe2(pipe.ends, O_CLOEXEC) != 0) return kNoSplice;
  // A larger pipe takes fewer calls; the default one does the same work.
  int room = ::fcntl(pipe.ends[1], F_SETPIPE_SZ, 1 << 20);
  if (room <= 0) room = ::fcntl(pipe.ends[1], F_GETPIPE_SZ);
  if (room <= 0) return kNoSplice;
  while (done < bytes.size()) {
    iovec piece{const_cast<uint8_t*>(bytes.data() + done), std::min(bytes.size() - done, static_cast<size_t>(room))};
    ssize_t held = ::vmsplice(pipe.ends[1], &piece, 1, 0);
    if (held < 0 && errno == EINTR) continue;
    if (held <= 0) return kNoSplice;
    while (held > 0) {
      off_t at = static_cast<off_t>(done);
      ssize_t n = ::splice(pipe.ends[0], nullptr, fd, &at, static_cast<size_t>(held), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EINVAL) return errno;
      if (n <= 0) return kNoSplice;
      done += static_cast<size_t>(n);
      held -= n;
    }
  }
  return 0;
}

// 0 or the errno of the failing write.
int write_all_at_start(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  if (int err = splice_from_start(fd, bytes, done); err != kNoSplice) return err;
  return write_all_at(fd, bytes.subspan(done), static_cast<off_t>(done));
}

// An open file, closed on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int close() {
    int rc = ::close(fd);
    fd = -1;
    return rc == 0 ? 0 : errno;
  }
};

// Opens the file for writing without truncating it, through links; `created` tells whether
// this call made it.
int open_for_writing(const std::filesystem::path& path, Fd& out, bool& created) {
  created = false;
  out.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (out.fd >= 0) return 0;
  if (errno != ENOENT) return errno;
  out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out.fd >= 0) {
    created = true;
    return 0;
  }
  if (errno != EEXIST) return errno;
  // A link to a file that does not exist yet, or a name made in between: whose it is is unknown.
  out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  return out.fd >= 0 ? 0 : errno;
}

// Writes zeros from `from` up to `to` and flushes them: room made by writing, for file systems
// that cannot allocate (NFSv3, many FUSE mounts), where a full disk may show only at the flush.
int grow_with_zeros(int fd, off_t from, off_t to) {
  static const char zeros[64 * 1024] = {};
  while (from < to) {
    size_t n = static_cast<size_t>(std::min<off_t>(to - from, sizeof zeros));
    ssize_t done = ::pwrite(fd, zeros, n, from);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return errno;
    from += done;
  }
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

// Asks the file system for the blocks; fallocate itself, since posix_fallocate's emulation
// reads the file, which a write-only descriptor cannot ("Bad file descriptor").
int allocate(int fd, off_t size) {
  while (::fallocate(fd, 0, 0, size) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Makes room for `size` bytes before anything is overwritten: allocated where the file system
// can, else by writing what the file grows by (its old blocks take the new bytes in place).
// On failure the file keeps its old length: a partial reservation may have grown it.
int reserve(int fd, off_t size) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return errno;
  if (size == 0) return 0;
  int err = allocate(fd, size);
  if (err == EOPNOTSUPP || err == ENOSYS) err = grow_with_zeros(fd, before.st_size, size);
  if (err == 0) return 0;
  struct stat after {};
  if (::fstat(fd, &after) == 0 && after.st_size != before.st_size) (void)::ftruncate(fd, before.st_size);
  return err;
}

}  // namespace

shell::Status write_in_place(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  auto fail = [&](int err) { return shell::Err{"Could not save " + path.string() + ": " + system_text(err)}; };
  const auto size = static_cast<off_t>(bytes.size());

  Fd file;
  bool created = false;
  if (int err = open_for_writing(path, file, created)) return fail(err);
  if (int err = reserve(file.fd, size)) {
    file.close();
    if (created) ::unlink(path.c_str());  // the empty file this save made; nobody had it before
    return fail(err);
  }
  int err = write_all_at_start(file.fd, bytes);
  if (!err && ::ftruncate(file.fd, size) != 0) err = errno;
  if (!err && ::fsync(file.fd) != 0) err = errno;
  int closed = file.close();
  if (!err) err = closed;
  return err ? fail(err) : shell::ok();
}

void save_file(shell::App& app, shell::Request request, shell::Reply reply) {
  // An empty body may arrive as no payload at all; only JSON arguments are wrong.
  if (std::holds_alternative<nlohmann::json>(request.payload)) return reply.error("Expected the file's bytes");
  // Written straight from where the call's bytes arrived.
  shell::Body body;
  if (auto* raw = std::get_if<shell::Body>(&request.payload)) body = *raw;

  if (!request.has_header("x-file-name")) return reply.error("Missing file name");
  const std::string value = request.header("x-file-name");
  if (!text::header_value_text(value)) return reply.error("Missing file name");

  auto name = file_name(value);
  if (!name) return reply.error(name.error());

  // No thread waits while the dialog is open; the answer resumes the save as a task.
  auto held = std::make_shared<shell::Reply>(std::move(reply));
  app.host().save_dialog(name.value(), [held, body](shell::SaveChoice choice) {
    if (!choice) return held->error(choice.error());
    if (!choice.value()) return held->value(false);
    if (auto written = write_in_place(*choice.value(), body); !written) return held->error(written.error());
    held->value(true);
  });
}

shell::Status bench_report(const std::string&) { return shell::Err{"Not available"}; }

}  // namespace tolven_studio_lib::files
