#include "shell/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>

#include "shell/file_write.h"
#include "text/codec.h"

namespace shell::http {
namespace {

struct Sink {
  Response* res = nullptr;
  uint64_t max_body = 0;
  int body_fd = -1;
  bool reserve_body_fd = false;
  long last_status = 0;  // of the latest status line
  bool head_complete = false;
  std::optional<std::string> failure;  // ours, not the transport's: ends the transfer
  // Stall watch: bytes seen so far, and when the current window began with how many.
  std::chrono::milliseconds stall_time{0};
  uint64_t stall_bytes = 1;
  uint64_t seen = 0, window_start_bytes = 0;
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  bool stated_too_large = false;  // of the latest head
};

size_t take_body(Sink* s, char* data, size_t len) {
  if (s->max_body && s->res->body_size + len > s->max_body) {
    s->res->too_large = true;
    return 0;  // aborts the transfer
  }
  if (s->body_fd >= 0) {
    if (int err = write_all(s->body_fd, std::string_view(data, len))) {
      s->failure = std::string("the answer could not be written: ") + std::strerror(err);
      return 0;
    }
  } else {
    s->res->body.insert(s->res->body.end(), data, data + len);
  }
  s->res->body_size += len;
  return len;
}

// libcurl is C: nothing may be thrown through it, or the handle is lost with the exception.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  s->seen += size * n;
  try {
    return take_body(s, data, size * n);
  } catch (const std::exception& e) {
    s->failure = std::string("the answer could not be kept: ") + e.what();
    return 0;
  }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  auto now = std::chrono::steady_clock::now();
  if (s->seen - s->window_start_bytes >= s->stall_bytes) {
    s->window_start = now;
    s->window_start_bytes = s->seen;
    return 0;
  }
  if (now - s->window_start < s->stall_time) return 0;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%g", static_cast<double>(s->stall_time.count()) / 1000.0);
  s->failure = "the transfer stalled: fewer than " + std::to_string(s->stall_bytes) + " bytes arrived in " + secs + " s";
  return 1;  // aborts the transfer
}

size_t read_header(char* data, size_t size, size_t n, void* user);

size_t on_header(char* data, size_t size, size_t n, void* user) {
  try {
    return read_header(data, size, n, user);
  } catch (const std::exception& e) {
    static_cast<Sink*>(user)->failure = std::string("the answer could not be kept: ") + e.what();
    return 0;
  }
}

// A status line starts a new head (e.g. after 100 Continue).
void start_head(Sink* s, const std::string& line) {
  s->res->headers.clear();
  s->stated_too_large = false;
  auto sp = line.find(' ');
  s->last_status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
}

// False ends the transfer: the whole head is in, so callers still learn its status, but the
// stated body is too large to read.
bool end_head(Sink* s) {
  if (s->last_status < 200) return true;  // 1xx heads are followed by the real one
  s->head_complete = true;
  if (s->stated_too_large) {
    s->res->too_large = true;
    return false;
  }
  return true;
}

// The file keeps the size of what was written: a stated length that proves wrong leaves none.
void reserve_in_file(Sink* s, unsigned long long stated) {
  int rc = 0;
  do rc = fallocate(s->body_fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(stated));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) s->failure = std::string("the answer could not be kept: ") + std::strerror(errno);
}

void note_length(Sink* s, const std::string& value) {
  char* end = nullptr;
  unsigned long long stated = std::strtoull(value.c_str(), &end, 10);
  if (end == value.c_str()) return;
  if (stated > s->max_body) s->stated_too_large = true;
  // A bounded, stated length: take the memory once instead of growing into it.
  else if (s->body_fd < 0) s->res->body.reserve(static_cast<size_t>(stated));
  else if (s->reserve_body_fd && stated > 0) reserve_in_file(s, stated);
}

void add_field(Sink* s, const std::string& line) {
  auto colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string name = text::lower_ascii(line.substr(0, colon));
  size_t v = colon + 1;
  while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
  std::string value = line.substr(v);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (name == "content-length" && s->max_body) note_length(s, value);
  s->res->headers.emplace_back(std::move(name), std::move(value));
}

size_t read_header(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0)
    start_head(s, line);
  else if (line.empty())
    return end_head(s) ? len : 0;
  else
    add_field(s, line);
  return s->failure ? 0 : len;
}

