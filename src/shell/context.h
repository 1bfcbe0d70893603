#pragma once
// What the shell knows of the app it hosts: names, schemes, window, identifier and the command
// allow-list, fixed at build time and immutable for the run. The app's own settings live in
// the app's context.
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

  // permissions and the resolved allow-list
  std::vector<Permission> permissions;
  std::vector<AclEntry> acl;

  // default window icon, 32x32 RGBA
  std::array<uint8_t, 32 * 32 * 4> icon_rgba{};

  // the shell's own carriage script (page side of command calls), run by the web process
  // extension in every document before any page script
  std::string_view ipc_script;
  // the largest command body the page may send, in bytes
  uint64_t request_body_limit = uint64_t{2} << 30;

  std::string app_origin() const { return app_scheme + "://localhost"; }
};

}  // namespace shell
