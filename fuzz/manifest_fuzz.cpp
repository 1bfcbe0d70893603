// The release manifest reader: any JSON gives a manifest or an error text; a manifest read is
// whole (every address parses, the date is RFC 3339, the version prints back equal), and the
// entry for this build is always one of its own.
#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "shell/semver.h"
#include "update/manifest.h"
#include "url/url.h"

using fuzz::check;
namespace update = tolven_studio_lib::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  (void)update::check_rfc3339(in);
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded()) return 0;

  auto m = update::read_manifest(json);
  if (!m) {
    check(!m.error().empty(), "a refusal has a text");
    return 0;
  }
  const update::Manifest& man = m.value();
  auto again = update::parse_version(man.version.to_string());
  check(again && shell::compare(*again, man.version) == 0, "the version prints back equal");
  if (man.pub_date) check(update::check_rfc3339(*man.pub_date).ok(), "the date is RFC 3339");
  check(man.platforms.has_value() != man.flat.has_value(), "either platforms or the flat entry");
  if (man.flat) check(url::parse(man.flat->url).ok(), "the flat address parses");
  if (man.platforms)
    for (const auto& [key, e] : *man.platforms) check(url::parse(e.url).ok(), "every platform address parses");

  auto keys = update::platform_keys("linux", "x86_64", "appimage");
  auto entry = update::platform_entry(man, keys);
  if (entry) {
    bool own = man.flat ? entry.value().url == man.flat->url : false;
    if (man.platforms)
      for (const auto& k : keys)
        if (auto it = man.platforms->find(k); it != man.platforms->end()) {
          own = it->second.url == entry.value().url && it->second.signature == entry.value().signature;
          break;
        }
    check(own, "the entry is the flat one or the first key present");
  } else {
    check(man.platforms.has_value(), "only a platforms map can lack this build");
  }
  return 0;
}
