// Deep links: the payload reader hands over only absolute URLs that serialise to themselves,
// and the sign-in check gives the same verdict for a link and for its serialisation; a link it
// lets through carries a valid code and state of the auth host. A payload that is not a JSON
// array is also read as one link.
#include <nlohmann/json.hpp>

#include "account/signin.h"
#include "fuzz.h"
#include "app/deep_link.h"
#include "url/form.h"
#include "url/url.h"

using fuzz::check;
namespace account = tolven_studio_lib::account;
using Kind = account::SignInLink::Kind;

namespace {

void check_link(const url::Url& link) {
  auto verdict = account::sign_in_link(link);
  auto again = url::parse(link.href());
  check(again.ok(), "a link's serialisation parses");
  auto second = account::sign_in_link(again.value());
  check(second.kind == verdict.kind && second.code == verdict.code && second.state == verdict.state,
        "the same verdict for the serialised link");
  bool auth = link.host_kind() != url::HostKind::None && link.host() == "auth";
  check((verdict.kind == Kind::Other) == !auth, "only the auth host is read");
  if (verdict.kind == Kind::Complete) {
    check(account::token(verdict.code) && account::token(verdict.state), "code and state are tokens");
    auto pairs = url::form_parse(link.query().value_or(""));
    const std::string* code = url::form_get(pairs, "code");
    const std::string* state = url::form_get(pairs, "state");
    check(code && state && *code == verdict.code && *state == verdict.state, "the first code and state");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string payload(fuzz::text(data, size));
  auto urls = tolven_studio_lib::deep_link_urls(payload);
  for (const auto& u : urls) {
    auto parsed = url::parse(u);
    check(parsed.ok() && parsed.value().href() == u, "a handed-over link serialises to itself");
    check_link(parsed.value());
  }
  auto whole = nlohmann::json::parse(payload, nullptr, false);
  if (!whole.is_discarded() && whole.is_array() && !whole.empty())
    check(urls.empty() || urls.size() == whole.size(), "all of the payload or none of it");
  if (auto single = url::parse(payload)) check_link(single.value());
  return 0;
}
