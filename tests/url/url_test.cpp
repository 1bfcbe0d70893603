#include <gtest/gtest.h>
#include <sys/mman.h>

#include "url/url.h"

namespace {

using url::ErrorKind;
using url::HostKind;

struct ErrorCase {
  std::string input;
  const char* text;
};

TEST(UrlErrors, EachFaultGivesItsText) {
  const ErrorCase cases[] = {
      {"http://user@/x", "empty host"},
      {"https://", "empty host"},
      {"https://?q", "empty host"},
      {"https://:443/", "empty host"},
      {"sc://:1/", "empty host"},
      {"https://\xC2\xAD/", "empty host"},  // a soft hyphen maps to nothing
      {"https://\xCD\xB8.net/", "invalid international domain name"},  // unassigned U+0378
      {"https://xn--a.\xC3\x9F/", "invalid international domain name"},
      {"https://\xD9\x8A" "a/", "invalid international domain name"},  // mixed directions
      {"https://example.com:65536/", "invalid port number"},
      {"https://example.com:8a/", "invalid port number"},
      {"https://example.com:99999999999999999999/", "invalid port number"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://0x100000000/", "invalid IPv4 address"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1::2::3]/", "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"https://a b.com/", "invalid domain character"},
      {"https://ex%00ample.com/", "invalid domain character"},
      {"https://exa%25mple.com/", "invalid domain character"},
      {"sc://a<b/", "invalid domain character"},
      {"shot.png", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"//example.com/", "relative URL without a base"},
      {"1http://example.com/", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto result = url::parse(c.input);
    ASSERT_FALSE(result) << c.input << " parsed as " << result.value().href();
    EXPECT_EQ(result.error_text(), c.text) << c.input;
  }
}

TEST(UrlErrors, RelativeAgainstAnOpaquePathBaseHasNoBase) {
  auto base = url::parse("mailto:someone@example.com");
  ASSERT_TRUE(base);
  auto relative = url::parse("other", &base.value());
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error_text(), "relative URL without a base");
  auto fragment = url::parse("#top", &base.value());
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment.value().href(), "mailto:someone@example.com#top");
}

TEST(UrlErrors, InputOver4GBIsRefusedUnread) {
  // A reserved, never-touched mapping: the length alone must refuse it.
  const size_t size = (size_t(1) << 32) + 1;
  void* memory = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) GTEST_SKIP() << "no address space for the mapping";
  auto result = url::parse(std::string_view(static_cast<const char*>(memory), size));
  munmap(memory, size);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrorKind::Overflow);
  EXPECT_EQ(result.error_text(), "URLs more than 4 GB are not supported");
}

struct PartsCase {
  std::string input;
  std::string href;
  HostKind kind;
  std::string host;
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string origin;
};

TEST(UrlParts, AccessorsGiveTheParsedParts) {
  const PartsCase cases[] = {
      {"HTTPS://EXAMPLE.com:443/a/./b/../c?#", "https://example.com/a/c?#", HostKind::Domain, "example.com",
       std::nullopt, "/a/c", "", "", "https://example.com"},
      {"https://example.com:8443", "https://example.com:8443/", HostKind::Domain, "example.com", 8443, "/",
       std::nullopt, std::nullopt, "https://example.com:8443"},
      {"http://example.com:0080/", "http://example.com/", HostKind::Domain, "example.com", std::nullopt, "/",
       std::nullopt, std::nullopt, "http://example.com"},
      {"https://h\\a\\b", "https://h/a/b", HostKind::Domain, "h", std::nullopt, "/a/b", std::nullopt, std::nullopt,
       "https://h"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com", HostKind::None, "", std::nullopt,
       "Someone@Example.com", std::nullopt, std::nullopt, "null"},
      {"file:///tmp/a", "file:///tmp/a", HostKind::Empty, "", std::nullopt, "/tmp/a", std::nullopt, std::nullopt,
       "null"},
      {"http://[0:0::1]:80/", "http://[::1]/", HostKind::Ipv6, "[::1]", std::nullopt, "/", std::nullopt,
       std::nullopt, "http://[::1]"},
      {"http://0x7f.1/", "http://127.0.0.1/", HostKind::Ipv4, "127.0.0.1", std::nullopt, "/", std::nullopt,
       std::nullopt, "http://127.0.0.1"},
      {"Tolven://Auth?code=a&state=b", "tolven://Auth?code=a&state=b", HostKind::Opaque, "Auth", std::nullopt, "",
       "code=a&state=b", std::nullopt, "null"},
      {"sc:///x", "sc:///x", HostKind::Empty, "", std::nullopt, "/x", std::nullopt, std::nullopt, "null"},
      {"https://h/\xFF", "https://h/%EF%BF%BD", HostKind::Domain, "h", std::nullopt, "/%EF%BF%BD", std::nullopt,
       std::nullopt, "https://h"},
      {"blob:https://h:1/id", "blob:https://h:1/id", HostKind::None, "", std::nullopt, "https://h:1/id",
       std::nullopt, std::nullopt, "https://h:1"},
      {"about:blank#x", "about:blank#x", HostKind::None, "", std::nullopt, "blank", std::nullopt, "x", "null"},
  };
  for (const auto& c : cases) {
    auto result = url::parse(c.input);
    ASSERT_TRUE(result) << c.input << ": " << result.error_text();
    const url::Url& u = result.value();
    EXPECT_EQ(u.href(), c.href) << c.input;
    EXPECT_EQ(u.host_kind(), c.kind) << c.input;
    EXPECT_EQ(u.host(), c.host) << c.input;
    EXPECT_EQ(u.port(), c.port) << c.input;
    EXPECT_EQ(u.path(), c.path) << c.input;
    EXPECT_EQ(u.query(), c.query) << c.input;
    EXPECT_EQ(u.fragment(), c.fragment) << c.input;
    EXPECT_EQ(u.origin(), c.origin) << c.input;
  }
}

