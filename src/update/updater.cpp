/*
 * Finds, fetches and checks update archives. `check` asks the configured endpoints in order
 * through `ask_endpoint`, which fills the URL placeholders, fetches the JSON manifest within the
 * size and stall bounds and sorts the answer into one of four kinds; the first manifest found is
 * compared with the running version and its platform entry turned into a `Release`. `download`
 * then streams that release's archive into an `ArchiveFile`, a locked working folder in the temp
 * folder that deletes itself when dropped, and checks the minisign signature over the file. The
 * config and the release carry the same limits and extra CA roots, so the download trusts what the
 * check trusted.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shell/http.h"
#include "shell/semver.h"
#include "text/codec.h"
#include "update/install.h"
#include "update/minisign.h"
#include "url/url.h"

namespace tolven_studio_lib::update {
namespace {

using shell::Err;
namespace fs = std::filesystem;

std::string sys_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement is never scanned again;
  // "{{arch}}" becomes "x86_64" and the search goes on after it.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

std::vector<std::pair<std::string, std::string>> headers_with_accept(const UpdaterConfig& cfg, const char* accept) {
  auto h = cfg.headers;
  // A caller-supplied Accept header, in any letter case, is kept; only otherwise is the given type
  // added.
  bool has = std::any_of(h.begin(), h.end(), [](const auto& kv) { return text::equal_ignoring_ascii_case(kv.first, "accept"); });
  if (!has) h.emplace_back("Accept", accept);
  return h;
}

void bound(shell::http::Request& req, const Limits& limits, uint64_t max_body) {
  req.max_body = max_body;
  req.stall_time = limits.stall_time;
  req.stall_bytes = limits.stall_bytes;
}

}  // namespace

shell::Result<UpdaterConfig> make_updater(const AppContext& ctx) {
  // No endpoints is an error here rather than an empty check later.
  if (ctx.update_endpoints.empty()) return Err{"Updater does not have any endpoints set."};
  UpdaterConfig cfg;
  cfg.endpoints = ctx.update_endpoints;
  cfg.pubkey = ctx.update_pubkey;
  cfg.require_signed_version = ctx.require_signed_version;
  cfg.current_version = ctx.shell.version;
  cfg.extra_roots_pem = ctx.extra_roots_pem;
  return cfg;
}

std::string fill_placeholders(std::string endpoint, const shell::SemVer& current) {
  std::string version;
  for (unsigned char c : current.to_string()) {
    // Control bytes, DEL and '+' become percent escapes, so a version with build metadata such as
    // "1.2.0+build" cannot have its '+' read as a space in a query.
    if (c < 32 || c == 127 || c == '+') {
      text::append_percent_byte(version, c);
    } else {
      version += static_cast<char>(c);
    }
  }
  const std::pair<const char*, std::string> values[] = {
      {"current_version", version}, {"target", kTarget}, {"arch", kArch}, {"bundle_type", kBundleWord}};
  // Both the percent-encoded and the literal spelling are filled; only the upper-case "%7B%7B"
  // form is matched. On an x86_64 build "…/{{target}}/{{arch}}" gives "…/linux/x86_64".
  for (const auto& [name, value] : values) replace_all(endpoint, std::string("%7B%7B") + name + "%7D%7D", value);
  for (const auto& [name, value] : values) replace_all(endpoint, std::string("{{") + name + "}}", value);
  return endpoint;
}

namespace {

// What one endpoint said. A failure is remembered and the next endpoint asked; an answer
// outside 2xx is passed over.
struct EndpointAnswer {
  // Failed keeps its text in `failure`; Found carries the manifest with its raw JSON.
  enum class Kind { Failed, PassedOver, NothingNewer, Found } kind;
  std::string failure;
  std::optional<std::pair<Manifest, nlohmann::json>> found;
};

shell::http::Request manifest_request(const UpdaterConfig& cfg, const std::string& url) {
  shell::http::Request req;
  req.url = url;
  req.headers = headers_with_accept(cfg, "application/json");
  req.user_agent = kUserAgent;
  req.timeout = std::chrono::milliseconds(0);  // no total bound: a slow but moving answer may finish
  bound(req, cfg.limits, cfg.limits.manifest_bytes);
  req.extra_ca_pem = cfg.extra_roots_pem;
  return req;
}

// An error ends the whole check.
shell::Result<EndpointAnswer> ask_endpoint(const UpdaterConfig& cfg, const std::string& endpoint) {
  using Kind = EndpointAnswer::Kind;
  auto u = url::parse(fill_placeholders(endpoint, cfg.current_version));
  // An unparsable endpoint URL ends the whole check rather than moving on to the next endpoint.
  if (!u) return Err{std::string(u.error_text())};
  auto res = shell::http::perform(manifest_request(cfg, u.value().href()));
  if (!res) return EndpointAnswer{Kind::Failed, res.error(), {}};
  long status = res.value().status;
  // 204 means nothing newer, and `check` stops without asking later endpoints.
  if (status == 204) return EndpointAnswer{Kind::NothingNewer, {}, {}};
  if (status < 200 || status > 299) return EndpointAnswer{Kind::PassedOver, {}, {}};
  // Tested only after the status, so an oversized error page is just passed over, while an
  // oversized 2xx answer ends the check.
  if (res.value().too_large)
    return Err{"the update endpoint's answer is larger than the limit of " +
               std::to_string(cfg.limits.manifest_bytes) + " bytes"};
  const auto& body = res.value().body;
  // Parsing with exceptions off yields a discarded value on bad JSON instead of throwing.
  nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return Err{"the update endpoint's answer is not JSON"};
  auto m = read_manifest(value);
  // A manifest that is JSON but not readable counts as an endpoint failure, so the next endpoint
  // is tried.
  if (!m) return EndpointAnswer{Kind::Failed, m.error(), {}};
  return EndpointAnswer{Kind::Found, {}, std::pair(std::move(m.value()), std::move(value))};
}

Release release_of(const UpdaterConfig& cfg, const Manifest& m, const PlatformEntry& entry, nlohmann::json raw) {
  Release r;
  r.version = m.version.to_string();
  r.download_url = entry.url;
  r.signature = entry.signature;
  r.pubkey = cfg.pubkey;
  r.require_signed_version = cfg.require_signed_version;
  r.notes = m.notes;
  r.pub_date = m.pub_date;
  r.current_version = cfg.current_version;
  r.raw = std::move(raw);
  r.limits = cfg.limits;
  r.extra_roots_pem = cfg.extra_roots_pem;
  return r;
}

}  // namespace

shell::Result<std::optional<Release>> check(const UpdaterConfig& cfg) {
  using Kind = EndpointAnswer::Kind;
  std::optional<std::string> last_failure;
  std::optional<std::pair<Manifest, nlohmann::json>> found;
  for (const auto& endpoint : cfg.endpoints) {
    auto answer = ask_endpoint(cfg, endpoint);
    if (!answer) return Err{answer.error()};
    EndpointAnswer& a = answer.value();
    if (a.kind == Kind::NothingNewer) return std::optional<Release>();
    // Only the latest failure is kept, and a pass-over does not clear it: if endpoint A times out
    // and B answers 404, the check fails with A's error.
    if (a.kind == Kind::Failed) last_failure = std::move(a.failure);
    if (a.kind != Kind::Found) continue;
    // A found manifest makes earlier failures irrelevant.
    last_failure.reset();
    found = std::move(a.found);
    break;
  }
  if (last_failure) return Err{*last_failure};
  if (!found) return Err{"Could not fetch a valid release JSON from the remote"};

  const Manifest& m = found->first;
  // Equal or older counts as nothing new: a manifest at 1.4.0 while running 1.4.0 gives nullopt.
  if (shell::compare(m.version, cfg.current_version) <= 0) return std::optional<Release>();
  // A manifest without an entry for this target, processor and bundle kind is an error, not
  // "nothing newer".
  auto entry = platform_entry(m, platform_keys(kTarget, kArch, kBundleWord));
  if (!entry) return Err{entry.error()};
  return std::optional<Release>(release_of(cfg, m, entry.value(), std::move(found->second)));
}

shell::Result<ArchiveFile> ArchiveFile::create() {
  fs::path tmp = temp_dir();
  // The prefix of the installer's working folders: a folder a kill left behind is removed at
  // the next start like theirs.
  std::string name = (tmp / (std::string(kWorkName) + "XXXXXX")).string();
  // mkdtemp replaces the six X's and creates the folder with mode 0700.
  if (!mkdtemp(name.data())) return Err{sys_error("could not create a folder in " + tmp.string(), errno)};
  ArchiveFile a;
  a.folder_ = name;
  a.dir_ = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The exclusive lock lives on `dir_` and is held until `release` closes it.
  if (a.dir_ < 0 || flock(a.dir_, LOCK_EX) != 0) return Err{sys_error("could not lock " + name, errno)};
  // O_EXCL makes sure a new file is created rather than an existing one opened.
  a.file_ = openat(a.dir_, "archive", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (a.file_ < 0) return Err{sys_error("could not create a file in " + name, errno)};
  return a;
}

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept { *this = std::move(other); }

// The target's own folder is removed first; the source is left with -1 descriptors, so its
// destructor does nothing.
ArchiveFile& ArchiveFile::operator=(ArchiveFile&& other) noexcept {
  if (this == &other) return *this;
  release();
  folder_ = std::move(other.folder_);
  dir_ = std::exchange(other.dir_, -1);
  file_ = std::exchange(other.file_, -1);
  return *this;
}

ArchiveFile::~ArchiveFile() { release(); }

// Through the folder's descriptor: a folder swapped for a link meanwhile is not followed.
void ArchiveFile::release() {
  // The descriptor closed last carries the lock, so the folder is removed while it is still
  // locked.
  if (file_ >= 0) close(std::exchange(file_, -1));
  if (dir_ < 0) return;
  unlinkat(dir_, "archive", 0);
  rmdir(folder_.c_str());
  close(std::exchange(dir_, -1));
}

shell::Status verify(const Release& r, const ArchiveFile& archive) {
  // The signature is checked over the file from its start, whatever the file's current offset.
  return verify_update_file(archive.fd(), r.pubkey, r.signature, r.version, r.require_signed_version);
}

shell::Result<ArchiveFile> download(const Release& r) {
  auto file = ArchiveFile::create();
  if (!file) return Err{file.error()};
  // An empty config just means no extra headers, so only the Accept header is sent.
  UpdaterConfig none;
  shell::http::Request req;
  req.url = r.download_url;
  req.headers = headers_with_accept(none, "application/octet-stream");
  req.user_agent = kUserAgent;
  req.timeout = std::chrono::milliseconds(0);
  bound(req, r.limits, r.limits.archive_bytes);
  req.extra_ca_pem = r.extra_roots_pem;
  // The body is written straight into the archive file as it arrives rather than held in memory.
  req.body_fd = file.value().fd();
  auto res = shell::http::perform(req);
  if (!res) return Err{res.error()};
  long status = res.value().status;
  // Only a 2xx answer is accepted; status_text gives for example "404 Not Found".
  if (status < 200 || status > 299) return Err{"`Download request failed with status: " + status_text(status) + "`"};
  if (res.value().too_large)
    return Err{"the update archive is larger than the limit of " + std::to_string(r.limits.archive_bytes) + " bytes"};
  // On any failure `file` is dropped on return, which deletes the partial archive and its folder.
  if (auto ok = verify(r, file.value()); !ok) return Err{ok.error()};
  return std::move(file.value());
}

std::string status_text(long status) {
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return std::to_string(status) + " " + phrase;
  return std::to_string(status);
}

}  // namespace tolven_studio_lib::update
