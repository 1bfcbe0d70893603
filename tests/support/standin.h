#pragma once
// The stand-in maker service (service/server.mjs) for tests that talk HTTP: started once per
// test program on free loopback ports, with a test CA made by scripts/gen-pki.sh.
#include <nlohmann/json.hpp>

#include <string>

#include "shell/http.h"

namespace testing_support {

class StandIn {
 public:
  // The running service, started on first use; nullptr (with the reason in *why) when it
  // cannot start (no node, no openssl).
  static StandIn* get(std::string* why = nullptr);

  const std::string& site() const { return site_; }        // https://localhost:PORT
  const std::string& preview() const { return preview_; }  // https://127.0.0.1:PORT
  const std::string& ca_pem() const { return ca_pem_; }

  // The control API (/__control…) on the site; answers the parsed JSON, or null on failure.
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  void reset() { control("POST", "/__control/reset"); }
  // A misbehaviour rule, e.g. {"route":"GET /api/platform/auth/me","status":500}.
  void rule(const nlohmann::json& misbehaviour) { control("POST", "/__control", misbehaviour); }
  // What the service received, optionally only paths starting with `path` (plain characters).
  nlohmann::json log(const std::string& path = "");

  // A plain request to either host, trusting the test CA.
  shell::http::Request request(const std::string& method, const std::string& url) const;

  ~StandIn();

 private:
  StandIn() = default;
  int pid_ = -1;
  std::string site_, preview_, ca_pem_;
  std::string control_secret_;  // from its ready line: the control API refuses requests without it
};

}  // namespace testing_support
