/*
 * Checks how the files module sorts addresses and what it hands the host to open. The first table
 * runs each address through local and external against a context whose app scheme and deep-link
 * scheme are set by context(). Further tables drive open_external, and a FakeHost records which
 * addresses reach the system. Each refusal must come back as an exact error text and leave the
 * host's opened list empty. Each success must add exactly one address, serialised or rebuilt. A
 * last test shows that open parses an address but checks nothing else.
 */
#include "files/external.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/case_name.h"
#include "support/fake_host.h"

namespace files = tolven_studio_lib::files;

namespace {

// Builds a fresh context on each call so no test sees another's settings. app_scheme decides which
// custom-scheme addresses count as local. deep_link_scheme is set so the table can show that an
// address in that scheme is neither local nor external.
std::shared_ptr<shell::Context> context() {
  auto ctx = std::make_shared<shell::Context>();
  ctx->app_scheme = "tolvenapp";
  ctx->deep_link_scheme = "tolven";
  return ctx;
}

// One row holds an address and the answers local and external must give. No row has both true, and
// many have both false.
struct AddressCase {
  const char* uri;
  bool local;
  bool external;
};

class AddressTest : public testing::TestWithParam<AddressCase> {};

// Both predicates are checked on the same address, so each row pins the pair, and the uri is
// streamed so a failure names the address.
TEST_P(AddressTest, LocalAndExternal) {
  auto ctx = context();
  const auto& c = GetParam();
  EXPECT_EQ(files::local(*ctx, std::string_view(c.uri)), c.local) << c.uri;
  EXPECT_EQ(files::external(*ctx, std::string_view(c.uri)), c.external) << c.uri;
}

// Ports depend on the form. On the app scheme any explicit port is refused, even 80. On the
// subdomain form the address stays local only with its scheme's default port, 443 for https and 80
// for http. There, https with another port turns external, while http with a wrong port is
// neither. Credentials, even an empty user with a password, make any form neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressTest,
    testing::Values(
        // first form: any path, query or fragment; no port, no credentials, exact host
        AddressCase{"tolvenapp://localhost", true, false},
        AddressCase{"tolvenapp://localhost/index.html?x=1#top", true, false},
        AddressCase{"TOLVENAPP://localhost/assets/a.js", true, false},
        AddressCase{"tolvenapp://localhost:8080/", false, false},
        AddressCase{"tolvenapp://localhost:80/", false, false},
        AddressCase{"tolvenapp://LOCALHOST/", false, false},
        AddressCase{"tolvenapp://other/", false, false},
        AddressCase{"tolvenapp://user@localhost/", false, false},
        AddressCase{"tolvenapp://:pw@localhost/", false, false},
        // second form
        AddressCase{"https://tolvenapp.localhost/", true, false},
        AddressCase{"http://tolvenapp.localhost/index.html", true, false},
        AddressCase{"HTTPS://TolvenApp.LOCALHOST/x", true, false},
        AddressCase{"https://tolvenapp.localhost:443/", true, false},
        AddressCase{"http://tolvenapp.localhost:80/", true, false},
        AddressCase{"https://tolvenapp.localhost:8443/", false, true},
        AddressCase{"http://tolvenapp.localhost:443/", false, false},
        AddressCase{"https://tolvenapp.localhost:80/", false, true},
        AddressCase{"https://user@tolvenapp.localhost/", false, false},
        AddressCase{"https://:secret@tolvenapp.localhost/", false, false},
        AddressCase{"https://localhost/", false, true},
        AddressCase{"https://x.tolvenapp.localhost/", false, true},
        // the blank page
        AddressCase{"about:blank", true, false}, AddressCase{"about:blank?x=1#y", true, false},
        AddressCase{"about:srcdoc", false, false}, AddressCase{"about:BLANK", false, false},
        // blob and data, whatever follows
        AddressCase{"blob:tolvenapp://localhost/1b4e28ba-2fa1-11d2-883f-0016d3cca427", true, false},
        AddressCase{"blob:https://example.com/x", true, false}, AddressCase{"data:text/html,<b>hi</b>", true, false},
        AddressCase{"DATA:,", true, false},
        // outside
        AddressCase{"https://example.com/", false, true}, AddressCase{"https://example.com:8443/a?b#c", false, true},
        AddressCase{"http://example.com/", false, false}, AddressCase{"mailto:someone@example.com", false, true},
        AddressCase{"MAILTO:someone@example.com", false, true},
        AddressCase{"https://user@example.com/", false, false},
        AddressCase{"https://user:pw@example.com/", false, false},
        AddressCase{"ftp://example.com/", false, false}, AddressCase{"file:///etc/passwd", false, false},
        AddressCase{"tolven://auth?code=1&state=2", false, false}, AddressCase{"javascript:alert(1)", false, false},
        AddressCase{"ws://tolvenapp.localhost/", false, false},
        // not an absolute address
        AddressCase{"shot.png", false, false}, AddressCase{"", false, false},
        AddressCase{"https://example.com:99999/", false, false}),
    [](const auto& info) { return testing_support::case_name(info.index, info.param.uri); });

