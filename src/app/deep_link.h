#pragma once
// Reading the shell's deep-link payload, apart from start-up so that it builds without a display.
#include <string>
#include <vector>

namespace tolven_studio_lib {

// The deep-link payload as absolute URLs in order; empty when any part of it is unusable.
std::vector<std::string> deep_link_urls(const std::string& payload);

}  // namespace tolven_studio_lib
