/*
 * Maps each navigation kind to a verdict for the shell: loads by files::local, new windows by the
 * outside-link rules, downloads to the default verdict.
 */
#include "files/policy.h"

#include "files/external.h"

namespace tolven_studio_lib::files {
namespace {

// Outside links asked for as a new window go to the system.
shell::NavigationVerdict new_window(const shell::Context& ctx, const std::string& uri) {
  auto parsed = url::parse(uri);
  // Non-external links and refused mail links get the default verdict; others carry false plus the
  // rebuilt address.
  if (!parsed || !external(ctx, parsed.value())) return {};
  auto address = outside_address(parsed.value());
  if (!address) return {};
  return shell::NavigationVerdict{false, address.value()};
}

}  // namespace

shell::NavigationVerdict decide(const shell::Context& ctx, const shell::Navigation& navigation) {
  switch (navigation.kind) {
    case shell::Navigation::Kind::Load:
      return shell::NavigationVerdict{local(ctx, std::string_view(navigation.uri)), std::nullopt};
    case shell::Navigation::Kind::NewWindow:
      return new_window(ctx, navigation.uri);
    case shell::Navigation::Kind::Download:
      break;
  }
  return {};
}

}  // namespace tolven_studio_lib::files
