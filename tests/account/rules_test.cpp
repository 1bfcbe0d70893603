/*
 * Tests the account's rules that need no app and no network: the PKCE challenge and random
 * strings, token syntax, the login address, the class an address gets before the proxy may reach
 * it, and the content-type check. The address tables run each string through url::parse first, so
 * allowed() is judged on the parsed, normalised URL, with host case, default port and dot segments
 * already resolved.
 */
#include <gtest/gtest.h>

#include <regex>

#include "account/proxy.h"
#include "account/signin.h"
#include "url/form.h"
#include "url/url.h"

namespace account = tolven_studio_lib::account;

namespace {

TEST(Pkce, ChallengeMatchesRfc7636AppendixB) {
  // A fixed verifier and the exact challenge it must give; any change to the hashing, the alphabet
  // or the padding breaks the match.
  EXPECT_EQ(account::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, RandomIsUnpaddedBase64url) {
  const std::regex alphabet("[A-Za-z0-9_-]*");
  // The length is n * 4 / 3 rounded up with no padding: 32 bytes give 43 characters, 1 byte gives
  // 2, and 0 gives an empty string.
  for (auto [n, len] : {std::pair<size_t, size_t>{32, 43}, {48, 64}, {0, 0}, {1, 2}, {600, 800}}) {
    auto r = account::random(n);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().size(), len) << n;
    EXPECT_TRUE(std::regex_match(r.value(), alphabet)) << r.value();
  }
  // Two draws that differ is the only check here that the output is random.
  EXPECT_NE(account::random(32).value(), account::random(32).value());
}

// A token is 16 to 256 characters of the base64url alphabet; +, =, space, dot and non-ASCII fail,
// as does an empty string.
TEST(TokenSyntax, LengthAndAlphabet) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(16, 'a'), true},       {std::string(256, 'Z'), true}, {std::string(15, 'a'), false},
      {std::string(257, 'a'), false},     {"abcdefgh-_012345", true},    {"abcdefgh+0123456", false},
      {"abcdefgh=0123456", false},        {"abcdefgh 0123456", false},   {"abcdefgh.0123456", false},
      {"abcdefghé0123456", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account::token(c.text), c.ok) << c.text;
}

// Sets just the two origins; every other field keeps its default.
tolven_studio_lib::AppContext context(std::string site, std::string preview) {
  tolven_studio_lib::AppContext ctx;
  ctx.site_origin = std::move(site);
  ctx.preview_origin = std::move(preview);
  return ctx;
}

TEST(LoginAddress, FourPairsInOrder) {
  auto ctx = context("https://localhost:47801", "https://127.0.0.1:47802");
  // The pairs keep a fixed order: state, challenge, the app name, then mode=register only when the
  // last argument is true.
  EXPECT_EQ(account::login_address(ctx, "S", "C", false),
            "https://localhost:47801/login/?desktop_state=S&desktop_challenge=C&desktop_app=tolven");
  EXPECT_EQ(account::login_address(ctx, "S", "C", true),
            "https://localhost:47801/login/?desktop_state=S&desktop_challenge=C&desktop_app=tolven&mode=register");
}

struct AddressCase {
  const char* address;
  account::AddressClass cls;
};

// The ASSERT ends the helper at the first address that fails to parse, skipping the rest of the
// table.
void check_table(const tolven_studio_lib::AppContext& ctx, std::initializer_list<AddressCase> cases) {
  for (const auto& c : cases) {
    auto parsed = url::parse(c.address);
    ASSERT_TRUE(parsed) << c.address;
    EXPECT_EQ(account::allowed(ctx, parsed.value()), c.cls) << c.address;
  }
}

using C = account::AddressClass;

