#pragma once
// The application context: values fixed at build time, immutable for the run.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without the leading '-'
  std::string build;  // without the leading '+'
  std::string to_string() const;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// One resolved entry of the allow-list.
struct AclEntry {
  std::string command;
  std::vector<std::string> windows;  // glob patterns on the window label
  bool local_only = true;            // only the app origin
};

struct Asset {
  std::string_view key;         // "/index.html"
  std::string_view compressed;  // Brotli
};

struct Context {
  // identity
  std::string product_name;  // "TOLVEN Studio"
  std::string version_text;  // as configured, e.g. "1.4.0"
  SemVer version;
  std::string identifier;  // com.corvane.tolven-studio
  std::string package_name, authors, description;

  // origins and schemes
  std::string app_scheme;      // custom scheme serving the page
  std::string ipc_scheme;      // the command scheme: registered only to refuse requests
  std::string deep_link_scheme;  // "tolven"
  std::string platform_word;     // "linux"

  // maker's service (build settings)
  std::string site_origin;
  std::string preview_origin;
  std::string download_page;

  // updater
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;  // standard base64 of the minisign public-key file
  bool require_signed_version = true;

  // permissions and the resolved allow-list
  std::vector<Permission> permissions;
  std::vector<AclEntry> acl;

  // extra PEM roots for account and update requests (the stand-in's CA in a run or test build;
  // empty in a release build)
  std::string extra_roots_pem;
  std::string_view builtin_roots_pem;

  // default window icon, 32x32 RGBA
  std::array<uint8_t, 32 * 32 * 4> icon_rgba{};

  // embedded page
  const Asset* (*find_asset)(std::string_view key) = nullptr;

  // bridge script (page side), run at document start in the main frame
  std::string_view bridge_script;
  // the shell's own carriage script (page side of command calls), run by the web process
  // extension in every document before any page script
  std::string_view ipc_script;
  // the largest command body the page may send, in bytes
  uint64_t request_body_limit = uint64_t{2} << 30;

  std::string app_origin() const { return app_scheme + "://localhost"; }
};

}  // namespace shell
