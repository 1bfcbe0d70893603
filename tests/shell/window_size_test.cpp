/*
 * Checks first_view_size, which picks the first window size from a wanted size, a minimum, the
 * screen's work area and a bar height. The table shows it shrinking to fit, never going below the
 * minimum, and keeping the wanted size when the work area is unknown (0x0).
 */
#include "shell/window_size.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace shell {
void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }
}  // namespace shell

namespace {

using shell::Size;

constexpr Size kWanted{1440, 920};
constexpr Size kMinimum{1100, 700};
// Height taken off the work area; e.g. a 1280x900 area gives a view 900 - 25 = 875 high.
constexpr int kBar = 25;

TEST(FirstViewSize, FitsTheWorkArea) {
  struct Case {
    std::string name;
    Size work_area;
    Size view;
  };
  const Case cases[] = {
      {"room to spare", {1920, 1080}, kWanted},
      {"exactly enough", {1440, 920 + kBar}, kWanted},
      {"one pixel short in height", {1440, 920 + kBar - 1}, {1440, 919}},
      {"a 1280x900 screen", {1280, 900}, {1280, 900 - kBar}},
      {"a panel leaves 800 of the height", {1600, 800}, {1440, 800 - kBar}},
      {"smaller than the minimum", {1024, 600}, kMinimum},
      {"only the width is short", {1200, 1200}, {1200, 920}},
      {"unknown work area", {0, 0}, kWanted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::first_view_size(kWanted, kMinimum, c.work_area, kBar), c.view) << c.name;
  }
}

}  // namespace
