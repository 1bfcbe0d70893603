#pragma once
// The release manifest served by the update endpoint.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.h"
#include "shell/result.h"

namespace tolven_studio_lib::update {

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

struct Manifest {
  shell::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // With `platforms`: the entries by key. Flat form: `flat` serves every platform.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> flat;
};

// Reads a manifest; the error is the text the check fails with.
shell::Result<Manifest> read_manifest(const nlohmann::json& value);

// Keys tried for this build, in order: "<target>-<arch>-<bundle>", then "<target>-<arch>".
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch, std::string_view bundle);

// The entry for this build: the flat one, or the first key of `keys` present in `platforms`.
shell::Result<PlatformEntry> platform_entry(const Manifest& m, const std::vector<std::string>& keys);

// Whether `text` is an RFC 3339 date-time; the error says what is wrong with it.
shell::Status check_rfc3339(std::string_view text);

// A semantic version after any leading "v" characters.
std::optional<shell::SemVer> parse_version(std::string_view text);

}  // namespace tolven_studio_lib::update
