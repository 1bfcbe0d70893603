#include "files/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <system_error>

#include "files/name.h"
#include "text/codec.h"

namespace tolven_studio_lib::files {
namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

std::string random_suffix() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string s;
  auto v = gen();
  for (int i = 0; i < 12; ++i, v >>= 4) s += digits[v & 0xF];
  return s;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

shell::Status write_whole(const std::filesystem::path& chosen, const shell::Bytes& bytes) {
  auto fail = [&](int err) { return shell::Err{"Could not save " + chosen.string() + ": " + system_text(err)}; };

  // Through a link the file it points at is replaced, not the link.
  std::filesystem::path target = chosen;
  struct stat st {};
  if (::lstat(chosen.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(chosen.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  // A file that is replaced keeps its permissions.
  std::optional<mode_t> keep_mode;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) keep_mode = st.st_mode & 07777;

  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / (".tolven-" + random_suffix() + ".part");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(errno);
  }
  if (fd < 0) return fail(EEXIST);

  int err = 0;
  if (keep_mode && ::fchmod(fd, *keep_mode) != 0) err = errno;
  if (!err && !write_all(fd, bytes.data(), bytes.size())) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    return fail(err);
  }
  return shell::ok();
}

shell::Result<shell::Answer> save_file(shell::App& app, const shell::Request& request) {
  // An empty body may arrive as no payload at all; only JSON arguments are wrong.
  static const shell::Bytes kEmpty;
  const shell::Bytes* body = &kEmpty;
  if (std::holds_alternative<nlohmann::json>(request.payload)) return shell::Err{"Expected the file's bytes"};
  if (const auto* raw = std::get_if<shell::Bytes>(&request.payload)) body = raw;

  if (!request.has_header("x-file-name")) return shell::Err{"Missing file name"};
  const std::string value = request.header("x-file-name");
  if (!text::header_value_text(value)) return shell::Err{"Missing file name"};

  auto name = file_name(value);
  if (!name) return shell::Err{name.error()};

  auto chosen = app.host().save_dialog(name.value());
  if (!chosen) return shell::Answer{nlohmann::json(false)};

  if (auto written = write_whole(*chosen, *body); !written) return shell::Err{written.error()};
  return shell::Answer{nlohmann::json(true)};
}

shell::Status bench_report(const std::string&) { return shell::Err{"Not available"}; }

}  // namespace tolven_studio_lib::files
