/*
 * Turns the page's percent-encoded file-name proposal into a bare name: strict decoding, dropping
 * any folder part, trimming Unicode white space at both ends, then testing the result. A name
 * passes when it is non-empty, does not start with a dot, has at most 180 code points, holds no
 * control characters and ends in one of a fixed set of extensions, compared ignoring ASCII case.
 */
#include "files/name.h"

#include <array>
#include <cstdint>
#include <vector>

#include "text/codec.h"
#include "url/percent.h"

namespace tolven_studio_lib::files {
namespace {

constexpr size_t kMaxCodePoints = 180;

constexpr std::array<std::string_view, 13> kExtensions = {
    "png", "jpg", "jpeg", "webp", "zip", "mp4", "mov", "webm", "glb", "obj", "stl", "3mf", "json"};

struct CodePoint {
  char32_t value;
  size_t offset;  // first byte in the text
  size_t length;  // bytes
};

// The text is known to be valid UTF-8.
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({cp, i, n});
    i += n;
  }
  return out;
}

// Unicode's White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// C0 controls, DEL and C1 controls; U+0085 is both white space and control, so it is trimmed at
// the ends and refused inside.
bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool acceptable(std::string_view name, const std::vector<CodePoint>& cps) {
  if (name.empty() || name.front() == '.' || cps.size() > kMaxCodePoints) return false;
  for (const auto& cp : cps)
    if (control(cp.value)) return false;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The extension is what follows the last dot: "scan.tar.STL" gives "stl" and passes, "model."
  // gives "" and fails.
  std::string ext = text::lower_ascii(name.substr(dot + 1));
  for (auto known : kExtensions)
    if (ext == known) return true;
  return false;
}

}  // namespace

shell::Result<std::string> file_name(std::string_view header_value) {
  auto decoded = url::percent_decode_strict(header_value);
  if (!decoded) return shell::Err{"The file name is not valid text"};
  std::string_view text = *decoded;

  // Folders of the page's proposal are dropped, encoded separators included.
  if (auto sep = text.find_last_of("/\\"); sep != std::string_view::npos) text.remove_prefix(sep + 1);

  // "%2Fa%2F%20Model.STL%20" decodes to "/a/ Model.STL ", which the folder step cut to " Model.STL
  // " and trimming turns into "Model.STL".
  auto cps = code_points(text);
  size_t first = 0, last = cps.size();
  while (first < last && white_space(cps[first].value)) ++first;
  while (last > first && white_space(cps[last - 1].value)) --last;
  std::string name;
  if (first < last) {
    size_t begin = cps[first].offset;
    size_t end = cps[last - 1].offset + cps[last - 1].length;
    name.assign(text.substr(begin, end - begin));
  }
  std::vector<CodePoint> kept(cps.begin() + static_cast<std::ptrdiff_t>(first),
                              cps.begin() + static_cast<std::ptrdiff_t>(last));

  // An all-blank proposal leaves name empty and fails, with "" in the refusal text.
  if (!acceptable(name, kept)) return shell::Err{"TOLVEN does not save files named \"" + name + "\""};
  return name;
}

}  // namespace tolven_studio_lib::files