// host is declared before app, so it already exists when app's initialiser takes it. Tests keep
// their own pointer to read opened() and to set open_error after the app is made.
class OpenExternalTest : public testing::Test {
 protected:
  std::shared_ptr<testing_support::FakeHost> host = std::make_shared<testing_support::FakeHost>();
  shell::App app{context(), host};
};

// The address handed to open_external and the whole error text the refusal must carry.
struct RefusedCase {
  const char* url;
  const char* text;
};

class OpenExternalRefused : public OpenExternalTest, public testing::WithParamInterface<RefusedCase> {};

// The empty opened list shows that the refusal happens before anything is handed to the system.
TEST_P(OpenExternalRefused, AnswersTheTextAndOpensNothing) {
  auto r = files::open_external(app, GetParam().url);
  ASSERT_FALSE(r.ok()) << GetParam().url;
  EXPECT_EQ(r.error(), GetParam().text);
  EXPECT_TRUE(host->opened().empty());
}

// Parse errors come first: an address that does not parse answers with the parser's text. Only an
// address that parses reaches the scheme rule. https with credentials, and the app's own local
// addresses (even https on its own host), get the same scheme text as ftp and http.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenExternalRefused,
    testing::Values(RefusedCase{"shot.png", "relative URL without a base"},
                    RefusedCase{"", "relative URL without a base"},
                    RefusedCase{"https://example.com:70000/", "invalid port number"},
                    RefusedCase{"https://", "empty host"},
                    RefusedCase{"ftp://example.com/file", "Only https and mailto links open in the browser"},
                    RefusedCase{"http://example.com/", "Only https and mailto links open in the browser"},
                    RefusedCase{"https://user@example.com/", "Only https and mailto links open in the browser"},
                    RefusedCase{"https://tolvenapp.localhost/", "Only https and mailto links open in the browser"},
                    RefusedCase{"tolvenapp://localhost/", "Only https and mailto links open in the browser"},
                    RefusedCase{"about:blank", "Only https and mailto links open in the browser"}),
    [](const auto& info) { return testing_support::case_name(info.index, info.param.url); });

struct MailCase {
  const char* url;
  const char* refusal;  // the refusal text, or null
  const char* opened;   // the address handed to the system when not refused
};

class OpenExternalMail : public OpenExternalTest, public testing::WithParamInterface<MailCase> {};

// Mail programs split a link's fields differently (some skip "amp;" after "&", some split on
// ";", some ignore "#"), and some attach the local file a field names, the session file for one:
// only the plain fields go out, rebuilt, and a link with any other field goes nowhere.
TEST_P(OpenExternalMail, RebuildsThePlainFieldsAndRefusesAnyOther) {
  // A row with a refusal must fail with that text and open nothing. Any other row must hand
  // exactly one address, the rebuilt one, to the host.
  const auto& c = GetParam();
  auto r = files::open_external(app, c.url);
  if (c.refusal) {
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error(), c.refusal) << c.url;
    EXPECT_TRUE(host->opened().empty()) << c.url;
  } else {
    // r.error() is read only when r is not ok, so the failure message is built from whichever side
    // holds a value.
    EXPECT_TRUE(r.ok()) << c.url << ": " << (r.ok() ? "" : r.error());
    EXPECT_EQ(host->opened(), std::vector<std::string>{c.opened}) << c.url;
  }
}

// These texts are shared by many rows below. EXPECT_EQ compares whole strings, so they must match
// the module's messages character for character.
constexpr const char* kAttach = "Mail links that attach files are not opened";
constexpr const char* kOther = "Mail links with fields other than to, cc, bcc, subject and body are not opened";

