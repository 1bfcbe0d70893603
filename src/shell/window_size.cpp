/*
 * Sizes a new window's web view to fit the screen's work area.
 */
#include "shell/window_size.h"

#include <algorithm>

namespace shell {
namespace {

int fit(int wanted, int minimum, int room) {
  // An unknown room keeps the wanted value; otherwise it is capped by the room, then raised to the
  // minimum: wanted 600, minimum 500 and room 470 give 500.
  if (room <= 0) return wanted;
  return std::max(minimum, std::min(wanted, room));
}

}  // namespace

Size first_view_size(Size wanted, Size minimum, Size work_area, int bar_height) {
  if (work_area.width <= 0 || work_area.height <= 0) return wanted;
  return {fit(wanted.width, minimum.width, work_area.width),
          fit(wanted.height, minimum.height, work_area.height - bar_height)};
}

}  // namespace shell
