/*
 * Builds, checks and reads memory files that carry bytes between processes. A writer gets a File
 * from written_file or filled_file, or from open_file or sized_file followed by writes and seal; a
 * reader calls check on the received descriptor, then map_readonly or read_exact. Copies of a File
 * share one descriptor through a shared_ptr whose deleter closes it. Large copies and allocations
 * go through in_pieces, which splits the range over up to four threads using positioned reads and
 * writes, so they share the descriptor without sharing a file offset.
 */
#include "shell/sealed.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <vector>

namespace shell::sealed {
namespace {

// Large copies are bound by first touches of fresh pages, which scale with cores: split them.
constexpr size_t kPiece = size_t{16} << 20;
constexpr unsigned kMaxThreads = 4;

// Runs `copy(offset, length)` over [0, size) in up to kMaxThreads pieces; the first error wins.
std::string in_pieces(size_t size, const std::function<std::string(size_t, size_t)>& copy) {
  // Below 32 MiB there is one piece; 40 MiB gives two threads, and 100 MiB gives 6, clamped to
  // four.
  const size_t threads = std::clamp<size_t>(size / kPiece, 1, kMaxThreads);
  if (threads == 1) return copy(0, size);
  // The step is rounded up to a multiple of 4096, so pieces start on 4096-byte boundaries; for 100
  // MiB over four threads it is 25 MiB, and the last piece always runs to `size`, taking any
  // remainder.
  const size_t step = (size / threads + 4095) & ~size_t{4095};
  std::vector<std::string> errors(threads);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < threads; ++i) {
    const size_t from = std::min(size, i * step), to = i + 1 == threads ? size : std::min(size, from + step);
    // Each worker writes only its own slot in `errors`, so the vector needs no lock; the joins
    // below make the slots readable here.
    workers.emplace_back([&, i, from, to] { errors[i] = copy(from, to - from); });
  }
  for (auto& w : workers) w.join();
  // Errors are returned in piece order, not in the order the threads failed.
  for (auto& e : errors)
    if (!e.empty()) return e;
  return {};
}

std::string write_failure(int err) { return std::string("the bytes could not be written: ") + std::strerror(err); }

// Writes `length` bytes from `src` at `at` in the file.
std::string write_piece(int fd, const uint8_t* src, uint64_t at, size_t length) {
  for (size_t done = 0; done < length;) {
    ssize_t n = pwrite(fd, src + done, length - done, static_cast<off_t>(at + done));
    // An interrupted call is retried; a return of 0 makes no progress, so it is reported as ENOSPC
    // instead of looping forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return write_failure(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string read_piece(int fd, uint8_t* out, size_t offset, size_t length) {
  for (size_t done = 0; done < length;) {
    ssize_t n = pread(fd, out + offset + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("the buffer could not be read: ") + std::strerror(errno);
    // A zero read is end of file before `length` bytes, so the file is shorter than announced.
    if (n == 0) return "the buffer does not hold the bytes announced";
    done += static_cast<size_t>(n);
  }
  return {};
}

constexpr int kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

Result<int> new_memfd() {
  int fd = memfd_create("tolven-call", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Err{std::string("no memory file: ") + std::strerror(errno)};
  return fd;
}

std::string seal_failure() { return std::string("the bytes could not be sealed: ") + std::strerror(errno); }

}  // namespace

File::File(int fd, uint64_t size)
    : fd_(new int(fd), [](const int* owned) {
        close(*owned);
        delete owned;
      }),
      size_(size) {}

Status File::seal() {
  struct stat st {};
  // The size comes from the file itself, so a file from open_file that write_at grew gets its
  // final length; size_ changes only after the seals are in place.
  if (fstat(fd(), &st) != 0) return Err{std::string("the buffer cannot be examined: ") + std::strerror(errno)};
  if (fcntl(fd(), F_ADD_SEALS, kAllSeals) != 0) return Err{seal_failure()};
  size_ = static_cast<uint64_t>(st.st_size);
  return ok();
}

Result<File> open_file() {
  auto fd = new_memfd();
  if (!fd) return Err{fd.error()};
  return File(fd.value(), 0);
}

Result<File> sized_file(size_t size) {
  auto made = new_memfd();
  if (!made) return Err{made.error()};
  File file(made.value(), size);
  const int fd = file.fd();
  // The file gets its full length first, so that each piece's fallocate falls inside it.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0)
    return Err{write_failure(errno)};
  // Allocating is the first touch of every page: in pieces, as a copy would be.
  std::string why = size == 0 ? std::string() : in_pieces(size, [fd](size_t off, size_t len) {
    // Retried on EINTR; running out of memory shows up here as an error.
    int rc = 0;
    do rc = fallocate(fd, 0, static_cast<off_t>(off), static_cast<off_t>(len));
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? std::string() : write_failure(errno);
  });
  if (!why.empty()) return Err{why};
  return file;
}

Result<File> filled_file(size_t size, const std::function<void(uint8_t*, size_t)>& fill) {
  auto made = sized_file(size);
  // A failed sized_file result is passed back unchanged.
  if (!made) return made;
  File file = std::move(made.value());
  if (size > 0) {
    // `fill` writes straight into the file's pages through a shared mapping, with no copy
    // afterwards.
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(), 0);
    if (at == MAP_FAILED) return Err{write_failure(errno)};
    fill(static_cast<uint8_t*>(at), size);
    munmap(at, size);  // a writable mapping left would refuse the write seal
  }
  if (Status sealed = file.seal(); !sealed) return Err{sealed.error()};
  return file;
}

Status write_at(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  std::string why = write_piece(fd, data, offset, size);
  if (!why.empty()) return Err{why};
  return ok();
}

Result<File> written_file(const uint8_t* data, size_t size) {
  auto made = new_memfd();
  if (!made) return Err{made.error()};
  File file(made.value(), size);
  const int fd = file.fd();
  // The size first, so that pieces written at once land in a file of its final length.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return Err{write_failure(errno)};
  // Each thread writes its own range of `data` at the same offset in the file.
  if (std::string why = in_pieces(size, [&](size_t off, size_t len) { return write_piece(fd, data + off, off, len); });
      !why.empty())
    return Err{why};
  if (Status sealed = file.seal(); !sealed) return Err{sealed.error()};
  return file;
}

Status check(int fd, uint64_t size, unsigned seals) {
  int set = fcntl(fd, F_GET_SEALS);
  // Every bit of `seals` must be set, and extra seals are accepted; a failed F_GET_SEALS returns a
  // negative value and counts as unsealed.
  if (set < 0 || (static_cast<unsigned>(set) & seals) != seals) return Err{"the buffer is not sealed"};
  struct stat st {};
  if (fstat(fd, &st) != 0) return Err{std::string("the buffer cannot be examined: ") + std::strerror(errno)};
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != size)
    return Err{"the buffer does not hold the bytes announced"};
  return ok();
}

Result<std::shared_ptr<const uint8_t>> map_readonly(int fd, size_t size) {
  // Populated at once: one pass over the page tables instead of a fault per page later.
  void* at = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  // A lack of memory or address space is thrown as std::bad_alloc; any other mmap failure becomes
  // an error value, and the deleter keeps `size` for munmap.
  if (at == MAP_FAILED && errno == ENOMEM) throw std::bad_alloc();
  if (at == MAP_FAILED) return Err{std::string("the buffer could not be mapped: ") + std::strerror(errno)};
  return std::shared_ptr<const uint8_t>(static_cast<const uint8_t*>(at), [size](const uint8_t* p) {
    munmap(const_cast<uint8_t*>(p), size);
  });
}

Status read_exact(int fd, uint8_t* out, size_t size) {
  // The pieces read into disjoint ranges of `out` at their matching file offsets.
  std::string why = in_pieces(size, [&](size_t off, size_t len) { return read_piece(fd, out, off, len); });
  if (!why.empty()) return Err{why};
  return ok();
}

}  // namespace shell::sealed
