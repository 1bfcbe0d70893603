// libFuzzer target: a parsed URL's serialisation parses back to itself; repairing the input's
// invalid UTF-8 first changes nothing; the form codec and the lossy decoder keep their
// promises. An input holding a NUL byte is read as "base NUL input".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/form.h"
#include "url/percent.h"
#include "url/url.h"

namespace {

void check(bool holds) {
  if (!holds) abort();
}

void check_round_trip(const url::ParseResult& first) {
  if (!first) return;
  const std::string& href = first.value().href();
  check(text::valid_utf8(href));
  auto second = url::parse(href);
  check(second.ok());
  check(second.value().href() == href);
  check(second.value().origin() == first.value().origin());
}

// Invalid UTF-8 is read as U+FFFD before anything else, so repairing it first changes nothing.
void check_repair_comes_first(std::string_view text, const url::ParseResult& direct) {
  auto repaired = url::parse(text::utf8_lossy(text));
  check(repaired.ok() == direct.ok());
  if (direct) check(repaired.value().href() == direct.value().href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  size_t nul = text.find('\0');
  if (nul == std::string_view::npos) {
    auto parsed = url::parse(text);
    check_round_trip(parsed);
    check_repair_comes_first(text, parsed);
  } else {
    auto base = url::parse(text.substr(0, nul));
    if (base) check_round_trip(url::parse(text.substr(nul + 1), &base.value()));
  }

  auto pairs = url::form_parse(text);
  check(url::form_parse(url::form_serialise(pairs)) == pairs);
  check(text::valid_utf8(url::percent_decode_lossy(text)));
  return 0;
}
