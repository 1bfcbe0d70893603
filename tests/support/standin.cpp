#include "support/standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>


namespace testing_support {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One PKI for every test program of the build; the lock keeps parallel programs from making it twice.
bool make_pki(const std::filesystem::path& dir, std::string* why) {
  std::filesystem::create_directories(dir);
  // Programs sharing the build folder take turns on this lock file, so concurrent programs wait in
  // flock instead of running the script side by side.
  int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0) {
    *why = "cannot lock " + dir.string();
    return false;
  }
  flock(lock, LOCK_EX);
  std::string cmd = "bash '" + std::string(TOLVEN_SOURCE_DIR) + "/scripts/gen-pki.sh' '" + dir.string() + "' >/dev/null";
  int rc = std::system(cmd.c_str());
  flock(lock, LOCK_UN);
  ::close(lock);
  if (rc != 0) *why = "scripts/gen-pki.sh failed";
  return rc == 0;
}

}  // namespace

StandIn* StandIn::get(std::string* why) {
  static std::once_flag once;
  static std::unique_ptr<StandIn> instance;
  static std::string failure;
  // call_once runs start-up a single time even when several threads call get together; a failure
  // is remembered, and each later call gets nullptr and the same reason.
  std::call_once(once, [] {
    std::filesystem::path pki = std::filesystem::path(TOLVEN_BINARY_DIR) / "test-pki";
    if (!make_pki(pki, &failure)) return;
    int out[2];
    // O_CLOEXEC keeps the pipe ends out of other children; dup2 onto stdout gives a descriptor
    // without the flag, so node still inherits its end.
    if (pipe2(out, O_CLOEXEC) != 0) {
      failure = "pipe failed";
      return;
    }
    std::string server = std::string(TOLVEN_SOURCE_DIR) + "/service/server.mjs";
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a crashed test
      dup2(out[1], 1);
      execlp("node", "node", server.c_str(), "--pki", pki.c_str(), "--site-port", "0", "--preview-port", "0",
             static_cast<char*>(nullptr));
      // Reached only when exec fails, e.g. with no node on the PATH; the parent then reads
      // end-of-file and reports that the service did not start.
      _exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
      ::close(out[0]);
      failure = "fork failed";
      return;
    }
    // Owning the pid from here on means each early return below stops and reaps the child through
    // the destructor.
    auto s = std::unique_ptr<StandIn>(new StandIn());
    s->pid_ = pid;
    // The first line names the two origins.
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads until a newline arrives, the pipe closes or 30 seconds pass; the 200 ms poll timeout
    // lets the deadline be checked between reads.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // Parsing without exceptions: malformed text gives a discarded value instead of throwing.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("site") || !j.contains("preview")) {
      failure = "the stand-in service did not start: " + line;
      return;  // s's destructor stops it
    }
    s->site_ = j["site"].get<std::string>();
    s->preview_ = j["preview"].get<std::string>();
    // A missing controlSecret leaves the secret empty instead of failing start-up.
    s->control_secret_ = j.value("controlSecret", "");
    s->ca_pem_ = slurp(pki / "ca.pem");
    instance = std::move(s);
  });
  if (!instance && why) *why = failure;
  return instance.get();
}

StandIn::~StandIn() {
  // pid_ stays -1 unless a child was forked, so an unstarted service is never signalled.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

shell::http::Request StandIn::request(const std::string& method, const std::string& url) const {
  shell::http::Request r;
  r.method = method;
  r.url = url;
  r.ca_pem = ca_pem_;
  r.timeout = std::chrono::seconds(30);
  return r;
}

nlohmann::json StandIn::control(const std::string& method, const std::string& path, const nlohmann::json& body) {
  auto r = request(method, site_ + path);
  r.headers.emplace_back("x-control-secret", control_secret_);
  if (!body.is_null()) {
    std::string text = body.dump();
    r.body.assign(text.begin(), text.end());
    r.has_body = true;
    r.headers.emplace_back("Content-Type", "application/json");
  }
  auto res = shell::http::perform(r);
  // A failed transport answers a JSON null; a body that is not JSON answers a discarded value.
  if (!res) return nullptr;
  const auto& b = res.value().body;
  return nlohmann::json::parse(b.begin(), b.end(), nullptr, false);
}

nlohmann::json StandIn::log(const std::string& path) {
  // The path is appended as given, with no encoding.
  return control("GET", "/__control/log" + (path.empty() ? "" : "?path=" + path));
}

}  // namespace testing_support
