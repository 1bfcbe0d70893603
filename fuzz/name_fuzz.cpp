// The save-name rule: the input is the percent-encoded x-file-name value. The answer is one of
// the rule's refusals or a single, safe file name that the rule takes again unchanged.
#include <filesystem>
#include <iterator>

#include "files/name.h"
#include "fuzz.h"
#include "text/codec.h"
#include "url/percent.h"

using fuzz::check;

namespace {

void check_name(const std::string& name) {
  check(!name.empty() && name.size() <= 180 * 4, "a name of 1 to 180 code points");
  check(text::valid_utf8(name), "valid UTF-8");
  check(name.front() != '.', "not hidden, not . or ..");
  for (unsigned char c : name) check(c != '/' && c != '\\' && c >= 0x20 && c != 0x7F, "no separator or control");
  std::filesystem::path p(name);
  check(p.filename() == p && std::distance(p.begin(), p.end()) == 1, "exactly one path component");
  for (std::string_view blank : {" ", "\t", "\xC2\xA0", "\xE3\x80\x80"}) {
    check(!name.starts_with(blank) && !name.ends_with(blank), "trimmed");
  }
  auto again = tolven_studio_lib::files::file_name(fuzz::encode_all(name));
  check(again && again.value() == name, "the rule takes its own answer unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  // As sent, and with every byte encoded (so that any byte reaches the rule).
  for (const std::string& value : {std::string(in), fuzz::encode_all(in)}) {
    auto r = tolven_studio_lib::files::file_name(value);
    if (r) {
      check_name(r.value());
    } else {
      const std::string& e = r.error();
      check(e == "The file name is not valid text" ||
                (e.starts_with("TOLVEN does not save files named \"") && e.ends_with("\"")),
            "a refusal is one of the rule's texts");
    }
  }
  return 0;
}
