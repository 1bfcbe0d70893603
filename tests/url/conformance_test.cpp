// The URL Standard's conformance tables: every parse case, with and without base, and every
// host-to-ASCII case.
#include <gtest/gtest.h>

#include <unicode/uvernum.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "url/form.h"
#include "url/url.h"

namespace {

using nlohmann::json;

json load(const char* name) {
  std::ifstream in(std::string(TOLVEN_SOURCE_DIR) + "/tests/url/data/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

std::string port_text(const url::Url& u) { return u.port() ? std::to_string(*u.port()) : ""; }
std::string host_text(const url::Url& u) { return u.port() ? u.host() + ":" + port_text(u) : u.host(); }
std::string prefixed(char mark, const std::optional<std::string>& part) {
  return part && !part->empty() ? mark + *part : "";
}

TEST(UrlConformance, EveryParseCase) {
  json cases = load("urltestdata.json");
  ASSERT_TRUE(cases.is_array() && !cases.empty());
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    std::optional<url::Url> base;
    if (!c["base"].is_null()) {
      auto parsed_base = url::parse(c["base"].get<std::string>());
      ASSERT_TRUE(parsed_base) << "base " << c["base"];
      base = parsed_base.value();
    }
    auto result = url::parse(input, base ? &*base : nullptr);
    SCOPED_TRACE("input " + c["input"].dump() + " base " + c["base"].dump());
    if (c.value("failure", false)) {
      EXPECT_FALSE(result) << "parsed as " << result.value().href();
      continue;
    }
    if (!result) {
      ADD_FAILURE() << result.error_text();
      continue;
    }
    const url::Url& u = result.value();
    EXPECT_EQ(u.href(), c["href"]);
    EXPECT_EQ(u.scheme() + ":", c["protocol"]);
    EXPECT_EQ(u.username(), c["username"]);
    EXPECT_EQ(u.password(), c["password"]);
    EXPECT_EQ(host_text(u), c["host"]);
    EXPECT_EQ(u.host(), c["hostname"]);
    EXPECT_EQ(port_text(u), c["port"]);
    EXPECT_EQ(u.path(), c["pathname"]);
    EXPECT_EQ(prefixed('?', u.query()), c["search"]);
    EXPECT_EQ(prefixed('#', u.fragment()), c["hash"]);
    if (c.contains("origin")) {
      EXPECT_EQ(u.origin(), c["origin"]);
    }
    if (c.contains("searchParams")) {
      EXPECT_EQ(url::form_serialise(url::form_parse(u.query().value_or(""))), c["searchParams"]);
    }
    // The serialisation is a fixed point of the parser.
    auto again = url::parse(u.href());
    ASSERT_TRUE(again) << again.error_text();
    EXPECT_EQ(again.value().href(), u.href());
  }
}

// The table follows the IDNA mapping of Unicode 15.1, which ICU carries from version 74 on.
// Older ICU (Debian 12 ships 72, as does the web view built on it) maps these by Unicode 15.0:
// the expected value here is what that gives, null for a refusal.
const std::map<std::string, json>& unicode_15_0_mappings() {
  static const std::map<std::string, json> table = {
      {"look\u180Eout.net", nullptr},  // disallowed in 15.0, ignored later
      {"look\u206Bout.net", nullptr},  // disallowed in 15.0, ignored later
      {"\u04C0.com", nullptr},         // mapped to U+04CF later
      {"\U0002F868.com", nullptr},     // maps to U+36FC: disallowed in 15.0, valid later
      {"\u2183.com", nullptr},         // mapped to U+2184 later
      {"\u1E9E.com", "ss.com"},        // mapped to U+00DF later
      {"\u1E9E.foo.com", "ss.foo.com"},
  };
  return table;
}

TEST(UrlConformance, EveryHostToAsciiCase) {
  json cases = load("toascii.json");
  ASSERT_TRUE(cases.is_array() && !cases.empty());
  size_t deviations = 0;
  for (auto c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    SCOPED_TRACE("input " + c["input"].dump());
    if (U_ICU_VERSION_MAJOR_NUM < 74) {
      auto older = unicode_15_0_mappings().find(input);
      if (older != unicode_15_0_mappings().end()) {
        c["output"] = older->second;
        ++deviations;
      }
    }
    auto result = url::parse("https://" + input + "/x");
    if (c["output"].is_null()) {
      EXPECT_FALSE(result) << "parsed as " << result.value().href();
      continue;
    }
    if (!result) {
      ADD_FAILURE() << result.error_text();
      continue;
    }
    EXPECT_EQ(result.value().host(), c["output"]);
    EXPECT_EQ(host_text(result.value()), c["output"]);
    EXPECT_EQ(result.value().path(), "/x");
  }
  if (U_ICU_VERSION_MAJOR_NUM < 74) {
    EXPECT_EQ(deviations, unicode_15_0_mappings().size()) << "an input of the table above is missing from the data";
  }
}

}  // namespace
