#pragma once
// Names for the cases of a parameterised test: the case's index, then the text that tells it
// apart with anything but letters and digits as '_' (what GoogleTest accepts), at most 40
// characters of it. The names read in a log and stay the same from build to build.
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace testing_support {

inline std::string case_name(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index) + "_";
  for (char c : text.substr(0, 40)) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

}  // namespace testing_support
