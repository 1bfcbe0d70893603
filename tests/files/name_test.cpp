/*
 * Pins the rule files::file_name applies to a file-name header before a save. The header is
 * percent-decoded and must then be UTF-8. Only the last path segment is kept, even when the
 * separator was encoded, and white space is trimmed at both ends. The name must then have an
 * accepted extension, hold no control characters and stay within 180 code points. Each row gives
 * the header, whether it is accepted, and either the expected name or the exact error text.
 */
#include "files/name.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"

namespace files = tolven_studio_lib::files;

namespace {

// Concatenates n copies of s. The table uses it to build names just at and just past the length
// limit.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Puts the decoded, trimmed name in quotes as it stands. Tabs, line feeds and NUL therefore appear
// raw in the expected error text.
std::string refused(const std::string& name) { return "TOLVEN does not save files named \"" + name + "\""; }

// ok chooses how expected is compared: with the returned name or with the whole error text.
struct NameCase {
  std::string header;
  std::string expected;  // the accepted name, or the error text
  bool ok;
};

class FileNameTest : public testing::TestWithParam<NameCase> {};

// Accepted rows compare the value and refused rows the error, so each row pins one exact string.
TEST_P(FileNameTest, FollowsTheRule) {
  const auto& c = GetParam();
  auto r = files::file_name(c.header);
  if (c.ok) {
    ASSERT_TRUE(r.ok()) << c.header << " -> " << r.error();
    EXPECT_EQ(r.value(), c.expected);
  } else {
    ASSERT_FALSE(r.ok()) << c.header << " -> " << r.value();
    EXPECT_EQ(r.error(), c.expected);
  }
}

// 176 letters é (two bytes each) and ".png": 180 code points, 356 bytes.
const std::string kE = "%C3%A9";

INSTANTIATE_TEST_SUITE_P(
    Cases, FileNameTest,
    testing::Values(
        // accepted, letters as they came
        NameCase{"photo.PNG", "photo.PNG", true}, NameCase{"shot.png", "shot.png", true},
        NameCase{"a.jpg", "a.jpg", true}, NameCase{"a.JPEG", "a.JPEG", true}, NameCase{"a.webp", "a.webp", true},
        NameCase{"a.zip", "a.zip", true}, NameCase{"a.mp4", "a.mp4", true}, NameCase{"a.MoV", "a.MoV", true},
        NameCase{"a.webm", "a.webm", true}, NameCase{"a.glb", "a.glb", true}, NameCase{"a.obj", "a.obj", true},
        NameCase{"a.stl", "a.stl", true}, NameCase{"a.3MF", "a.3MF", true}, NameCase{"a.json", "a.json", true},
        NameCase{"archive.tar.zip", "archive.tar.zip", true},
        NameCase{"my%20shot%20(1).png", "my shot (1).png", true},
        // "+" and a "%" without two hex digits stay as they are
        NameCase{"a+b.png", "a+b.png", true}, NameCase{"100%.png", "100%.png", true},
        NameCase{"%zz%4.png", "%zz%4.png", true}, NameCase{"%e2%82%ac.png", "\xE2\x82\xAC.png", true},
        // white space at the ends
        NameCase{"%20%20shot.webp%20%20", "shot.webp", true}, NameCase{"  shot.webp  ", "shot.webp", true},
        NameCase{"shot.png%C2%A0", "shot.png", true}, NameCase{"%E3%80%80shot.png%E2%80%A8", "shot.png", true},
        NameCase{"%09shot.png%09", "shot.png", true}, NameCase{"\tshot.png\t", "shot.png", true},
        NameCase{"%0D%0Ashot.png%0B%0C", "shot.png", true},
        // folders dropped, encoded separators too
        NameCase{"renders/studio/shot.jpg", "shot.jpg", true}, NameCase{"..\\shot.jpg", "shot.jpg", true},
        NameCase{"renders%2Fstudio%2Fshot.jpg", "shot.jpg", true}, NameCase{"..%5Cshot.jpg", "shot.jpg", true},
        NameCase{"sets%2Fa.zip", "a.zip", true}, NameCase{"dir/%20shot.png", "shot.png", true},
        // length in code points, not bytes
        NameCase{repeat(kE, 176) + ".png", repeat("\xC3\xA9", 176) + ".png", true},
        NameCase{repeat(kE, 177) + ".png", refused(repeat("\xC3\xA9", 177) + ".png"), false},
        NameCase{repeat("a", 176) + ".png", repeat("a", 176) + ".png", true},
        NameCase{repeat("a", 177) + ".png", refused(repeat("a", 177) + ".png"), false},
        // surrounding white space does not count
        NameCase{"%20" + repeat(kE, 176) + ".png%20", repeat("\xC3\xA9", 176) + ".png", true},
        // refused names, quoted trimmed and unchanged
        NameCase{".png", refused(".png"), false}, NameCase{"%20.png", refused(".png"), false},
        NameCase{"archive.tar.gz", refused("archive.tar.gz"), false},
        NameCase{"notes.txt", refused("notes.txt"), false}, NameCase{"README", refused("README"), false},
        NameCase{"photo.", refused("photo."), false}, NameCase{"", refused(""), false},
        NameCase{"%20%20", refused(""), false}, NameCase{"shots/", refused(""), false},
        NameCase{"  notes.txt ", refused("notes.txt"), false}, NameCase{"png", refused("png"), false},
        NameCase{"a.png.exe", refused("a.png.exe"), false},
        // control characters between the letters
        NameCase{"a%09b.png", refused("a\tb.png"), false}, NameCase{"a%0Ab.png", refused("a\nb.png"), false},
        NameCase{"a\tb.png", refused("a\tb.png"), false}, NameCase{"a%00.png", refused(std::string("a\0.png", 6)), false},
        NameCase{"a%7F.png", refused("a\x7F.png"), false}, NameCase{"a%C2%85b.png", refused("a\xC2\x85" "b.png"), false},
        NameCase{"a%C2%9F.png", refused("a\xC2\x9F.png"), false},
        // the decoded bytes must be UTF-8
        NameCase{"%FF.png", "The file name is not valid text", false},
        NameCase{"%C3.png", "The file name is not valid text", false},
        NameCase{"%ED%A0%80.png", "The file name is not valid text", false},
        NameCase{"%C0%AF.png", "The file name is not valid text", false}),
    [](const auto& info) { return testing_support::case_name(info.index, info.param.header); });

}  // namespace
