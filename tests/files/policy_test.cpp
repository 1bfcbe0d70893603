// The navigation policy as a decision, without a web view (the shell's tests apply it to one).
#include "files/policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace files = tolven_studio_lib::files;
using Kind = shell::Navigation::Kind;

namespace {

struct PolicyCase {
  Kind kind;
  const char* uri;
  bool load;
  std::optional<std::string> open;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << static_cast<int>(c.kind) << ' ' << c.uri; }

class PolicyDecision : public testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyDecision, LoadsOnlyThePageAndSendsOutsideLinksToTheSystem) {
  shell::Context ctx;
  ctx.app_scheme = "tolvenapp";
  const auto& c = GetParam();
  shell::NavigationVerdict v = files::decide(ctx, shell::Navigation{c.kind, c.uri});
  EXPECT_EQ(v.load, c.load) << c.uri;
  EXPECT_EQ(v.open, c.open) << c.uri;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyDecision,
    testing::Values(
        PolicyCase{Kind::Load, "tolvenapp://localhost/index.html", true, std::nullopt},
        PolicyCase{Kind::Load, "about:blank", true, std::nullopt},
        PolicyCase{Kind::Load, "tolvenapp://localhost:8080/x", false, std::nullopt},
        // an outside address is neither loaded nor opened when the view itself goes there
        PolicyCase{Kind::Load, "https://example.com/", false, std::nullopt},
        PolicyCase{Kind::Load, "not a url", false, std::nullopt},
        // new windows: never loaded; outside links go out in their serialised form
        PolicyCase{Kind::NewWindow, "https://EXAMPLE.com/a b", false, "https://example.com/a%20b"},
        PolicyCase{Kind::NewWindow, "mailto:someone@example.com", false, "mailto:someone@example.com"},
        PolicyCase{Kind::NewWindow, "mailto:someone@example.com?Attach=/etc/passwd", false, std::nullopt},
        PolicyCase{Kind::NewWindow, "mailto:someone@example.com?subject=Hi&amp;attach=/etc/passwd", false, std::nullopt},
        PolicyCase{Kind::NewWindow, "mailto:someone@example.com?Subject=Hi%20there", false,
                   "mailto:someone@example.com?subject=Hi%20there"},
        PolicyCase{Kind::NewWindow, "http://example.com/", false, std::nullopt},
        PolicyCase{Kind::NewWindow, "tolvenapp://localhost/popup", false, std::nullopt},
        PolicyCase{Kind::NewWindow, "", false, std::nullopt},
        // downloads WebKit starts by itself never happen, even of the page's own files
        PolicyCase{Kind::Download, "tolvenapp://localhost/index.html", false, std::nullopt},
        PolicyCase{Kind::Download, "data:image/png;base64,iVBORw0KGgo=", false, std::nullopt}));

}  // namespace
