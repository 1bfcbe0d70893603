/*
 * Parses and checks the JSON release manifest from the update endpoint into a Manifest, then picks
 * this build's entry from it. read_manifest requires an object and then reads, in order, the
 * version (from `version` or `name`, leading "v"s dropped), optional notes, an optional RFC 3339
 * `pub_date`, and either the `platforms` map or the flat url/signature pair; the first failing
 * check's text becomes the error. A manifest from read_manifest has exactly one of `platforms` and
 * `flat` set, which platform_entry relies on when it tries the keys from platform_keys in order.
 */
#include "update/manifest.h"

#include "shell/semver.h"
#include "url/url.h"

namespace tolven_studio_lib::update {
namespace {

using nlohmann::json;
using shell::Err;

// A member that must be a string when present; null counts as absent.
shell::Result<std::optional<std::string>> optional_string(const json& obj, const char* name) {
  auto it = obj.find(name);
  // A missing or null member yields an empty optional rather than an error, so each caller decides
  // whether absence is fatal.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Err{std::string("invalid type for `") + name + "`: expected a string"};
  return std::optional<std::string>(it->get<std::string>());
}

shell::Status check_url(const std::string& text) {
  auto u = url::parse(text);
  // Only whether the text parses is checked; the parsed URL is not kept.
  if (!u) return Err{"invalid value for `url`: " + std::string(u.error_text())};
  return shell::ok();
}

bool digits(std::string_view s, size_t pos, size_t n) {
  // A span reaching past the end yields false instead of reading out of bounds, so callers can
  // test digits before testing the length; digits("123", 0, 4) is false.
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int num(std::string_view s, size_t pos, size_t n) {
  // Assumes digits already accepted the span; there is no bounds or sign check, and num("0912", 0,
  // 2) gives 9.
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

std::optional<shell::SemVer> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return shell::parse_semver(text);
}

shell::Status check_rfc3339(std::string_view s) {
  // full-date "T" full-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (!(digits(s, 0, 4) && s.size() > 4 && s[4] == '-' && digits(s, 5, 2) && s.size() > 7 && s[7] == '-' &&
        digits(s, 8, 2)))
    return Err{"expected a date as YYYY-MM-DD"};
  int year = num(s, 0, 4), month = num(s, 5, 2), day = num(s, 8, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return Err{"month out of range"};
  // Gregorian rule: 1900 is not a leap year (divisible by 100 but not 400) and 2000 is, so month
  // 02 day 29 passes only in leap years.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > max_day) return Err{"day out of range"};
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return Err{"expected `T` between date and time"};
  if (!(digits(s, 11, 2) && s.size() > 13 && s[13] == ':' && digits(s, 14, 2) && s.size() > 16 && s[16] == ':' &&
        digits(s, 17, 2)))
    return Err{"expected a time as HH:MM:SS"};
  if (num(s, 11, 2) > 23) return Err{"hour out of range"};
  if (num(s, 14, 2) > 59) return Err{"minute out of range"};
  // 60 admits a leap second; nothing checks where in the year it falls.
  if (num(s, 17, 2) > 60) return Err{"second out of range"};
  // "YYYY-MM-DDTHH:MM:SS" is 19 characters; a fraction of any length may follow.
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return Err{"expected digits after the decimal point"};
  }
  if (pos >= s.size()) return Err{"missing time zone offset"};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    if (!(digits(s, pos + 1, 2) && s.size() > pos + 3 && s[pos + 3] == ':' && digits(s, pos + 4, 2)))
      return Err{"expected a time zone offset as +HH:MM"};
    if (num(s, pos + 1, 2) > 23 || num(s, pos + 4, 2) > 59) return Err{"time zone offset out of range"};
    // An offset such as "+05:30" is six characters, so starting at 19 it ends at 25.
    pos += 6;
  } else {
    return Err{"invalid time zone offset"};
  }
  // The text must end right after the offset.
  if (pos != s.size()) return Err{"trailing characters"};
  return shell::ok();
}