// One parsed store per distinct PEM bundle, kept for the life of the process.
X509_STORE* shared_store(const std::string& pem) {
  static std::mutex m;
  static std::map<std::string, X509_STORE*>* stores = new std::map<std::string, X509_STORE*>();
  std::lock_guard lk(m);
  if (auto it = stores->find(pem); it != stores->end()) return it->second;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  X509_STORE* st = X509_STORE_new();
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(st, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  if (added == 0) {
    X509_STORE_free(st);
    return nullptr;
  }
  (*stores)[pem] = st;
  return st;
}

CURLcode use_store(CURL*, void* ssl_ctx, void* data) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(data));
  return CURLE_OK;
}

// Called once libcurl has loaded the system store into the context: adds the extra roots.
CURLcode add_to_store(CURL*, void* ssl_ctx, void* data) {
  X509_STORE* into = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(static_cast<X509_STORE*>(data));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
      X509_STORE_add_cert(into, cert);  // one already there is no failure worth stopping for
  return CURLE_OK;
}

// A line break would end the header early and start one of the text's own.
bool header_safe(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool headers_safe(const Request& req) {
  for (const auto& [k, v] : req.headers)
    if (!header_safe(k) || !header_safe(v)) return false;
  return header_safe(req.user_agent);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> Response::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

Result<Response> perform(const Request& req) {
  Outcome out = perform_detailed(req);
  if (out.error) return Err{*out.error};
  return std::move(out.response);
}

namespace {

// The request's own headers, without the ones libcurl would otherwise add on its own.
void add_headers(curl_slist*& headers, const Request& req) {
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");
  if (req.has_body && std::none_of(req.headers.begin(), req.headers.end(), [](const auto& kv) {
        return text::equal_ignoring_ascii_case(kv.first, "content-type");
      }))
    headers = curl_slist_append(headers, "Content-Type:");
}

void set_transport(CURL* h, const Request& req, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());
}

// Which roots the peer is checked against; fails when the given roots cannot be read.
bool set_trust(CURL* h, const Request& req) {
  // Roots parsed once per process rather than once per request.
  const std::string& pem = req.ca_pem.empty() ? req.extra_ca_pem : req.ca_pem;
  X509_STORE* store = pem.empty() ? nullptr : shared_store(pem);
  if (!pem.empty() && !store) return false;
  if (!req.ca_pem.empty()) {
    // Exactly these roots.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_store);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store);
    return true;
  }
  // The system store, with OpenSSL's usual overrides honoured, and any extra roots.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
  if (store) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_to_store);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store);
  }
  return true;
}

// The answer's head and body go to the sink, which also watches for a stall.
void set_sink(CURL* h, const Request& req, Sink& sink) {
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (req.stall_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
}

void set_method_and_body(CURL* h, const Request& req) {
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.has_body) {
    const std::span<const uint8_t> body = req.body_ref ? *req.body_ref : std::span<const uint8_t>(req.body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
  }
}

// The handle and its header list go on every way out, an exception included.
struct Easy {
  explicit Easy(CURL* handle) : h(handle) {}
  CURL* h;
  curl_slist* headers = nullptr;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (h) curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
};

Sink sink_for(const Request& req, Response& res) {
  Sink sink;
  sink.res = &res;
  sink.max_body = req.max_body;
  sink.body_fd = req.body_fd;
  sink.reserve_body_fd = req.reserve_body_fd;
  sink.stall_time = req.stall_time;
  sink.stall_bytes = req.stall_bytes;
  return sink;
}

// Runs the prepared transfer and says what came of it.
void transfer(CURL* h, const Sink& sink, const char* errbuf, Outcome& out) {
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.response.status = status;
  out.head_complete = sink.head_complete;
  if (out.response.too_large) return;
  if (sink.failure)
    out.error = *sink.failure;
  else if (rc != CURLE_OK)
    out.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
}

}  // namespace

Outcome perform_detailed(const Request& req) {
  global_init();
  Outcome out;
  if (!headers_safe(req)) {
    out.error = "a request header holds a line break or a NUL byte";
    return out;
  }
  Easy easy{curl_easy_init()};
  CURL* h = easy.h;
  if (!h) {
    out.error = "could not create an HTTP client";
    return out;
  }
  add_headers(easy.headers, req);
  Sink sink = sink_for(req, out.response);
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_transport(h, req, errbuf);
  if (!set_trust(h, req)) {
    out.error = "the trusted root certificates could not be read";
    return out;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  set_sink(h, req, sink);
  set_method_and_body(h, req);
  transfer(h, sink, errbuf, out);
  return out;
}

}  // namespace shell::http
