#pragma once
// Bytes handed between processes in sealed memory files. Shared by the UI process and the
// web process extension; no GTK, no WebKit.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/result.h"

namespace shell::sealed {

// Seals every buffer we hand over carries; the two size seals are what a reader requires.
inline constexpr unsigned kSizeSeals = 0x0002 | 0x0004;  // F_SEAL_SHRINK | F_SEAL_GROW
// What a mapping of it needs on top: nobody can change the bytes under the reader.
inline constexpr unsigned kMapSeals = kSizeSeals | 0x0008;  // F_SEAL_WRITE

// What a failure to hand bytes over in a memory file says before its reason.
inline constexpr char kHandOverFailed[] = "The answer could not be handed over: ";

// A memory file and the bytes it holds. Copies share the descriptor, closed with the last.
class File {
 public:
  File() = default;
  File(int fd, uint64_t size);  // takes over fd
  int fd() const { return fd_ ? *fd_ : -1; }
  uint64_t size() const { return size_; }
  // Seals the file against any change at the size it now has: then it can be handed over.
  Status seal();

 private:
  std::shared_ptr<const int> fd_;
  uint64_t size_ = 0;
};

// A new memory file holding `size` bytes from `data`, sealed against any change.
Result<File> written_file(const uint8_t* data, size_t size);

// A new, empty memory file, still to be written (and grown) before it is sealed.
Result<File> open_file();

// A new memory file of `size` bytes, every page allocated, still to be written and sealed.
// Memory that runs out is an error here, not a fault of a later write through a mapping.
Result<File> sized_file(size_t size);

// A new memory file of `size` bytes that `fill` writes in place through a mapping, then sealed:
// the bytes are written once, where the reader will find them.
Result<File> filled_file(size_t size, const std::function<void(uint8_t*, size_t)>& fill);

// Writes `size` bytes from `data` at `offset` of `fd`.
Status write_at(int fd, const uint8_t* data, size_t size, uint64_t offset);

// Whether `fd` may be read as `size` bytes: `seals` are set (a truncation after the check would
// otherwise make a mapping of it fault) and it holds exactly `size` bytes.
Status check(int fd, uint64_t size, unsigned seals = kSizeSeals);

// The `size` bytes of a checked, non-empty `fd`, mapped read-only; unmapped with the last owner.
// Throws std::bad_alloc when the process has no room for the mapping.
Result<std::shared_ptr<const uint8_t>> map_readonly(int fd, size_t size);

// Reads `size` bytes from the start of `fd` into `out`.
Status read_exact(int fd, uint8_t* out, size_t size);

}  // namespace shell::sealed
