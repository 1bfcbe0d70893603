/*
 * Tests for the semantic-version parser and its ordering. The helper v parses text and records a
 * failure naming any text that does not parse. The tests check the parsed parts, that to_string
 * gives back the same text, which malformed texts are refused, and that compare orders a chain of
 * versions by precedence first and build metadata after.
 */
#include "shell/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Falls back to a default SemVer after a failed parse so the test can go on; the EXPECT_TRUE has
// already marked it failed and named the text.
shell::SemVer v(const char* text) {
  auto parsed = shell::parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(shell::SemVer{});
}

TEST(SemVer, ParsesParts) {
  shell::SemVer s = v("0.2.7");
  EXPECT_EQ(s.major, 0u);
  EXPECT_EQ(s.minor, 2u);
  EXPECT_EQ(s.patch, 7u);
  EXPECT_EQ(s.pre, "");
  EXPECT_EQ(s.build, "");

  // The pre-release ends at the first '+', so the hyphen in "rc.1-x" stays in the pre-release, and
  // the build keeps its leading-zero "007".
  s = v("1.20.300-rc.1-x+build.007.sha-1");
  EXPECT_EQ(s.major, 1u);
  EXPECT_EQ(s.minor, 20u);
  EXPECT_EQ(s.patch, 300u);
  EXPECT_EQ(s.pre, "rc.1-x");
  EXPECT_EQ(s.build, "build.007.sha-1");

  // The largest value that fits in 64 bits; one more is refused in RejectsMalformed.
  EXPECT_EQ(v("18446744073709551615.0.0").major, UINT64_MAX);
}

TEST(SemVer, RoundTripsThroughText) {
  for (const char* text : {"0.2.7", "1.0.0-alpha", "1.0.0-alpha.1+001", "1.0.0+20130313144700", "0.0.0-0"})
    EXPECT_EQ(v(text).to_string(), text);
}

TEST(SemVer, RejectsMalformed) {
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
        "1.2.3+", "1.2.3-a..b", "1.2.3-01", "1.2.3-a+b+c", "1.2.3-a_b", "1.2.3+a..b", "1..3", "-1.2.3",
        "1.2.-3", "18446744073709551616.0.0", "1.2.3-é"})
    EXPECT_FALSE(shell::parse_semver(text)) << '"' << text << '"';
  // Leading zeros are allowed in build metadata and in alphanumeric pre-release identifiers.
  EXPECT_TRUE(shell::parse_semver("1.2.3-0a+001"));
}

TEST(SemVer, OrdersByPrecedenceThenBuild) {
  // Each strictly before the next.
  const std::vector<const char*> chain = {
      "0.9.9",          "1.0.0-0",         "1.0.0-1",
      "1.0.0-2",        "1.0.0-10",        "1.0.0-99999999999999999999",
      "1.0.0-100000000000000000000",       "1.0.0-alpha",
      "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2",   "1.0.0-beta.11",   "1.0.0-rc.1",
      "1.0.0-rc.1+b",   "1.0.0",           "1.0.0+2",
      "1.0.0+10",       "1.0.0+10.a",      "1.0.0+a",
      "1.0.0+b",        "1.0.1",           "1.9.0",
      "1.10.0",         "1.11.0",          "2.0.0"};
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      int c = shell::compare(v(chain[i]), v(chain[j]));
      // The expected sign: positive when chain[i] comes later, negative when earlier, zero only on
      // the diagonal; e.g. i=3, j=1 gives 1 - 0 = 1.
      int want = (i > j) - (i < j);
      EXPECT_EQ((c > 0) - (c < 0), want) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(SemVer, EqualOnlyWhenSameVersion) {
  EXPECT_EQ(v("1.0.0+b.1"), v("1.0.0+b.1"));
  // Though "01" and "1" are the same number, compare does not call these two versions equal.
  EXPECT_NE(shell::compare(v("1.0.0+01"), v("1.0.0+1")), 0);
  EXPECT_LT(v("0.2.7"), v("0.2.8"));
  EXPECT_GT(v("0.3.0"), v("0.2.7"));
}

}  // namespace
