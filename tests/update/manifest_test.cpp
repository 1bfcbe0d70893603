/*
 * Tests the update manifest reader and the helpers around it. read_manifest either accepts a
 * parsed JSON document or refuses it with one exact error text. parse_version and shell::compare
 * order versions by SemVer precedence, with build metadata as a final tie-break. platform_keys and
 * platform_entry pick the download entry for this build, fill_placeholders fills endpoint
 * templates, and status_text formats HTTP statuses. Each parameterised suite keeps its input and
 * expected result in a small struct, so a failure names its case; no test shares state with
 * another.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "shell/semver.h"
#include "update/manifest.h"
#include "update/updater.h"
#include "support/case_name.h"

namespace {

using namespace tolven_studio_lib::update;
using nlohmann::json;

// One read_manifest case; its name becomes the gtest parameter name through the lambda at the end
// of the instantiation.
struct ManifestCase {
  const char* name;
  const char* json;
  const char* error;  // nullptr: readable
};

class ManifestRead : public testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestRead, ReadsOrRefusesWithItsText) {
  const auto& c = GetParam();
  // json::parse throws on malformed text, so every case must be valid JSON; only read_manifest's
  // own refusals are under test.
  auto m = read_manifest(json::parse(c.json));
  if (c.error) {
    ASSERT_FALSE(m.ok());
    // The whole message is compared, so rewording any error in read_manifest breaks these cases.
    EXPECT_EQ(m.error(), c.error);
  } else {
    ASSERT_TRUE(m.ok()) << m.error();
  }
}


// Some cases pin rules worth knowing: with a platforms object, a flat url of the wrong type (7) is
// not checked; with neither url nor signature, url is reported first; a leap day in 2024 with
// fractional seconds and a +01:00 offset is accepted, while 2023-02-29 is "day out of range"; a
// flat url must be absolute.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestRead,
    testing::Values(
        ManifestCase{"flat", R"({"version":"0.2.8","url":"https://h/a.tgz","signature":"c2ln"})", nullptr},
        ManifestCase{"name_instead_of_version", R"({"name":"v0.2.8","url":"https://h/a.tgz","signature":"s"})",
                     nullptr},
        ManifestCase{"platforms_ignore_flat_fields",
                     R"({"version":"0.2.8","url":7,"platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"}}})",
                     nullptr},
        ManifestCase{"good_pub_date", R"({"version":"1.0.0","pub_date":"2024-02-29T12:30:00.5+01:00","url":"https://h/","signature":"s"})",
                     nullptr},
        ManifestCase{"flat_without_url", R"({"version":"0.2.8","signature":"s"})",
                     "the `url` field was not set on the updater response"},
        ManifestCase{"flat_without_signature", R"({"version":"0.2.8","url":"https://h/a.tgz"})",
                     "the `signature` field was not set on the updater response"},
        ManifestCase{"flat_without_both", R"({"version":"0.2.8"})",
                     "the `url` field was not set on the updater response"},
        ManifestCase{"version_missing", R"({"url":"https://h/a","signature":"s"})", "missing field `version`"},
        ManifestCase{"version_number", R"({"version":0.28,"url":"https://h/a","signature":"s"})",
                     "invalid type for `version`: expected a string"},
        ManifestCase{"version_unreadable", R"({"version":"0.2","url":"https://h/a","signature":"s"})",
                     "invalid value for `version`: not a semantic version: 0.2"},
        ManifestCase{"pub_date_not_rfc3339", R"({"version":"0.2.8","pub_date":"2024-01-01 10:00","url":"https://h/","signature":"s"})",
                     "invalid value for `pub_date`: expected `T` between date and time"},
        ManifestCase{"pub_date_no_zone", R"({"version":"0.2.8","pub_date":"2024-01-01T10:00:00","url":"https://h/","signature":"s"})",
                     "invalid value for `pub_date`: missing time zone offset"},
        ManifestCase{"pub_date_feb_30", R"({"version":"0.2.8","pub_date":"2023-02-29T10:00:00Z","url":"https://h/","signature":"s"})",
                     "invalid value for `pub_date`: day out of range"},
        ManifestCase{"notes_not_string", R"({"version":"0.2.8","notes":[],"url":"https://h/","signature":"s"})",
                     "invalid type for `notes`: expected a string"},
        ManifestCase{"platform_entry_without_signature",
                     R"({"version":"0.2.8","platforms":{"linux-x86_64":{"url":"https://h/a"}}})",
                     "missing field `signature` in platform `linux-x86_64`"},
        ManifestCase{"flat_url_not_a_url", R"({"version":"0.2.8","url":"a.tgz","signature":"s"})",
                     "invalid value for `url`: relative URL without a base"},
        ManifestCase{"not_an_object", R"(["0.2.8"])", "invalid type: expected a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Manifest, VersionIsWrittenWithoutLeadingVs) {
  // Any run of lowercase leading v's is dropped when written back, while the prerelease "rc.1" and
  // build "b5" are kept.
  auto m = read_manifest(json::parse(R"({"version":"vv0.2.8-rc.1+b5","url":"https://h/","signature":"s"})"));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m.value().version.to_string(), "0.2.8-rc.1+b5");
}

// Each pair must be strictly ordered; the test checks both directions, so compare must give
// opposite signs.
struct OrderCase {
  const char* lower;
  const char* higher;
};

class VersionOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, LowerIsBelowHigher) {
  auto a = parse_version(GetParam().lower), b = parse_version(GetParam().higher);
  ASSERT_TRUE(a && b);
  // compare returns a negative, zero or positive number, like strcmp.
  EXPECT_LT(shell::compare(*a, *b), 0);
  EXPECT_GT(shell::compare(*b, *a), 0);
}

// SemVer 2.0.0's precedence examples, then build metadata as the last key.
INSTANTIATE_TEST_SUITE_P(Cases, VersionOrder,
                         testing::Values(OrderCase{"1.0.0", "2.0.0"}, OrderCase{"2.0.0", "2.1.0"},
                                         OrderCase{"2.1.0", "2.1.1"}, OrderCase{"1.0.0-alpha", "1.0.0"},
                                         OrderCase{"1.0.0-alpha", "1.0.0-alpha.1"},
                                         OrderCase{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                                         OrderCase{"1.0.0-alpha.beta", "1.0.0-beta"},
                                         OrderCase{"1.0.0-beta", "1.0.0-beta.2"},
                                         OrderCase{"1.0.0-beta.2", "1.0.0-beta.11"},
                                         OrderCase{"1.0.0-beta.11", "1.0.0-rc.1"}, OrderCase{"1.0.0-rc.1", "1.0.0"},
                                         OrderCase{"0.2.7", "v0.2.8"}, OrderCase{"0.2.9", "0.2.10"},
                                         OrderCase{"0.2.7", "0.2.7+1"}, OrderCase{"0.2.7+1", "0.2.7+2"}),
    [](const auto& info) {
      // gtest accepts only letters, digits and underscores in parameter names, so text such as
      // "1.0.0 before 2.0.0" goes through case_name rather than being returned as at the first
      // suite.
      return testing_support::case_name(info.index, std::string(info.param.lower) + " before " + info.param.higher);
    });

TEST(VersionOrder, LeadingVsAreIgnoredAndEqualVersionsAreNotNewer) {
  // Three leading v's compare equal to none, so a release announcing the running version is not
  // treated as newer.
  auto a = parse_version("vvv0.2.7"), b = parse_version("0.2.7");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(shell::compare(*a, *b), 0);
  // Only lowercase v is stripped, and surrounding blanks are not trimmed.
  EXPECT_FALSE(parse_version("V0.2.7"));
  EXPECT_FALSE(parse_version("0.2.7 "));
}

TEST(PlatformEntry, KeysAndFallback) {
  // Keys run from most to least specific: target-arch-bundle, then target-arch; the literal
  // expectation assumes a Linux x86_64 app build.
  auto keys = platform_keys(kTarget, kArch, kBundleWord);
  ASSERT_EQ(keys, (std::vector<std::string>{"linux-x86_64-app", "linux-x86_64"}));

  auto both = read_manifest(json::parse(R"({"version":"1.0.0","platforms":{
      "linux-x86_64":{"url":"https://h/plain","signature":"p"},
      "linux-x86_64-app":{"url":"https://h/app","signature":"a"}}})"));
  ASSERT_TRUE(both.ok());
  // With both keys present, the bundle key wins because keys are tried in the order given.
  EXPECT_EQ(platform_entry(both.value(), keys).value().url, "https://h/app");

  auto plain = read_manifest(json::parse(
      R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"p"}}})"));
  EXPECT_EQ(platform_entry(plain.value(), keys).value().signature, "p");

  auto flat = read_manifest(json::parse(R"({"version":"1.0.0","url":"https://h/flat","signature":"f"})"));
  // A manifest with no platforms object falls back to its flat url and signature.
  EXPECT_EQ(platform_entry(flat.value(), keys).value().url, "https://h/flat");

  auto other = read_manifest(json::parse(R"({"version":"1.0.0","platforms":{
      "darwin-x86_64":{"url":"https://h/d","signature":"d"},"windows-x86_64":{"url":"https://h/w","signature":"w"}}})"));
  auto none = platform_entry(other.value(), keys);
  ASSERT_FALSE(none.ok());
  // When no key matches, the message lists every key tried, in order.
  EXPECT_EQ(none.error(),
            "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");
}

// The processor word names the machine this test runs on (a native build runs where it targets).
TEST(PlatformEntry, ArchWordIsTheMachines) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string m = u.machine;
  // Maps uname's machine to the arch word: aarch64 and arm64 become "aarch64", other arm* names
  // "arm", and a four-character i?86 such as "i686" (starts with 'i', ends "86") becomes "x86";
  // anything else is used unchanged.
  std::string word = m == "x86_64"                                      ? "x86_64"
                     : m == "aarch64" || m == "arm64"                   ? "aarch64"
                     : m.rfind("arm", 0) == 0                           ? "arm"
                     : m.size() == 4 && m[0] == 'i' && m.substr(2) == "86" ? "x86"
                                                                        : m;
  EXPECT_EQ(kArch, word);
}

TEST(Endpoint, PlaceholdersPercentEncodedFormsFirst) {
  shell::SemVer v{0, 2, 7, "rc.1", "build.5"};
  // The "+" before the build metadata is written as %2B, so the query cannot read it as a space;
  // bundle_type fills as "app".
  EXPECT_EQ(fill_placeholders("https://h/u/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}", v),
            "https://h/u/linux/x86_64/0.2.7-rc.1%2Bbuild.5?b=app");
  // Placeholders whose braces were percent-encoded as %7B%7B…%7D%7D are still replaced.
  EXPECT_EQ(fill_placeholders("https://h/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D", v),
            "https://h/linux-x86_64/0.2.7-rc.1%2Bbuild.5");
  EXPECT_EQ(fill_placeholders("https://h/downloads/tolven/update.json", v), "https://h/downloads/tolven/update.json");
}

TEST(Download, StatusTextHasReasonPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code with no known reason phrase is written as the bare number.
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
