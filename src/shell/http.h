#pragma once
// A small libcurl client: one easy handle per request, no redirects followed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "result.h"

namespace shell::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::vector<uint8_t> body;
  bool has_body = false;  // send body (even empty) with Content-Length
  // When set, sent in place of body without a copy; the caller keeps it alive until perform returns.
  std::optional<std::span<const uint8_t>> body_ref;
  std::string user_agent;
  std::chrono::milliseconds timeout{120000};  // total, connect to last byte
  // TLS trust: empty = the system store (or SSL_CERT_FILE); otherwise exactly these PEM roots.
  std::string ca_pem;
  // PEM roots trusted on top of the system store; only looked at when ca_pem is empty.
  std::string extra_ca_pem;
  // Stop reading the answer once its body would exceed this many bytes (0: no limit). A
  // larger stated length ends the transfer as soon as the head is complete.
  uint64_t max_body = 0;
  // End the transfer when fewer than stall_bytes arrive within stall_time (0: never).
  std::chrono::milliseconds stall_time{0};
  uint64_t stall_bytes = 1;
  // When set (>= 0), the body is written to this descriptor as it arrives instead of being kept
  // in Response::body; max_body still bounds it. A failed write ends the transfer.
  int body_fd = -1;
  // With body_fd (a memory file): a stated length is reserved in it at once rather than grown
  // into piece by piece; failing that, the transfer ends.
  bool reserve_body_fd = false;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::vector<uint8_t> body;  // empty when the request wrote it to body_fd
  uint64_t body_size = 0;      // bytes of the body taken, in memory or written
  bool too_large = false;  // the body passed max_body (stated or actual); body is incomplete
  std::optional<std::string> header(const std::string& lower_name) const;
};

// Transport failures (DNS, TLS, timeouts, cut-off answers) come back as the error text. A
// request whose headers or user agent hold CR, LF or NUL is refused before it is sent.
Result<Response> perform(const Request& req);

// The same request, keeping what had arrived when the transfer failed: callers that must tell
// "no answer" from "the body broke off" look at head_complete.
struct Outcome {
  Response response;
  std::optional<std::string> error;  // the transport failure, if any (not set for too_large)
  bool head_complete = false;        // the final answer's head had fully arrived
};
Outcome perform_detailed(const Request& req);

}  // namespace shell::http
