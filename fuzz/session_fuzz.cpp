// The session file: whatever the reader accepts, the writer puts into one canonical text that
// reads back to the same session and is itself written back byte for byte; whatever the writer
// writes, the reader accepts when its token is a bearer token; an accepted token is always
// header-safe. The account's other records are read without harm.
// Inputs that start with NUL are a token NUL an e-mail for the writer instead.
#include "account/record.h"
#include "fuzz.h"
#include "text/codec.h"
#include "url/percent.h"

using fuzz::check;
namespace account = tolven_studio_lib::account;

namespace {

// What may stand in an Authorization header after "Bearer ": visible ASCII, no blank.
bool header_safe(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char c : token)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

void read_side(std::string_view in) {
  auto s = account::read_session(in);
  if (s) {
    std::string written = account::write_session(*s);
    auto again = account::read_session(written);
    check(again && *again == *s, "an accepted session reads back the same after writing");
    check(account::write_session(*again) == written, "the written file is written back byte for byte");
    check(written.find_first_of("\n\r") == std::string::npos, "one line, no line break");
    check(header_safe(s->token), "an accepted token is header-safe");
  }
  account::read_user(in);
  account::read_exchanged(in);
}

void write_side(std::string_view in) {
  auto p = fuzz::parts(in, 2);
  if (p.size() < 2) return;
  account::Session s{std::string(p[0]), std::string(p[1])};
  std::string written = account::write_session(s);
  auto back = account::read_session(written);
  // The writer only ever gets sessions the exchange answer passed; others must not come back.
  if (!account::bearer_token(s.token) || !text::free_of_controls(s.email)) {
    check(!back || (header_safe(back->token) && text::free_of_controls(back->email)), "nothing unsafe comes back");
    return;
  }
  check(back.has_value(), "the reader accepts what the writer writes");
  if (text::valid_utf8(s.token) && text::valid_utf8(s.email)) check(*back == s, "text sessions come back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  if (!in.empty() && in.front() == '\0')
    write_side(in.substr(1));
  else
    read_side(in);
  return 0;
}