// The class depends on the https scheme, the exact host, the port with the default 443 counted as
// none, no user or password, no fragment even an empty one, and the path prefix including its
// trailing slash. An empty segment, a..b and a trailing-dot host are refused; %2E%2E stays encoded
// and passes, while a real ../ is resolved by the parser first.
TEST(Allowed, OriginsWithoutPort) {
  // Preview paths are ShopPreview only on the preview host; the same path on the site host is
  // ordinary MakerApi.
  auto ctx = context("https://corvane.example", "https://previews.corvane.example");
  check_table(ctx, {
                       {"https://corvane.example/api/platform/", C::MakerApi},
                       {"https://corvane.example/api/platform/x?q=..//\\#", C::Refused},  // the fragment
                       {"https://corvane.example/api/platform/x?q=..//%5C", C::MakerApi},
                       {"https://CORVANE.example/api/platform/x", C::MakerApi},
                       {"https://corvane.example:443/api/platform/x", C::MakerApi},
                       {"https://corvane.example:8443/api/platform/x", C::Refused},
                       {"http://corvane.example/api/platform/x", C::Refused},
                       {"https://u@corvane.example/api/platform/x", C::Refused},
                       {"https://:p@corvane.example/api/platform/x", C::Refused},
                       {"https://corvane.example/api/platform/x#", C::Refused},
                       {"https://corvane.example/api/platform/x#f", C::Refused},
                       {"https://corvane.example/api/platform//x", C::Refused},
                       {"https://corvane.example/api/platform/a..b", C::Refused},
                       {"https://corvane.example/api/platform/a/%2E%2E/b", C::MakerApi},  // not "..", stays encoded
                       {"https://corvane.example/api/platform/a/../../x", C::Refused},     // resolved away
                       {"https://corvane.example/api/platforms/x", C::Refused},
                       {"https://corvane.example/api/platform", C::Refused},
                       {"https://www.corvane.example/api/platform/x", C::Refused},
                       {"https://corvane.example./api/platform/x", C::Refused},
                       {"https://previews.corvane.example/api/platform/shop/previews/a.glb", C::ShopPreview},
                       {"https://previews.corvane.example/api/platform/shop/previews/", C::ShopPreview},
                       {"https://previews.corvane.example/api/platform/shop/previews", C::Refused},
                       {"https://previews.corvane.example/api/platform/x", C::Refused},
                       {"https://corvane.example/api/platform/shop/previews/a.glb", C::MakerApi},
                       {"wss://corvane.example/api/platform/x", C::Refused},
                   });
}

TEST(Allowed, OriginsWithPortsNeedThatPort) {
  // When the origins name ports, an address without that port, or with the other origin's port, is
  // refused, and each host still serves only its own class.
  auto ctx = context("https://localhost:47801", "https://127.0.0.1:47802");
  check_table(ctx, {
                       {"https://localhost:47801/api/platform/me", C::MakerApi},
                       {"https://localhost/api/platform/me", C::Refused},
                       {"https://localhost:47802/api/platform/me", C::Refused},
                       {"https://127.0.0.1:47802/api/platform/shop/previews/p.glb", C::ShopPreview},
                       {"https://127.0.0.1:47801/api/platform/shop/previews/p.glb", C::Refused},
                       {"https://127.0.0.1:47802/api/platform/me", C::Refused},
                   });
}

// Up to 200 bytes pass; an empty type, a longer one, or one holding a C0 control (tab included),
// DEL or U+0085 fails, while U+00A0 passes.
TEST(ContentType, LengthAndControls) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"application/json", true},
      {"multipart/form-data; boundary=----x", true},
      {"text/plain; charset=\"é\"", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"text/plain;\tx", false},
      {std::string("a\0b", 3), false},
      {"a\x7F", false},
      {"a\xC2\x85", false},  // U+0085
      {"a\xC2\xA0", true},   // U+00A0 is no control
  };
  for (const auto& c : cases) {
    auto v = account::content_type(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      // A passing type comes back byte for byte, not normalised.
      EXPECT_EQ(*v, c.text);
    }
  }
}

}  // namespace
