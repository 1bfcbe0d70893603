/*
 * Tests for the text helpers: writing hex and reading one hex digit, and two percent decoders. The
 * lenient decoder keeps anything that is not a full escape, and the exact one refuses the whole
 * text instead. Also tested are percent escaping of a byte, lossy UTF-8 repair with its validity
 * check, ASCII-only case folding and comparison, and two character-class checks. Most tests run a
 * table of inputs and expected outputs through one loop.
 */
#include "text/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace std::string_literals;

TEST(Hex, WritesEachByteAsTwoDigitsInTheAskedCase) {
  struct Case {
    // The table builds these with the s suffix, so the leading zero byte is kept; a plain char
    // literal would end at it.
    std::string bytes;
    text::HexCase letters;
    std::string out;
  } cases[] = {
      {"", text::HexCase::Lower, ""},
      {"\x00\x0F\xF0\xFF"s, text::HexCase::Lower, "000ff0ff"},
      {"\x00\x0F\xF0\xFF"s, text::HexCase::Upper, "000FF0FF"},
      {"\x12\xab", text::HexCase::Lower, "12ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::hex(c.bytes, c.letters), c.out) << c.out;
}

TEST(Hex, ReadsDigitsOfEitherCaseAndNothingElse) {
  // The neighbours of each digit range ('/', ':', '@', '`', 'G', 'g') and a byte above 0x7F check
  // the range edges, and each gives -1.
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'f', 15},
                                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1},
                                        {'`', -1}, {' ', -1}, {'\xC3', -1}};
  for (const auto& [c, value] : cases) EXPECT_EQ(text::hex_value(c), value) << c;
}

TEST(PercentDecode, LenientKeepsWhatIsNotAnEscapeAndExactRefusesIt) {
  struct Case {
    std::string encoded, lenient;
    // nullopt when any '%' does not start two hex digits; "a+b" shows that '+' is kept as it is,
    // not turned into a space.
    std::optional<std::string> exact;
  } cases[] = {
      {"", "", ""},
      {"%41%4a%4A", "AJJ", "AJJ"},
      {"a+b%20c", "a+b c", "a+b c"},
      {"%00%FF", "\x00\xFF"s, "\x00\xFF"s},
      {"100%", "100%", std::nullopt},
      {"%4", "%4", std::nullopt},
      {"%zz", "%zz", std::nullopt},
      {"%%41", "%A", std::nullopt},
      {"%2541", "%41", "%41"},  // decoded once only
  };
  // In "%%41" the lenient decoder keeps the first '%' and goes on at the next character, so the
  // second '%' starts a valid escape; "%2541" is decoded only once, to "%41".
  for (const Case& c : cases) {
    EXPECT_EQ(text::percent_decode(c.encoded), c.lenient) << c.encoded;
    EXPECT_EQ(text::percent_decode_exact(c.encoded), c.exact) << c.encoded;
  }
}

TEST(PercentDecode, EscapeWritesUpperCaseDigits) {
  std::string out = "a";
  // Each byte becomes '%' and two upper-case hex digits; 0x0F keeps its leading zero.
  text::append_percent_byte(out, 0xAB);
  text::append_percent_byte(out, 0x0F);
  EXPECT_EQ(out, "a%AB%0F");
  // Decoding the escaped text gives back the raw bytes.
  EXPECT_EQ(text::percent_decode(out), "a\xAB\x0F");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},                          // truncated: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"end\xF0\x9F", "end\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::utf8_lossy(c.in), c.out);
    // valid_utf8 is expected to be true exactly when utf8_lossy leaves the text unchanged, which
    // ties the two functions to the same table.
    EXPECT_EQ(text::valid_utf8(c.in), c.in == c.out);
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  // The characters just outside 'A'-'Z' and 'a'-'z' ('@', '[', '`', '{') stay as they are.
  EXPECT_EQ(text::lower_ascii("HeLLo-Z@[`{"), "hello-z@[`{");
  EXPECT_EQ(text::lower_ascii("\xC3\x80I\xC4\xB0"), "\xC3\x80i\xC4\xB0");  // "ÀIİ": only the I
  // "@" and "`" differ by the same bit as an upper- and lower-case letter pair, so this case
  // checks that only letters are folded.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"%2E", "%2e", true}, {"Content-Type", "content-type", true}, {"", "", true},
      {"a", "ab", false},   {"@", "`", false},                       {"\xC3\x80", "\xC3\xA0", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(text::equal_ignoring_ascii_case(a, b), same) << a << " " << b;
}

TEST(HeaderValueText, TakesPrintableAsciiAndTab) {
  // Tab is the one control character accepted; line feed, DEL, NUL and any byte above 0x7F are
  // refused.
  const std::pair<std::string, bool> cases[] = {
      {"", true},           {"report 1.pdf", true}, {"a\tb", true},   {"~", true},
      {"a\nb", false},      {"\x7F", false},        {"\x00"s, false}, {"\xC3\xA9", false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(text::header_value_text(value), ok) << value;
}

TEST(FreeOfControls, RefusesC0DelAndC1ButNotOtherUtf8) {
  // Unlike header text, a tab is refused here, while multi-byte UTF-8 outside the refused ranges
  // passes.
  const std::pair<std::string, bool> cases[] = {
      {"", true},       {"m\xC3\xA9@x.example", true}, {"\xC2\xA0", true},  {"\xC2\xA9", true},
      {"a\tb", false},  {"\x7F", false},               {"\xC2\x80", false}, {"\xC2\x9F", false},
      {"\x00"s, false}, {"ok\n", false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(text::free_of_controls(value), ok) << value;
}