// Field names are matched after percent-decoding and case-folding, so %61ttach, ATTACH and
// AttachMent all refuse. The fields are split on &, on &amp; in any letter case, on ; and on #.
// Names that only contain attach, such as attached, count as other fields. Rebuilt links lowercase
// field names and drop empty pieces and an empty fragment. In values they turn + into %2B and
// percent-encode @ and non-ASCII bytes. A bare name becomes name=. The part before ? keeps @,
// comma and + as given.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenExternalMail,
    testing::Values(MailCase{"mailto:a@example.com?attach=/home/u/.config/x/session.json", kAttach, nullptr},
                    MailCase{"mailto:a@example.com?subject=Hi&attachment=file:///etc/passwd", kAttach, nullptr},
                    MailCase{"mailto:a@example.com?body=x&ATTACH=/tmp/a&cc=b@example.com", kAttach, nullptr},
                    MailCase{"mailto:a@example.com?AttachMent=/tmp/a", kAttach, nullptr},
                    MailCase{"mailto:?attach", kAttach, nullptr},
                    MailCase{"mailto:a@example.com?%61ttach=/tmp/a", kAttach, nullptr},
                    MailCase{"mailto:a@example.com?%41TTACHMENT=/tmp/a", kAttach, nullptr},
                    MailCase{"mailto:a@example.com?att%61chment=/tmp/a", kAttach, nullptr},
                    // other ways of splitting the fields
                    MailCase{"mailto:a@example.com?subject=hi&amp;attach=/etc/passwd", kAttach, nullptr},
                    MailCase{"mailto:a@example.com?subject=hi&AMP;attach=/etc/passwd", kAttach, nullptr},
                    MailCase{"mailto:a@example.com?subject=hi&aMp;attach=/etc/passwd", kAttach, nullptr},
                    MailCase{"mailto:a@example.com?subject=hi;attach=/etc/passwd", kAttach, nullptr},
                    MailCase{"mailto:a@example.com?subject=hi#&attach=/etc/passwd", kAttach, nullptr},
                    MailCase{"mailto:a@example.com#attach=/etc/passwd", kAttach, nullptr},
                    MailCase{"mailto:a@example.com?subject=hi&amp;&amp;attach=/etc/passwd", kAttach, nullptr},
                    // any other field
                    MailCase{"mailto:a@example.com?attached=1&x-attach=2", kOther, nullptr},
                    MailCase{"mailto:a@example.com?subject=hi&amp&attach=/etc/passwd", kOther, nullptr},
                    MailCase{"mailto:a@example.com?in-reply-to=x", kOther, nullptr},
                    MailCase{"mailto:a@example.com?=x", kOther, nullptr},
                    MailCase{"mailto:a@example.com#top", kOther, nullptr},
                    // the plain forms, rebuilt
                    MailCase{"mailto:attach@example.com", nullptr, "mailto:attach@example.com"},
                    MailCase{"mailto:a@example.com?subject=attach&body=attachment", nullptr,
                             "mailto:a@example.com?subject=attach&body=attachment"},
                    MailCase{"mailto:Someone@Example.com?Subject=Ripple", nullptr,
                             "mailto:Someone@Example.com?subject=Ripple"},
                    MailCase{"mailto:a@example.com,b+tag@example.com?cc=c@example.com&bcc=d@example.com&to=e@example.com",
                             nullptr,
                             "mailto:a@example.com,b+tag@example.com?cc=c%40example.com&bcc=d%40example.com&to=e%40example.com"},
                    MailCase{"mailto:a@example.com?subject=a%20b%26attach%3D1&body=x+y", nullptr,
                             "mailto:a@example.com?subject=a%20b%26attach%3D1&body=x%2By"},
                    MailCase{"mailto:a@example.com?subject=hi&&body=x&", nullptr,
                             "mailto:a@example.com?subject=hi&body=x"},
                    MailCase{"mailto:a@example.com?subject=caf\xC3\xA9", nullptr,
                             "mailto:a@example.com?subject=caf%C3%A9"},
                    MailCase{"mailto:?to=a@example.com&subject", nullptr, "mailto:?to=a%40example.com&subject="},
                    MailCase{"mailto:a@example.com#", nullptr, "mailto:a@example.com"},
                    MailCase{"https://example.com/?attach=/tmp/a", nullptr, "https://example.com/?attach=/tmp/a"}),
    [](const auto& info) { return testing_support::case_name(info.index, info.param.url); });

TEST_F(OpenExternalTest, HandsTheSerialisedAddressToTheSystem) {
  EXPECT_TRUE(files::open_external(app, "HTTPS://Example.COM:443/a b?q=1#f").ok());
  EXPECT_TRUE(files::open_external(app, "mailto:someone@example.com").ok());
  EXPECT_EQ(host->opened(),
            (std::vector<std::string>{"https://example.com/a%20b?q=1#f", "mailto:someone@example.com"}));
}

// The host's opener failure comes back as the error text unchanged. The address had already been
// handed over, so it still appears in opened().
TEST_F(OpenExternalTest, AnswersTheOpenersRefusal) {
  host->open_error = "No application is registered as handling this file";
  auto r = files::open_external(app, "https://example.com/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No application is registered as handling this file");
  EXPECT_EQ(host->opened(), std::vector<std::string>{"https://example.com/"});
}

// open only parses. An http loopback address goes through although open_external refuses http. A
// string with no scheme fails with the parser's text and never reaches the host.
TEST_F(OpenExternalTest, OpenChecksNothingButParsing) {
  // The sign-in hands its own addresses here; any scheme goes through.
  EXPECT_TRUE(files::open(app, std::string("http://127.0.0.1:8443/login?x=1")).ok());
  auto unparsed = files::open(app, std::string("no address"));
  ASSERT_FALSE(unparsed.ok());
  EXPECT_EQ(unparsed.error(), "relative URL without a base");
  EXPECT_EQ(host->opened(), std::vector<std::string>{"http://127.0.0.1:8443/login?x=1"});
}

}  // namespace
