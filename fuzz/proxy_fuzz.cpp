// The proxy's address rule: an address it passes has exactly the configured origin (scheme,
// host, port), no user name, password or fragment, an API path, and its serialisation, which
// is what goes out, is passed the same way. Content types it passes are sent as given.
#include "account/proxy.h"
#include "fuzz.h"
#include "url/url.h"

using fuzz::check;
namespace account = tolven_studio_lib::account;
using account::AddressClass;

namespace {

tolven_studio_lib::AppContext context(const char* site, const char* preview) {
  tolven_studio_lib::AppContext c;
  c.site_origin = site;
  c.preview_origin = preview;
  return c;
}

void check_address(const tolven_studio_lib::AppContext& ctx, const url::Url& u) {
  AddressClass cls = account::allowed(ctx, u);
  if (cls == AddressClass::Refused) return;
  const std::string& origin = cls == AddressClass::MakerApi ? ctx.site_origin : ctx.preview_origin;
  check(u.origin() == url::parse(origin).value().origin(), "exactly the configured origin");
  check(u.scheme() == "https", "https only");
  check(u.username().empty() && u.password().empty(), "no user name or password");
  check(!u.fragment().has_value(), "no fragment");
  check(u.path().starts_with(cls == AddressClass::MakerApi ? "/api/platform/" : "/api/platform/shop/previews/"),
        "an API path");
  auto again = url::parse(u.href());
  check(again.ok() && account::allowed(ctx, again.value()) == cls, "what goes out is passed the same way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tolven_studio_lib::AppContext plain = context("https://corvane.example", "https://shop.corvane.example");
  static const tolven_studio_lib::AppContext ported = context("https://localhost:47801", "https://127.0.0.1:47802");
  std::string_view in = fuzz::text(data, size);
  if (auto u = url::parse(in)) {
    check_address(plain, u.value());
    check_address(ported, u.value());
  }
  if (auto t = account::content_type(in)) {
    check(*t == in && !in.empty() && in.size() <= 200, "sent as given, 1 to 200 bytes");
    for (unsigned char c : in) check(c >= 0x20 && c != 0x7F, "no control byte");
  }
  return 0;
}
