/*
 * Drives the updater end to end against a local HTTPS server: a Node process started once for the
 * whole program serves whatever routes each test writes into its folder, logs every request it
 * gets, and serves a release signed with a key the app is given. Each test writes routes first,
 * then calls make_app, which builds the app from the context SetUp filled and adds an Updates
 * state aimed at a fake 0.2.7 installation. It then calls check, download, install_now or
 * install_on_exit. Last, it inspects the fake host's dialogs, standard error, the request log, the
 * waiting update and the installed VERSION.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "shell/semver.h"
#include "support/fake_host.h"
#include "update/fixtures.h"
#include "update/update.h"

// Handed to posix_spawnp so the Node process inherits this process's environment.
extern char** environ;

namespace {

using namespace tolven_studio_lib::update;
using namespace update_fixtures;
namespace fs = std::filesystem;
using nlohmann::json;

// Expected dialog texts, compared exactly, so any change to the app's wording must be made here
// too.
const std::string kLatest = "TOLVEN Studio 0.2.7 is the latest version.";
const std::string kCouldNot = "TOLVEN Studio could not check for updates. Check your connection and try again.";
const std::string kInstallFailed =
    "TOLVEN Studio could not install the update. Download the latest version from localhost/downloads/tolven.";

// The restart prompt for version v, e.g. prompt("0.2.8") as shown when 0.2.8 waits.
std::string prompt(const std::string& v) {
  return "TOLVEN Studio " + v +
         " is ready to install. Let a render finish and save your work, then restart to update. If you choose "
         "Later, it installs the next time you quit TOLVEN Studio.";
}

using testing_support::eventually;

// The stub endpoint, its PKI and the signed release, shared by the whole program.
struct Stub {
  // Holds the generated PKI, routes.json, requests.log, release.tgz and the "go" file that a
  // held-back transfer waits for.
  TempDir dir;
  pid_t pid = -1;
  int port = 0;
  // Signs every offered release unless offer gets another signer; SetUp gives each app its public
  // half.
  Key key = Key::make();
  Bytes release = app_archive("tolven-studio-0.2.8-linux-x86_64", "0.2.8");

  Stub() {
    std::string pki = "bash '" + std::string(TOLVEN_SOURCE_DIR) + "/scripts/gen-pki.sh' '" + dir.path().string() +
                      "' >/dev/null 2>&1";
    // Generates the PKI into dir; the ca.pem that SSL_CERT_FILE later names comes from here, so
    // the stub must not start if this fails.
    if (std::system(pki.c_str()) != 0) throw std::runtime_error("gen-pki.sh failed");
    // The stub reads its standard input until this process ends, however it ends.
    int fds[2], life[2];
    // O_CLOEXEC keeps both pipes out of other programs this process runs; the dup2 actions below
    // give the child fds 0 and 1 without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(life, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The read end of `life` becomes the stub's stdin; life[1] is never closed here, so the kernel
    // closes it only when this process ends, even by a kill that skips the destructor.
    posix_spawn_file_actions_adddup2(&fa, life[0], 0);
    // The stub's stdout goes back through fds; its stderr is dropped.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string script = std::string(TOLVEN_SOURCE_DIR) + "/tests/update/stub_server.mjs";
    std::string d = dir.path().string();
    char* argv[] = {const_cast<char*>("node"), script.data(), d.data(), nullptr};
    // posix_spawnp looks `node` up on PATH.
    if (posix_spawnp(&pid, "node", &fa, nullptr, argv, environ) != 0) throw std::runtime_error("node");
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copy of the write end, or fscanf would never see end of file if the
    // stub died before printing.
    close(fds[1]);
    close(life[0]);
    FILE* out = fdopen(fds[0], "r");
    // Blocks until the stub prints its port as a decimal number; end of file or anything else
    // makes the constructor throw.
    if (!out || std::fscanf(out, "%d", &port) != 1) throw std::runtime_error("stub did not start");
    std::fclose(out);
    // Process-wide, so every later HTTPS request in any test trusts the generated CA.
    setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
    write_file("release.tgz", release);
  }
  ~Stub() {
    if (pid > 0) {
      // SIGTERM then reap; runs when the static in stub() is destroyed at program exit.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string base() const { return "https://localhost:" + std::to_string(port); }
  std::string endpoint() const { return base() + "/downloads/tolven/update.json"; }
  fs::path write_file(const std::string& name, const Bytes& b) const {
    write_text(dir.path() / name, std::string(b.begin(), b.end()));
    return dir.path() / name;
  }
  // Removing requests.log means requests() sees only what arrived after these routes were set.
  void routes(const json& r) const {
    write_text(dir.path() / "routes.json", r.dump());
    fs::remove(dir.path() / "requests.log");
  }
  // The stub logs one JSON object per request, one per line.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream in(read_text(dir.path() / "requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The endpoint announcing `version`, with the release signed over `trusted_comment`.
  json offer(const std::string& version, const std::string& trusted_comment, const Key* signer = nullptr) const {
    // The signature covers the release bytes and trusted_comment; passing another key makes a
    // signature the app's public key does not match.
    std::string sig = (signer ? *signer : key).sign(release, trusted_comment);
    json manifest = {{"version", version},
                     {"notes", "Faster renders"},
                     {"pub_date", "2025-01-02T03:04:05Z"},
                     {"platforms", {{"linux-x86_64", {{"url", base() + "/releases/0.2.8.tgz"}, {"signature", sig}}}}}};
    // A route answers either with a literal body or with a file's contents.
    return {{"/downloads/tolven/update.json", {{"body", manifest.dump()}}},
            {"/releases/0.2.8.tgz", {{"file", (dir.path() / "release.tgz").string()}}}};
  }
};

Stub& stub() {
  // Built on first call, shared by every test, and torn down at program exit.
  static Stub s;
  return s;
}

class Flow : public testing::Test {
 protected:
  void SetUp() override {
    ctx = std::make_shared<tolven_studio_lib::AppContext>();
    ctx->shell.product_name = "TOLVEN Studio";
    ctx->shell.identifier = "com.corvane.tolven-studio";
    ctx->shell.version_text = "0.2.7";
    // Dereferences unchecked: the version text is known to parse.
    ctx->shell.version = *shell::parse_semver("0.2.7");
    ctx->platform_word = "linux";
    ctx->download_page = "https://localhost/downloads/tolven";
    // Calling stub() here starts the server before any Flow test body runs.
    ctx->update_endpoints = {stub().endpoint()};
    ctx->update_pubkey = stub().key.pubkey();
    // Makes the version in the signature's trusted comment binding, which the no_signed_version
    // and announced_other_than_signed cases rely on.
    ctx->require_signed_version = true;
    host = std::make_shared<testing_support::FakeHost>();
    // The fake installation that installed_version reads; every test starts from 0.2.7.
    install_fake_app(root.path() / "tolven-studio", "0.2.7");
  }
  void TearDown() override {
    // Answer threads may still hold the app; it goes once they have returned.
    host->wait_for_answers();
  }
  void make_app() {
    // Tests change ctx before this call, so the app is built from their settings.
    app = tolven_studio_lib::make_app(ctx, host);
    auto u = std::make_shared<Updates>();
    u->install_root = root.path() / "tolven-studio";
    u->executable = u->install_root / "bin" / "tolven-studio";
    // A program that does not exist, so the administrator's way can never succeed here.
    u->privileged_program = "/nonexistent/pkexec";
    app->manage(u);
  }
  Updates& updates() { return app->state<Updates>(); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& m : host->messages()) out.push_back(m.message);
    return out;
  }
  bool waiting() {
    // ready is shared with answer and download threads, so it is read under its mutex.
    std::lock_guard lk(updates().ready_m);
    return updates().ready.has_value();
  }
  std::string installed_version() const { return read_text(root.path() / "tolven-studio" / "VERSION"); }

  std::shared_ptr<tolven_studio_lib::AppContext> ctx;
  std::shared_ptr<testing_support::FakeHost> host;
  std::unique_ptr<shell::App> app;
  TempDir root;
};

struct CheckCase {
  const char* name;
  std::function<json(const Stub&)> routes;
  bool interactive;
  std::vector<std::string> messages;
  std::string stderr_prefix;  // "" : nothing on standard error
  bool waiting_after;
  // Requests in the stub's log: 2 for manifest and archive, 1 for the manifest alone, 0 when no
  // request is made.
  size_t requests;
  std::string endpoint = "";  // replaces the endpoint; "-" removes it
  bool busy = false;
  // Non-empty: a waiting update of this version is planted before the check.
  std::string waiting_before = "";
};

// Trusted comment whose version field says 0.2.8; cases drop that field or announce another
// version against it.
const char* kTc = "timestamp:1700000000\tfile:tolven-studio.tar.gz\tversion:0.2.8";

// Routes only the manifest, so any archive URL in it goes unanswered.
json with_manifest(const json& m) { return {{"/downloads/tolven/update.json", {{"body", m.dump()}}}}; }

const CheckCase kChecks[] = {
    {"newer_background", [](const Stub& s) { return s.offer("0.2.8", kTc); }, false, {prompt("0.2.8")}, "", true, 2},
    {"newer_with_v_menu", [](const Stub& s) { return s.offer("v0.2.8", kTc); }, true, {prompt("0.2.8")}, "", true, 2},
    {"same_background", [](const Stub& s) { return s.offer("0.2.7", "version:0.2.7"); }, false, {}, "", false, 1},
    {"same_menu", [](const Stub& s) { return s.offer("0.2.7", "version:0.2.7"); }, true, {kLatest}, "", false, 1},
    {"no_content_menu",
     [](const Stub&) { return json{{"/downloads/tolven/update.json", {{"status", 204}}}}; }, true, {kLatest}, "",
     false, 1},
    {"not_found_background", [](const Stub&) { return json::object(); }, false, {},
     "update check failed: Could not fetch a valid release JSON from the remote\n", false, 1},
    {"server_error_menu",
     [](const Stub&) { return json{{"/downloads/tolven/update.json", {{"status", 500}, {"body", "{}"}}}}; }, true,
     {kCouldNot}, "update check failed: Could not fetch a valid release JSON from the remote\n", false, 1},
    {"not_json_menu",
     [](const Stub&) { return json{{"/downloads/tolven/update.json", {{"body", "<html>"}}}}; }, true, {kCouldNot},
     "update check failed: the update endpoint's answer is not JSON\n", false, 1},
    {"version_is_a_number",
     [](const Stub&) { return with_manifest({{"version", 0.28}, {"url", "https://h/a"}, {"signature", "s"}}); },
     true, {kCouldNot}, "update check failed: invalid type for `version`: expected a string\n", false, 1},
    {"other_platforms_only",
     [](const Stub&) {
       // The only platform offered is one the app does not look for.
       return with_manifest(
           {{"version", "0.2.8"}, {"platforms", {{"darwin-x86_64", {{"url", "https://h/a"}, {"signature", "s"}}}}}});
     },
     true, {kCouldNot},
     "update check failed: None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in "
     "the response `platforms` object\n",
     false, 1},
    {"archive_missing",
     [](const Stub& s) {
       // With the archive route gone, the manifest is fetched but the download gets 404, hence 2
       // requests.
       json r = s.offer("0.2.8", kTc);
       r.erase("/releases/0.2.8.tgz");
       return r;
     },
     true, {kCouldNot}, "update check failed: `Download request failed with status: 404 Not Found`\n", false, 2},
    {"signed_by_another_key",
     [](const Stub& s) {
       // Static, so the extra key is made once however often the case runs.
       static Key other = Key::make();
       return s.offer("0.2.8", kTc, &other);
     },
     true, {kCouldNot}, "update check failed: the update was signed with the key ", false, 2},
    {"no_signed_version",
     [](const Stub& s) { return s.offer("0.2.8", "timestamp:1700000000\tfile:tolven-studio.tar.gz"); }, false, {},
     "update check failed: The update signature does not specify the version it was signed for", false, 2},
    {"announced_other_than_signed", [](const Stub& s) { return s.offer("0.2.9", kTc); }, true, {kCouldNot},
     "update check failed: The update was signed for version 0.2.8 but the update endpoint announced version 0.2.9.",
     false, 2},
    {"another_check_downloading", [](const Stub& s) { return s.offer("0.2.8", kTc); }, true, {}, "", false, 0, "",
     true},
    {"waiting_menu", [](const Stub& s) { return s.offer("0.2.8", kTc); }, true, {prompt("0.2.9")}, "", true, 0, "",
     false, "0.2.9"},
    {"waiting_background", [](const Stub& s) { return s.offer("0.2.8", kTc); }, false, {}, "", true, 0, "", false,
     "0.2.9"},
    {"unreachable_menu", [](const Stub& s) { return s.offer("0.2.8", kTc); }, true, {kCouldNot},
     "update check failed: ", false, 0, "https://127.0.0.1:1/downloads/tolven/update.json"},
    {"no_endpoint_menu", [](const Stub& s) { return s.offer("0.2.8", kTc); }, true, {kCouldNot},
     "update check failed: Updater does not have any endpoints set.\n", false, 0, "-"},
};

class CheckTable : public Flow, public testing::WithParamInterface<CheckCase> {};

TEST_P(CheckTable, BusyReadyAndWhatTheUserSees) {
  const CheckCase& c = GetParam();
  // Routes go in before the app exists, clearing the log of earlier tests.
  stub().routes(c.routes(stub()));
  // "-" clears every endpoint; any other non-empty value replaces the stub's endpoint.
  if (c.endpoint == "-")
    ctx->update_endpoints.clear();
  else if (!c.endpoint.empty())
    ctx->update_endpoints = {c.endpoint};
  make_app();
  // Set after make_app, since the Updates state is created there.
  updates().busy = c.busy;
  if (!c.waiting_before.empty()) {
    Release r;
    r.version = c.waiting_before;
    // Planted with an empty archive file; a menu check then shows the 0.2.9 prompt without asking
    // the endpoint, e.g. waiting_menu expects 0 requests.
    updates().ready = Waiting{r, std::move(ArchiveFile::create().value())};
  }

  testing::internal::CaptureStderr();
  check(*app, c.interactive);
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(messages(), c.messages);
  if (c.stderr_prefix.empty()) {
    EXPECT_EQ(err, "");
  } else {
    // rfind at 0 returns 0 only when err starts with the prefix.
    EXPECT_EQ(err.rfind(c.stderr_prefix, 0), 0u) << err;
  }
  // Together with the prefix check: at most one line on stderr, and exactly one when a prefix is
  // expected.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.stderr_prefix.empty() ? 0 : 1) << err;
  EXPECT_EQ(waiting(), c.waiting_after);
  EXPECT_EQ(updates().busy.load(), c.busy);  // a check never leaves its own mark behind
  // Only when the stub's endpoint is used does its log say anything about this check.
  if (c.endpoint.empty()) {
    EXPECT_EQ(stub().requests().size(), c.requests);
  }
  for (const auto& m : host->messages()) {
    // Dialogs are told apart by title: the restart prompt has its own title and both button
    // labels.
    bool is_prompt = m.title == "Update TOLVEN Studio";
    EXPECT_EQ(m.kind, shell::MessageDialog::Kind::Info);
    EXPECT_EQ(m.ok_label, is_prompt ? "Restart now" : "");
    EXPECT_EQ(m.cancel_label, is_prompt ? "Later" : "");
    if (!is_prompt) {
      EXPECT_EQ(m.title, "TOLVEN Studio");
    }
  }
  if (!c.messages.empty()) {
    // Any shown dialog must come with the window being focused at least once.
    EXPECT_GE(host->focus_count(), 1);
  }
  // No case installs anything.
  EXPECT_EQ(installed_version(), "0.2.7");
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckTable, testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

// What the server may make the check hold or wait for is bounded; each bound ends the check
// with the could-not-check notice and frees `busy`.
struct BoundCase {
  const char* name;
  std::function<json(const Stub&)> routes;
  std::string error;
};

// Keeps the signed manifest and swaps only how the archive is served.
json with_archive_route(const Stub& s, const json& route) {
  json r = s.offer("0.2.8", kTc);
  r["/releases/0.2.8.tgz"] = route;
  return r;
}

const BoundCase kBounds[] = {
    {"manifest_too_large",
     [](const Stub&) { return with_manifest({{"version", "0.2.8"}, {"notes", std::string(4096, 'x')}}); },
     "the update endpoint's answer is larger than the limit of 1024 bytes"},
    {"manifest_endless", [](const Stub&) { return json{{"/downloads/tolven/update.json", {{"endless", true}}}}; },
     "the update endpoint's answer is larger than the limit of 1024 bytes"},
    {"manifest_never_answers", [](const Stub&) { return json{{"/downloads/tolven/update.json", {{"hang", true}}}}; },
     "the transfer stalled: fewer than 64 bytes arrived in 0.5 s"},
    {"archive_endless", [](const Stub& s) { return with_archive_route(s, {{"endless", true}}); },
     "the update archive is larger than the limit of 1000000 bytes"},
    {"archive_trickles", [](const Stub& s) { return with_archive_route(s, {{"trickleMs", 50}}); },
     "the transfer stalled: fewer than 64 bytes arrived in 0.5 s"},
};

class BoundTable : public Flow, public testing::WithParamInterface<BoundCase> {};

TEST_P(BoundTable, EndsTheCheckWithTheCouldNotCheckNotice) {
  stub().routes(GetParam().routes(stub()));
  make_app();
  // Set after make_app and before check; small bounds let each case end quickly, e.g. 4096 bytes
  // of notes pass the 1024-byte manifest limit.
  updates().limits.manifest_bytes = 1024;
  updates().limits.archive_bytes = 1000000;
  // Together with stall_bytes: a transfer delivering fewer than 64 bytes within any 500 ms is
  // ended.
  updates().limits.stall_time = std::chrono::milliseconds(500);
  updates().limits.stall_bytes = 64;
  testing::internal::CaptureStderr();
  check(*app, true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "update check failed: " + GetParam().error + "\n");
  EXPECT_EQ(messages(), std::vector<std::string>{kCouldNot});
  EXPECT_FALSE(updates().busy.load());
  EXPECT_FALSE(waiting());
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundTable, testing::ValuesIn(kBounds),
                         [](const auto& info) { return std::string(info.param.name); });

// What a file holds from its start.
Bytes file_bytes(int fd) {
  // Reads at most 64 KiB, so comparing with stub().release holds only while the release fits.
  Bytes out(1 << 16);
  // pread reads from offset 0 without moving the file's offset.
  ssize_t n = pread(fd, out.data(), out.size(), 0);
  // A failed read gives an empty result.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST_F(Flow, RequestsCarryAcceptAndUserAgentAndTheUpdateWaitsInAFile) {
  stub().routes(stub().offer("0.2.8", kTc));
  make_app();
  // download fetches and verifies without any dialog; its value is the version now waiting.
  auto r = download(*app);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), std::optional<std::string>("0.2.8"));
  auto reqs = stub().requests();
  // Manifest first, then archive, each with its own Accept header.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/downloads/tolven/update.json");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], kUserAgent);
  EXPECT_EQ(reqs[1]["headers"]["accept"], "application/octet-stream");
  EXPECT_EQ(reqs[1]["headers"]["user-agent"], kUserAgent);
  std::lock_guard lk(updates().ready_m);
  ASSERT_TRUE(updates().ready);
  EXPECT_EQ(file_bytes(updates().ready->archive.fd()), stub().release);
  EXPECT_EQ(updates().ready->release.notes, "Faster renders");
}

// The archive goes to a file of a working folder as it arrives, never whole into memory: while
// the server holds back the rest, the first part is already in that file; the waiting update
// is the file, and it goes with its folder once the update is taken.
TEST_F(Flow, TheArchiveLandsInAFileAsItArrives) {
  TempDir tmp;
  json routes = stub().offer("0.2.8", kTc);
  // holdAt makes the stub send half the archive and then wait for the "go" file.
  const size_t half = stub().release.size() / 2;
  routes["/releases/0.2.8.tgz"]["holdAt"] = half;
  stub().routes(routes);
  // A "go" left by an earlier run would release the rest before the half could be seen.
  fs::remove(stub().dir.path() / "go");
  make_app();
  // TMPDIR must point at tmp before the thread starts, since the working folder is made under it.
  std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  // Starts as a success with no version; only read after join.
  shell::Result<std::optional<std::string>> r = std::optional<std::string>();
  std::thread downloading([&] { r = download(*app); });

  // The archive file while the rest is held back.
  auto arrived = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      fs::path f = e.path() / "archive";
      // A tolven-update- folder whose archive holds exactly half the bytes shows the first part
      // was written while the rest was held.
      if (e.path().filename().string().rfind("tolven-update-", 0) == 0 && fs::exists(f) && fs::file_size(f) == half)
        return f;
    }
    return std::nullopt;
  };
  bool landed = eventually([&] { return arrived().has_value(); });
  // Released whether or not the half was seen, so join cannot hang.
  write_text(stub().dir.path() / "go", "");
  downloading.join();
  // Restored before any ASSERT can return, so no later test inherits tmp.
  if (saved.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", saved.c_str(), 1);
  ASSERT_TRUE(landed) << "no part of the archive reached a file while it arrived";

  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(waiting());
  {
    std::lock_guard lk(updates().ready_m);
    EXPECT_EQ(updates().ready->archive.folder().parent_path(), tmp.path());
    EXPECT_EQ(file_bytes(updates().ready->archive.fd()), stub().release);
    EXPECT_EQ(static_cast<int>(fs::status(updates().ready->archive.folder()).permissions()), 0700);
  }
  install_on_exit(*app);
  EXPECT_EQ(installed_version(), "0.2.8");
  // Taking the update removes its working folder, leaving tmp empty.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(Flow, UntrustedCertificateIsATransportFailure) {
  TempDir other;
  // A second, unrelated CA that did not sign the stub's certificate.
  ASSERT_EQ(std::system(("bash '" + std::string(TOLVEN_SOURCE_DIR) + "/scripts/gen-pki.sh' '" +
                         other.path().string() + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  stub().routes(stub().offer("0.2.8", kTc));
  make_app();
  // stub() at the line above has set SSL_CERT_FILE, so getenv is not null here.
  std::string saved = std::getenv("SSL_CERT_FILE");
  setenv("SSL_CERT_FILE", (other.path() / "ca.pem").c_str(), 1);
  auto r = download(*app);
  setenv("SSL_CERT_FILE", saved.c_str(), 1);
  ASSERT_FALSE(r.ok());
  // The handshake fails before any HTTP request reaches the stub, so nothing is logged.
  EXPECT_TRUE(stub().requests().empty());
}

TEST_F(Flow, RestartNowInstallsAndRestarts) {
  stub().routes(stub().offer("0.2.8", kTc));
  // The fake host answers the prompt with its OK button.
  host->message_answer = true;
  make_app();
  check(*app, false);
  // The answer runs on another thread, so the exit is polled for.
  ASSERT_TRUE(eventually([&] { return host->exits > 0; }));
  EXPECT_TRUE(host->restart_requested);
  EXPECT_EQ(installed_version(), "0.2.8");
  EXPECT_FALSE(waiting());
  // The exit on the way finds nothing to install.
  testing::internal::CaptureStderr();
  install_on_exit(*app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(messages(), std::vector<std::string>{prompt("0.2.8")});
}

TEST_F(Flow, LaterThenExitInstallsSilently) {
  stub().routes(stub().offer("0.2.8", kTc));
  make_app();
  check(*app, true);
  ASSERT_TRUE(waiting());
  EXPECT_EQ(installed_version(), "0.2.7");
  // A menu-started check shows the prompt again without asking the endpoint.
  stub().routes(stub().offer("0.2.8", kTc));
  check(*app, true);
  EXPECT_TRUE(stub().requests().empty());
  EXPECT_EQ(messages(), (std::vector<std::string>{prompt("0.2.8"), prompt("0.2.8")}));

  testing::internal::CaptureStderr();
  install_on_exit(*app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(installed_version(), "0.2.8");
  // Installing on quit requests no exit of its own.
  EXPECT_EQ(host->exits, 0);
  EXPECT_EQ(messages().size(), 2u);
}

TEST_F(Flow, TwoRestartAnswersInstallOnce) {
  stub().routes(stub().offer("0.2.8", kTc));
  make_app();
  check(*app, false);
  ASSERT_TRUE(waiting());
  install_now(*app);
  // The first answer took the waiting update; the second finds none and exits no more.
  install_now(*app);
  EXPECT_EQ(host->exits, 1);
  EXPECT_EQ(installed_version(), "0.2.8");
}

TEST_F(Flow, FailedInstallIsToldAndDropsTheUpdate) {
  stub().routes(stub().offer("0.2.8", kTc));
  make_app();
  check(*app, false);
  ASSERT_TRUE(waiting());
  {
    std::lock_guard lk(updates().ready_m);
    Bytes altered = file_bytes(updates().ready->archive.fd());
    // Flips one bit at offset 100 of the waiting archive, so the signature check at install time
    // must fail.
    altered[100] ^= 1;  // altered while waiting
    ASSERT_EQ(pwrite(updates().ready->archive.fd(), altered.data(), altered.size(), 0), ssize_t(altered.size()));
  }
  testing::internal::CaptureStderr();
  install_now(*app);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "update install failed: the update's signature does not match its contents\n");
  EXPECT_EQ(messages(), (std::vector<std::string>{prompt("0.2.8"), kInstallFailed}));
  EXPECT_EQ(host->exits, 0);
  EXPECT_FALSE(waiting());
  EXPECT_EQ(installed_version(), "0.2.7");
}

// A folder that is not this app's installation is never replaced: the notice, and why on stderr.
TEST_F(Flow, RefusesToReplaceAFolderThatIsNotTheInstallation) {
  stub().routes(stub().offer("0.2.8", kTc));
  make_app();
  check(*app, false);
  ASSERT_TRUE(waiting());
  fs::path folder = root.path() / "tolven-studio";
  // Without its marker file the folder is not recognised as the installation.
  fs::remove(folder / "tolven-studio.installation");
  testing::internal::CaptureStderr();
  install_now(*app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "update install failed: " + folder.string() +
                " is not this application's installation folder: it has no tolven-studio.installation\n");
  EXPECT_EQ(messages(), (std::vector<std::string>{prompt("0.2.8"), kInstallFailed}));
  EXPECT_EQ(host->exits, 0);
  EXPECT_EQ(installed_version(), "0.2.7");
}

TEST_F(Flow, FailedInstallAtExitWritesOneLine) {
  stub().routes(stub().offer("0.2.8", kTc));
  make_app();
  check(*app, false);
  // The install root no longer exists, so the install on quit must fail.
  updates().install_root = root.path() / "gone";
  testing::internal::CaptureStderr();
  install_on_exit(*app);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("update install on quit failed: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // Failing at quit shows no dialog: only the earlier prompt was shown.
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_FALSE(waiting());
}

TEST_F(Flow, MenuItemSitsAfterAboutAndStartsACheck) {
  stub().routes(stub().offer("0.2.7", "version:0.2.7"));
  make_app();
  auto m = menu(*app);
  ASSERT_TRUE(m.ok());
  const auto& first = m.value().entries.at(0);
  ASSERT_EQ(first.kind, shell::MenuEntry::Kind::Submenu);
  EXPECT_EQ(first.children.at(0).id, "about");
  const auto& item = first.children.at(1);
  EXPECT_EQ(item.kind, shell::MenuEntry::Kind::Item);
  EXPECT_EQ(item.id, "check-updates");
  EXPECT_EQ(item.label, "Check for Updates\xE2\x80\xA6");
  // Seventeen ASCII characters plus a three-byte UTF-8 sequence make 20 bytes.
  EXPECT_EQ(item.label.size(), 20u);
  EXPECT_TRUE(item.enabled);

  // An id that is not the item's starts no check, so exactly one notice appears.
  on_menu(*app, "check-update");
  on_menu(*app, "check-updates");
  // A menu check answers on another thread; its notice is polled for.
  ASSERT_TRUE(eventually([&] { return !host->messages().empty(); }));
  EXPECT_EQ(messages(), std::vector<std::string>{kLatest});
}

TEST_F(Flow, UpdateThreadChecksAfterItsDelay) {
  stub().routes(stub().offer("0.2.8", kTc));
  make_app();
  // The first check starts at once; the 24-hour period keeps a second one out of the test.
  updates().first_check = std::chrono::milliseconds(0);
  updates().period = std::chrono::hours(24);  // one check within the test
  start(*app);
  ASSERT_TRUE(eventually([&] { return !host->messages().empty(); }));
  EXPECT_EQ(messages(), std::vector<std::string>{prompt("0.2.8")});
  // The thread keeps the app; this one must outlive the test (held by a global, so no leak).
  [[maybe_unused]] static shell::App* kept_for_the_thread = nullptr;
  kept_for_the_thread = app.release();
}

}  // namespace
