// Peak resident memory of an update check that downloads and installs a large release (1 GiB
// by default, or the size in MiB given as the first argument): the check, the download into
// its working folder, the signature check and the installation run in this process against
// a release served by a child process over loopback. The idle figure is this process's
// resident memory just before the check; its peak is reset there, so the peak is the check's.
// Prints both and fails when the check holds more than 100 MB above idle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>

#include "shell/semver.h"
#include "update/fixtures.h"
#include "update/install.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace tolven_studio_lib;
using update_fixtures::Key;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(2);
  }
}

// <root>/app as installed, and a release of it whose bulk is `mib` MiB of noise, as a tar.gz.
fs::path make_release(const fs::path& root, long mib) {
  update_fixtures::install_fake_app(root / "app", "0.2.7");
  fs::path top = root / "stage" / "tolven-studio";
  update_fixtures::install_fake_app(top, "0.2.8");
  fs::permissions(top / "bin" / "tolven-studio", fs::perms(0755));
  update_fixtures::write_text(top / "bin" / "tolven-studio-extensions" / "libtolven-carriage.so", "ELF");
  run("head -c " + std::to_string(mib) + "M /dev/urandom > '" + (top / "bulk").string() + "'");
  fs::path archive = root / "release.tgz";
  run("tar -C '" + (root / "stage").string() + "' -c tolven-studio | gzip -1 > '" + archive.string() + "'");
  fs::remove_all(root / "stage");
  return archive;
}

// minisign's pre-hashed signature of the file, hashed as it is read.
std::string sign_file(const Key& key, const fs::path& file, const std::string& trusted_comment) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0)
    crypto_generichash_update(&st, reinterpret_cast<uint8_t*>(buf.data()), size_t(in.gcount()));
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest;
  crypto_generichash_final(&st, digest.data(), digest.size());
  return key.sign_digest(digest, trusted_comment);
}

// A plain HTTP server in a child process: the manifest at /update.json, the archive at /release.
pid_t serve(int listener, const std::string& manifest, const fs::path& archive) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (;;) {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    bool want_archive = req.rfind("GET /release ", 0) == 0;
    int fd = want_archive ? open(archive.c_str(), O_RDONLY) : -1;
    off_t size = want_archive ? off_t(fs::file_size(archive)) : off_t(manifest.size());
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    (void)!write(c, head.data(), head.size());
    if (want_archive) {
      for (off_t at = 0; at < size;)
        if (sendfile(c, fd, &at, size_t(size - at)) <= 0) break;
      close(fd);
    } else {
      (void)!write(c, manifest.data(), manifest.size());
    }
    close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  update_fixtures::TempDir root("tolven-bench-update");
  setenv("TMPDIR", root.path().c_str(), 1);
  fs::path archive = make_release(root.path(), mib);
  Key key = Key::make();
  std::string sig = sign_file(key, archive, "timestamp:1700000000\tfile:release.tgz\tversion:0.2.8");

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 2;
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  nlohmann::json manifest = {{"version", "0.2.8"}, {"url", base + "/release"}, {"signature", sig}};
  pid_t server = serve(listener, manifest.dump(), archive);

  update::UpdaterConfig cfg;
  cfg.endpoints = {base + "/update.json"};
  cfg.pubkey = key.pubkey();
  cfg.current_version = *shell::parse_semver("0.2.7");
  update::InstallOptions opts;
  opts.bundle = root.path() / "app";
  opts.executable = opts.bundle / "bin" / "tolven-studio";
  opts.privileged_program = "/nonexistent/pkexec";

  long idle = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  auto found = update::check(cfg);
  shell::Status done = shell::Err{found ? "nothing newer was found" : found.error()};
  if (found && found.value()) {
    auto downloaded = update::download(*found.value());
    done = downloaded ? update::verify(*found.value(), downloaded.value()) : shell::Err{downloaded.error()};
    if (done) done = update::install(downloaded.value().fd(), opts);
  }
  long peak = status_kib("VmHWM:");
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  if (!done) {
    std::fprintf(stderr, "the update failed: %s\n", done.error().c_str());
    return 2;
  }
  long above = (peak - idle) / 1024;
  std::printf("update of a %ld MiB archive: idle %ld MiB resident, peak %ld MiB, %ld MiB above idle (bound 100)\n",
              long(fs::file_size(archive) >> 20), idle / 1024, peak / 1024, above);
  return above < 100 ? 0 : 1;
}