namespace {

// `version`, or the older `name`, as a semantic version.
shell::Result<shell::SemVer> read_version(const json& v) {
  auto vit = v.find("version");
  // `name` is used only when `version` is absent entirely; a null `version` fails the string check
  // below.
  if (vit == v.end()) vit = v.find("name");
  if (vit == v.end()) return Err{"missing field `version`"};
  if (!vit->is_string()) return Err{"invalid type for `version`: expected a string"};
  auto ver = parse_version(vit->get<std::string>());
  if (!ver) return Err{"invalid value for `version`: not a semantic version: " + vit->get<std::string>()};
  return *ver;
}

shell::Result<std::optional<std::string>> read_pub_date(const json& v) {
  auto date = optional_string(v, "pub_date");
  if (!date) return Err{date.error()};
  if (date.value())
    if (auto checked = check_rfc3339(*date.value()); !checked)
      return Err{"invalid value for `pub_date`: " + checked.error()};
  return date.value();
}

shell::Result<PlatformEntry> read_platform(const std::string& key, const json& e) {
  if (!e.is_object()) return Err{"invalid type for platform `" + key + "`: expected a JSON object"};
  auto u = optional_string(e, "url");
  if (!u) return Err{u.error()};
  auto sig = optional_string(e, "signature");
  if (!sig) return Err{sig.error()};
  // Both members' types are checked before either is required, so a wrongly typed `signature` is
  // reported even when `url` is missing.
  if (!u.value()) return Err{"missing field `url` in platform `" + key + "`"};
  if (!sig.value()) return Err{"missing field `signature` in platform `" + key + "`"};
  if (auto ok = check_url(*u.value()); !ok) return Err{ok.error()};
  return PlatformEntry{*u.value(), *sig.value()};
}

shell::Result<std::map<std::string, PlatformEntry>> read_platforms(const json& platforms) {
  if (!platforms.is_object()) return Err{"invalid type for `platforms`: expected a JSON object"};
  std::map<std::string, PlatformEntry> entries;
  for (const auto& [key, e] : platforms.items()) {
    auto entry = read_platform(key, e);
    if (!entry) return Err{entry.error()};
    entries[key] = entry.value();
  }
  return entries;
}

// The flat form: one `url` and `signature` for every platform.
shell::Result<PlatformEntry> read_flat(const json& v) {
  auto u = optional_string(v, "url");
  if (!u) return Err{u.error()};
  // Unlike read_platform, the flat form requires and parses `url` before it reads `signature`.
  if (!u.value()) return Err{"the `url` field was not set on the updater response"};
  if (auto ok = check_url(*u.value()); !ok) return Err{ok.error()};
  auto sig = optional_string(v, "signature");
  if (!sig) return Err{sig.error()};
  if (!sig.value()) return Err{"the `signature` field was not set on the updater response"};
  return PlatformEntry{*u.value(), *sig.value()};
}

// `platforms` when present (and not null), else the flat form.
shell::Status read_entries(const json& v, Manifest& m) {
  auto pit = v.find("platforms");
  // A null `platforms` falls through to the flat form.
  if (pit != v.end() && !pit->is_null()) {
    auto platforms = read_platforms(*pit);
    if (!platforms) return Err{platforms.error()};
    m.platforms = std::move(platforms.value());
    return shell::ok();
  }
  auto flat = read_flat(v);
  if (!flat) return Err{flat.error()};
  m.flat = flat.value();
  return shell::ok();
}

}  // namespace

shell::Result<Manifest> read_manifest(const json& v) {
  if (!v.is_object()) return Err{"invalid type: expected a JSON object"};
  Manifest m;
  auto version = read_version(v);
  if (!version) return Err{version.error()};
  m.version = version.value();
  auto notes = optional_string(v, "notes");
  if (!notes) return Err{notes.error()};
  m.notes = notes.value();
  auto date = read_pub_date(v);
  if (!date) return Err{date.error()};
  m.pub_date = date.value();
  if (auto ok = read_entries(v, m); !ok) return Err{ok.error()};
  return m;
}

std::vector<std::string> platform_keys(std::string_view target, std::string_view arch, std::string_view bundle) {
  std::string base = std::string(target) + "-" + std::string(arch);
  // platform_keys("linux", "x86_64", "appimage") gives {"linux-x86_64-appimage", "linux-x86_64"}.
  return {base + "-" + std::string(bundle), base};
}

shell::Result<PlatformEntry> platform_entry(const Manifest& m, const std::vector<std::string>& keys) {
  // Requires a manifest from read_manifest, which sets `flat` whenever `platforms` is absent.
  if (!m.platforms) return *m.flat;
  for (const auto& k : keys) {
    auto it = m.platforms->find(k);
    if (it != m.platforms->end()) return it->second;
  }
  std::string list = "[";
  // Keys {"a", "b"} are listed as ["a", "b"].
  for (size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
  list += "]";
  return Err{"None of the fallback platforms `" + list + "` were found in the response `platforms` object"};
}

}  // namespace tolven_studio_lib::update
