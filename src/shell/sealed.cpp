#include "shell/sealed.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shell::sealed {

int write_memfd(const uint8_t* data, size_t size, std::string& error) {
  int fd = memfd_create("tolven-call", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    error = std::string("no memory file: ") + std::strerror(errno);
    return -1;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("the bytes could not be written: ") + std::strerror(n < 0 ? errno : ENOSPC);
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    error = std::string("the bytes could not be sealed: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

std::string check(int fd, uint64_t size) {
  int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (static_cast<unsigned>(seals) & kSizeSeals) != kSizeSeals) return "the buffer is not sealed";
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::string("the buffer cannot be examined: ") + std::strerror(errno);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != size) return "the buffer does not hold the bytes announced";
  return {};
}

std::string read_exact(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("the buffer could not be read: ") + std::strerror(errno);
    if (n == 0) return "the buffer does not hold the bytes announced";
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace shell::sealed
