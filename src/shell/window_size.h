#pragma once

namespace shell {

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// The web view's size when its window first opens: the wanted size where the screen's work area
// holds it with the bar above the view, else as much of the area as is left; never below the
// minimum. A work area of no size (not known) leaves the wanted size.
Size first_view_size(Size wanted, Size minimum, Size work_area, int bar_height);

}  // namespace shell
