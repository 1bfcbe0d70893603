/*
 * Tests URL form and percent coding. form_parse splits form-encoded text into ordered name/value
 * pairs and form_get looks one up by name. form_encode and form_serialise go the other way, the
 * strict and lossy percent decoders differ in how they treat invalid UTF-8, and percent_encode
 * escapes the bytes of a named encode set. Each test runs a table of inputs and expected results,
 * printing the input on failure.
 */
#include <gtest/gtest.h>

#include "url/form.h"
#include "url/percent.h"

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(FormParse, SplitsDecodesAndRepairs) {
  // Empty segments are dropped, a name without "=" gets an empty value, only the first "=" splits,
  // and malformed escapes stay literal. "+" becomes a space before %2B decodes, so an encoded plus
  // survives. Each invalid UTF-8 sequence becomes one kFFFD: %F0 cut short by "(" gives kFFFD then
  // "(".
  const std::pair<const char*, url::FormPairs> cases[] = {
      {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"&&a&=b&", {{"a", ""}, {"", "b"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"%41%zz%4=%", {{"A%zz%4", "%"}}},
      {"x=%2B+%26", {{"x", "+ &"}}},
      {"x=%FF%C3", {{"x", kFFFD + kFFFD}}},
      {"%E2%82=%F0%28", {{kFFFD, kFFFD + "("}}},
      {"code=%C3%A9", {{"code", "\xC3\xA9"}}},
      {"", {}},
  };
  for (const auto& [input, pairs] : cases) EXPECT_EQ(url::form_parse(input), pairs) << input;
}

TEST(FormParse, FirstPairWithTheNameWins) {
  // st%61te decodes to "state", but the earlier empty value still wins; form_get returns nullptr
  // for an absent name.
  auto pairs = url::form_parse("state=&code=1&code=2&st%61te=x");
  ASSERT_NE(url::form_get(pairs, "code"), nullptr);
  EXPECT_EQ(*url::form_get(pairs, "code"), "1");
  EXPECT_EQ(*url::form_get(pairs, "state"), "");
  EXPECT_EQ(url::form_get(pairs, "missing"), nullptr);
}

TEST(FormSerialise, OnlyUnreservedBytesStand) {
  // Only ASCII letters, digits and *-._ pass unchanged; a space becomes "+" and every other byte
  // becomes uppercase %XX, including "~".
  const std::pair<std::string, const char*> cases[] = {
      {"azAZ09*-._", "azAZ09*-._"},
      {"a b", "a+b"},
      {"~!'()+&=%/?#", "%7E%21%27%28%29%2B%26%3D%25%2F%3F%23"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\x7F", 2), "%00%7F"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(url::form_encode(text), encoded) << text;
  // An empty name and value still yield "=", so the pair count survives serialising.
  EXPECT_EQ(url::form_serialise({{"grant_type", "authorization_code"}, {"a b", "c&d"}, {"", ""}}),
            "grant_type=authorization_code&a+b=c%26d&=");
}

TEST(FormSerialise, RoundTripsThroughTheParser) {
  // The values hold +, =, & and %, each of which must be escaped to come back intact.
  const url::FormPairs pairs = {{"x y", "1+1=2"}, {"\xC3\xA9&", "%41"}};
  EXPECT_EQ(url::form_parse(url::form_serialise(pairs)), pairs);
}

TEST(PercentDecode, StrictNeedsValidUtf8) {
  // Malformed escapes and a lone "%" stay literal, and "+" is not a space here; the result as a
  // whole must be valid UTF-8, so a raw invalid byte fails as well as an escaped one.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a%2Fb%5c", "a/b\\"},
      {"%41%4a%4A", "AJJ"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"a+b", "a+b"},
      {"%C3%A9t%C3%A9.png", "\xC3\xA9t\xC3\xA9.png"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"%FF", std::nullopt},
      {"%C3", std::nullopt},
      {"%ED%A0%80", std::nullopt},  // a surrogate
      {"%C0%AF", std::nullopt},     // an overlong "/"
      {"%F4%90%80%80", std::nullopt},  // above U+10FFFF
      {"\xFF", std::nullopt},
  };
  for (const auto& [input, decoded] : cases) EXPECT_EQ(url::percent_decode_strict(input), decoded) << input;
}

TEST(PercentDecode, LossyReplacesEachBadSequence) {
  const std::pair<const char*, std::string> cases[] = {
      {"multipart%2Fform-data%3B%20boundary%3Dx", "multipart/form-data; boundary=x"},
      {"%FF", kFFFD},
      {"a%E2%82", "a" + kFFFD},
      {"%F0%28%8C%BC", kFFFD + "(" + kFFFD + kFFFD},
      {"%E2%82%AC+", "\xE2\x82\xAC+"},
      {"50%", "50%"},
  };
  for (const auto& [input, decoded] : cases) EXPECT_EQ(url::percent_decode_lossy(input), decoded) << input;
}

TEST(PercentEncode, SetsDifferWhereTheStandardSays) {
  const std::string text = " \"#<>?`{}^'/:;=@[\\]|$%&+,!()~\x01\xC3\xA9";
  EXPECT_EQ(url::percent_encode(text, url::EncodeSet::C0Control),
            " \"#<>?`{}^'/:;=@[\\]|$%&+,!()~%01%C3%A9");
  EXPECT_EQ(url::percent_encode(text, url::EncodeSet::Fragment),
            "%20%22#%3C%3E?%60{}^'/:;=@[\\]|$%&+,!()~%01%C3%A9");
  EXPECT_EQ(url::percent_encode(text, url::EncodeSet::Query),
            "%20%22%23%3C%3E?`{}^'/:;=@[\\]|$%&+,!()~%01%C3%A9");
  EXPECT_EQ(url::percent_encode(text, url::EncodeSet::SpecialQuery),
            "%20%22%23%3C%3E?`{}^%27/:;=@[\\]|$%&+,!()~%01%C3%A9");
  EXPECT_EQ(url::percent_encode(text, url::EncodeSet::Path),
            "%20%22%23%3C%3E%3F%60%7B%7D%5E'/:;=@[\\]|$%&+,!()~%01%C3%A9");
  EXPECT_EQ(url::percent_encode(text, url::EncodeSet::Userinfo),
            "%20%22%23%3C%3E%3F%60%7B%7D%5E'%2F%3A%3B%3D%40%5B%5C%5D%7C$%&+,!()~%01%C3%A9");
  EXPECT_EQ(url::percent_encode(text, url::EncodeSet::Component),
            "%20%22%23%3C%3E%3F%60%7B%7D%5E'%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C!()~%01%C3%A9");
}

}  // namespace
