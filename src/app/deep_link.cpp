/*
 * Turns the deep-link JSON payload into absolute URLs as the URL parser serialises them, all or
 * nothing.
 */
#include "app/deep_link.h"

#include <nlohmann/json.hpp>

#include "url/url.h"

namespace tolven_studio_lib {

std::vector<std::string> deep_link_urls(const std::string& payload) {
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : j) {
    // A single non-string or unparseable item drops every URL, not just itself.
    if (!item.is_string()) return {};
    auto parsed = url::parse(item.get<std::string>());
    if (!parsed) return {};
    out.push_back(parsed.value().href());
  }
  return out;
}

}  // namespace tolven_studio_lib
