/*
 * Writes whole files through raw descriptors: write_all loops past short writes and EINTR, and
 * fill_and_close adds fsync and close while keeping the first errno. write_new_file creates only a
 * path that does not exist yet. replace_file fills a temporary beside the target, renames it over
 * the target, and unlinks it on any failure.
 */
#include "shell/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace shell {
namespace {

Status failed(const std::filesystem::path& path, int err) {
  return Err{"could not write " + path.string() + ": " + std::strerror(err)};
}

// Writes, flushes and closes `fd`; 0 or the first errno.
int fill_and_close(int fd, std::string_view bytes, int err = 0) {
  // An errno passed in, such as a failed fchmod, skips the write, but the descriptor is still
  // closed.
  if (!err) err = write_all(fd, bytes);
  if (!err && fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  return err;
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A zero-byte write would loop forever, so it is reported as EIO.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return failed(path, errno);
  if (int err = fill_and_close(fd, bytes)) return failed(path, err);
  return ok();
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // mkostemp fills in the six X's in place, so `temp` must be writable; the same directory keeps
  // the rename on one filesystem.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // O_CREAT|O_EXCL, mode 0600
  if (fd < 0) return failed(path, errno);
  // Given its final mode while its name is still known to no one else.
  int err = fill_and_close(fd, bytes, fchmod(fd, mode) == 0 ? 0 : errno);
  if (!err && std::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (!err) return ok();
  ::unlink(temp.c_str());
  return failed(path, err);
}

}  // namespace shell