TEST(UrlParts, CredentialsStayEncodedAndApart) {
  auto result = url::parse("https://us%65r:p@ss:w@rd@example.com/");
  ASSERT_TRUE(result);
  const url::Url& u = result.value();
  EXPECT_EQ(u.username(), "us%65r");
  EXPECT_EQ(u.password(), "p%40ss%3Aw%40rd");
  EXPECT_EQ(u.host(), "example.com");
  EXPECT_EQ(u.href(), "https://us%65r:p%40ss%3Aw%40rd@example.com/");
  EXPECT_EQ(u.origin(), "https://example.com");
}

TEST(UrlParts, OpaquePathFlag) {
  EXPECT_TRUE(url::parse("mailto:x").value().opaque_path());
  EXPECT_FALSE(url::parse("sc:/x").value().opaque_path());
  EXPECT_FALSE(url::parse("https://h").value().opaque_path());
}

TEST(UrlInput, TabsAndNewlinesGoOnlyAfterDecoding) {
  // A tab or newline inside a broken UTF-8 sequence does not join its halves.
  const std::string kBad = "%EF%BF%BD";
  const std::pair<std::string, std::string> paths[] = {
      {"https://h/\xEF\xBC\t\x8E", "https://h/" + kBad + kBad},
      {"https://h/\xC3\n\xA9", "https://h/" + kBad + kBad},
      {"https://h/?\xE2\x82\r\n\xAC", "https://h/?" + kBad + kBad},
      {"https://h/\xC3\xA9\t", "https://h/%C3%A9"},
  };
  for (const auto& [input, href] : paths) {
    auto result = url::parse(input);
    ASSERT_TRUE(result) << input;
    EXPECT_EQ(result.value().href(), href) << input;
  }
  auto host = url::parse("https://a\xEF\xBC\t\x8E" "b/");
  ASSERT_FALSE(host) << "parsed as " << host.value().href();
  EXPECT_EQ(host.error(), ErrorKind::IdnaError);
}

std::string repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(UrlHost, LabelsOfAnyLengthGoToPunycode) {
  // Labels past ICU's 1,000-unit Punycode cap; expected values from an independent encoder.
  const std::string e = "\xC3\xA9", u = "\xC3\xBC", nihon = "\xE6\x97\xA5\xE6\x9C\xAC", go = "\xE8\xAA\x9E";
  const std::string ext_b = "\xF0\xA0\x80\x80";  // U+20000
  const std::pair<std::string, std::string> cases[] = {
      {repeat("a", 1000) + e, "xn--" + repeat("a", 1000) + "-uv0g"},
      {repeat("A", 1000) + e, "xn--" + repeat("a", 1000) + "-uv0g"},
      {e + repeat("b", 1200), "xn--" + repeat("b", 1200) + "-966h"},
      {repeat(u, 600) + repeat("x", 500), "xn--" + repeat("x", 500) + "-8y4c" + repeat("a", 599)},
      {repeat("z", 1500) + nihon + repeat(go, 3), "xn--" + repeat("z", 1500) + "-mr0292a86uuri748aaa"},
      {repeat("a", 16000) + ext_b, "xn--" + repeat("a", 16000) + "-y622512o"},
      {"x." + repeat("a", 1000) + e + ".y", "x.xn--" + repeat("a", 1000) + "-uv0g.y"},
  };
  for (const auto& [label, host] : cases) {
    auto result = url::parse("https://" + label + "/");
    ASSERT_TRUE(result) << label.size() << " bytes: " << result.error_text();
    EXPECT_EQ(result.value().host(), host) << label.size() << " bytes";
  }
}

TEST(UrlHost, LongLabelsAreStillCheckedAndBounded) {
  const std::string long_a = repeat("a", 1000) + "\xC3\xA9";
  const std::string cases[] = {
      long_a + "\xCD\xB8",                 // unassigned U+0378
      long_a + "\xD9\x8A",                 // mixed directions
      long_a + "\xE2\x80\x8D",             // a joiner out of context
      repeat("a", 17000) + "\xF0\xA0\x80\x80",  // deltas past 2^31 - 1, where the Standard's own encoder stops
  };
  for (const auto& label : cases) {
    auto result = url::parse("https://" + label + "/");
    ASSERT_FALSE(result) << label.size() << " bytes parsed";
    EXPECT_EQ(result.error(), ErrorKind::IdnaError) << label.size() << " bytes";
  }
}

TEST(UrlParts, BaseResolution) {
  auto base = url::parse("https://example.com/a/b/c?q#f");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"d", "https://example.com/a/b/d"},
      {"../../../../x", "https://example.com/x"},
      {"?n", "https://example.com/a/b/c?n"},
      {"#g", "https://example.com/a/b/c?q#g"},
      {"//other.org/p", "https://other.org/p"},
      {"http:x", "http://x/"},
      {"https:x", "https://example.com/a/b/x"},
  };
  for (const auto& [input, href] : cases) {
    auto result = url::parse(input, &base.value());
    ASSERT_TRUE(result) << input;
    EXPECT_EQ(result.value().href(), href) << input;
  }
}

}  // namespace
