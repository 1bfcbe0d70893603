// Semantic versions: a parsed version prints back to its own text and parses back equal; the
// order is total, antisymmetric and transitive, and equal means the same text. The input holds
// up to three versions separated by NUL bytes.
#include <string>

#include "fuzz.h"
#include "shell/semver.h"
#include "update/manifest.h"

using fuzz::check;

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

std::optional<shell::SemVer> read_one(std::string_view text) {
  auto v = shell::parse_semver(text);
  if (v) {
    check(v->to_string() == text, "a parsed version prints back to its own text");
    auto again = shell::parse_semver(v->to_string());
    check(again && shell::compare(*again, *v) == 0, "a printed version parses back equal");
  }
  // The manifest's reading drops leading "v"s and nothing else.
  auto m = tolven_studio_lib::update::parse_version(text);
  std::string_view bare = text;
  while (!bare.empty() && bare.front() == 'v') bare.remove_prefix(1);
  check(m.has_value() == shell::parse_semver(bare).has_value(), "parse_version is parse_semver after the v's");
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<shell::SemVer> vs;
  for (std::string_view part : fuzz::parts(fuzz::text(data, size), 3))
    if (auto v = read_one(part)) vs.push_back(*v);

  for (const auto& a : vs) {
    check(shell::compare(a, a) == 0, "reflexive");
    for (const auto& b : vs) {
      int ab = shell::compare(a, b);
      check(sign(ab) == -sign(shell::compare(b, a)), "antisymmetric");
      check((ab == 0) == (a.to_string() == b.to_string()), "equal exactly when the same text");
      for (const auto& c : vs) {
        int bc = shell::compare(b, c), ac = shell::compare(a, c);
        if (ab <= 0 && bc <= 0) check(ac <= 0, "transitive (<=)");
        if (ab < 0 && bc < 0) check(ac < 0, "transitive (<)");
        if (ab == 0) check(sign(ac) == sign(bc), "equal versions order alike");
      }
    }
  }
  return 0;
}
