/*
 * Tests the IPC pieces one at a time: taking a command name from a request URI, the ACL check on
 * command, window label and frame origin, the bounds on names and headers, payload decoding by
 * content type, answer encoding, frame origins and header parsing. app_context builds the Context
 * that most access cases share. It has an app scheme, an IPC scheme and an ACL whose entries all
 * allow the label "main" with the third field set. The FrameOrigin test feeds frame_origin into
 * allowed, showing that only the app's own pages pass the check.
 */
#include "shell/ipc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using shell::Bytes;
using shell::ipc::allowed;
using shell::ipc::command_name;

// Every entry allows only "main" and sets the third field to true, which the glob test below shows
// ties the command to the app origin.
shell::Context app_context() {
  shell::Context ctx;
  ctx.app_scheme = "tolvenapp";
  ctx.ipc_scheme = "tolvenipc";
  // Plugin commands are listed with their full "plugin:window|…" names, so only these two window
  // actions are allowed and other plugin commands are refused.
  for (const char* c : {"account_sign_in", "account_sign_out", "account_status", "bench_report", "corvane_get",
                        "corvane_send", "open_external", "save_file", "plugin:window|start_dragging",
                        "plugin:window|toggle_maximize"})
    ctx.acl.push_back(shell::AclEntry{c, {"main"}, true});
  return ctx;
}

TEST(CommandName, TakesThePercentDecodedPath) {
  struct Case {
    const char* uri;
    std::optional<std::string> name;
  } cases[] = {
      {"tolvenipc://localhost/save_file", "save_file"},
      {"tolvenipc://localhost/save_file%20", "save_file "},
      {"tolvenipc://localhost/plugin%3Awindow%7Cstart_dragging", "plugin:window|start_dragging"},
      {"tolvenipc://localhost/bench_report?x=1#y", "bench_report"},
      {"tolvenipc://localhost/a%2Fb", "a/b"},
      {"tolvenipc://localhost/", std::nullopt},
      {"tolvenipc://localhost", std::nullopt},
      {"save_file", std::nullopt},
      {"tolvenipc://localhost/bad%zz", std::nullopt},
      {"tolvenipc://localhost/cut%4", std::nullopt},
      {"tolvenipc://localhost/cut%", std::nullopt},
  };
  // Only the path counts: query and fragment are dropped. An empty or absent path, or a string
  // that is not a URI, gives nullopt, and so does a malformed or cut-off percent escape, never a
  // partial name. An escaped slash becomes part of the name, so a%2Fb gives a/b.
  for (const auto& c : cases) EXPECT_EQ(command_name(c.uri), c.name) << c.uri;
}

TEST(AccessTest, OnlyExactNamesFromMainAtTheAppOrigin) {
  const auto ctx = app_context();
  const std::optional<std::string> app = "tolvenapp://localhost";
  struct Case {
    const char* command;
    const char* label;
    std::optional<std::string> origin;
    bool allowed;
  } cases[] = {
      {"save_file", "main", app, true},
      {"account_sign_in", "main", app, true},
      {"plugin:window|start_dragging", "main", app, true},
      {"plugin:window|toggle_maximize", "main", app, true},
      {"Save_file", "main", app, false},
      {"save_file ", "main", app, false},
      {"save", "main", app, false},
      {"", "main", app, false},
      {"plugin:window|close", "main", app, false},
      {"plugin:dialog|open", "main", app, false},
      {"save_file", "other", app, false},
      {"save_file", "", app, false},
      {"save_file", "main", std::nullopt, false},
      {"save_file", "main", "null", false},
      {"save_file", "main", "https://example.com", false},
      {"save_file", "main", "tolvenapp://localhost/", false},
      {"save_file", "main", "tolvenapp://localhost:1", false},
      {"save_file", "main", "TOLVENAPP://localhost", false},
      {"save_file", "main", "http://tolvenapp.localhost", false},
  };
  // Command, label and origin are all matched exactly and case-sensitively. A trailing slash, a
  // port, an upper-case scheme, the text "null" or a missing origin each make the check fail.
  for (const auto& c : cases)
    EXPECT_EQ(allowed(ctx, c.command, c.label, c.origin), c.allowed)
        << c.command << " / " << c.label << " / " << c.origin.value_or("(none)");
}

TEST(AccessTest, WindowPatternsAreGlobsAndLocalOnlyIsHonoured) {
  shell::Context ctx = app_context();
  // The second field holds glob patterns: "ma*" matches main and mars, and "m?in" stands for one
  // character. With the third field false the origin is not checked at all, even when it is
  // absent.
  ctx.acl = {shell::AclEntry{"anywhere", {"ma*"}, false}, shell::AclEntry{"local", {"m?in"}, true}};
  EXPECT_TRUE(allowed(ctx, "anywhere", "main", std::nullopt));
  EXPECT_TRUE(allowed(ctx, "anywhere", "mars", "https://example.com"));
  // "other" does not match ma*, so even the app origin cannot let it through.
  EXPECT_FALSE(allowed(ctx, "anywhere", "other", "tolvenapp://localhost"));
  EXPECT_TRUE(allowed(ctx, "local", "main", "tolvenapp://localhost"));
  // The label matches "m?in", but the local-only entry still refuses a foreign origin.
  EXPECT_FALSE(allowed(ctx, "local", "main", "https://example.com"));
}

TEST(AccessTest, TextsNameTheCommandAsRequested) {
  // The name is quoted exactly as sent, with its case and trailing space, so two spaces come
  // before "not".
  EXPECT_EQ(shell::ipc::refusal_text("Save_file "), "Command Save_file  not allowed by ACL");
  EXPECT_EQ(shell::ipc::not_found_text("x"), "Command x not found");
}

template <size_t N>
std::string with_nul(const char (&literal)[N]) {
  // N counts the literal's closing NUL. Dropping only that one keeps the NULs inside the literal,
  // where std::string(const char*) would stop.
  return std::string(literal, N - 1);
}

TEST(Bounds, NamesAndHeadersAreHeldBeforeTheAccessTest) {
  // 128 bytes is the longest name accepted and 64 KiB the largest header text; one byte more on
  // either side is refused.
  const std::string longest(128, 'n'), headers_at_limit(64 * 1024, 'h');
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string quoted32(32, 'x');
  // "é" is two bytes: a cut after 32 bytes would split the one at bytes 31–32.
  const std::string accented = std::string(31, 'a') + "\xC3\xA9" + std::string(200, 'b');
  struct Case {
    std::string name;
    std::string headers;
    std::string refusal;  // "" when within the bounds
  } cases[] = {
      {"bench_report", "[]", ""},
      {longest, headers_at_limit, ""},
      {"\xE2\x82\xAC", "[]", ""},
      {longest + "n", "[]", "Command " + std::string(32, 'n') + ellipsis + " not allowed by ACL"},
      {std::string(64 << 20, 'x'), "[]", "Command " + quoted32 + ellipsis + " not allowed by ACL"},
      {accented, "[]", "Command " + std::string(31, 'a') + ellipsis + " not allowed by ACL"},
      {with_nul("bench_report\0zzz"), "[]", with_nul("Command bench_report\0zzz not allowed by ACL")},
      {"bench_\xFF", "[]", "Command bench_\xEF\xBF\xBD not allowed by ACL"},
      // a lone surrogate as a lenient encoder writes it
      {"a\xED\xA0\x80", "[]", "Command a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD not allowed by ACL"},
      {"bench_report", headers_at_limit + " ", "The request's headers are too large: more than 65536 bytes"},
      {"bench_report", std::string(64 << 20, 'h'), "The request's headers are too large: more than 65536 bytes"},
  };
  for (const auto& c : cases) {
    // A name over the bound is quoted as its first 32 bytes plus an ellipsis. If byte 32 would
    // split a character the cut moves back, so the accented case shows 31 a's. Each invalid byte
    // is shown as one fixed three-byte sequence, three of them for the three-byte surrogate. A NUL
    // is kept as it is.
    auto r = shell::ipc::accept_call(c.name, c.headers);
    // Only the first 40 bytes of a name are printed on failure, since some names are 64 MiB long.
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.refusal) << c.name.substr(0, 40);
  }
}

TEST(Payload, FollowsTheContentType) {
  using shell::ipc::decode_payload;
  // No content type and no bytes give monostate, meaning the call has no payload.
  auto none = decode_payload("c", "", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none.value()));

  // The media type is matched regardless of case and parameters.
  auto json = decode_payload("c", "Application/JSON; charset=utf-8", Bytes{'{', '"', 'a', '"', ':', '1', '}'});
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(std::get<nlohmann::json>(json.value()), nlohmann::json({{"a", 1}}));

  // Bytes stay bytes, also when they happen to look like JSON or are empty.
  auto raw = decode_payload("c", "application/octet-stream", Bytes{'{', '}', 0, 255});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(std::get<shell::Body>(raw.value()), (Bytes{'{', '}', 0, 255}));
  auto empty = decode_payload("c", "application/octet-stream", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(std::get<shell::Body>(empty.value()).empty());
  // Bytes without a content type stay a raw body and are not parsed.
  auto untyped = decode_payload("c", "", Bytes{1, 2});
  ASSERT_TRUE(untyped.ok());
  EXPECT_EQ(std::get<shell::Body>(untyped.value()), (Bytes{1, 2}));
}

TEST(Payload, UnreadableJsonIsAnError) {
  // With a JSON content type even an empty body counts as unreadable, unlike the empty
  // octet-stream case above. Each error must name the command.
  for (std::string body : {"", "{", "{} x", "{\"a\":1,}"}) {
    auto r = shell::ipc::decode_payload("save_file", "application/json", Bytes(body.begin(), body.end()));
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_NE(r.error().find("save_file"), std::string::npos);
  }
}

TEST(Answer, EncodesValuesBytesAndErrors) {
  using shell::carriage::Form;
  using shell::ipc::encode_answer;
  auto v = encode_answer(shell::Answer{nlohmann::json{{"signedIn", true}}});
  EXPECT_EQ(v.form, Form::Json);
  EXPECT_EQ(v.text, R"({"signedIn":true})");

  // A JSON null is still the Json form, with the text "null", and not an error.
  auto null = encode_answer(shell::Answer{nlohmann::json()});
  EXPECT_EQ(null.form, Form::Json);
  EXPECT_EQ(null.text, "null");

  auto b = encode_answer(shell::Answer{Bytes{0, 1, 2}});
  EXPECT_EQ(b.form, Form::Bytes);
  EXPECT_EQ(b.bytes, (Bytes{0, 1, 2}));

  // Empty bytes keep the Bytes form rather than turning into a null value.
  auto empty = encode_answer(shell::Answer{Bytes{}});
  EXPECT_EQ(empty.form, Form::Bytes);
  EXPECT_TRUE(empty.bytes.empty());

  auto e = encode_answer(shell::Err{"Not available"});
  EXPECT_EQ(e.form, Form::Error);
  EXPECT_EQ(e.text, "Not available");
}

TEST(Answer, InvalidUtf8InAValueDoesNotThrow) {
  // The string holds a byte that is not valid UTF-8; encoding must still give some text instead of
  // throwing.
  auto r = shell::ipc::encode_answer(shell::Answer{nlohmann::json{{"email", std::string("a\xff")}}});
  EXPECT_EQ(r.form, shell::carriage::Form::Json);
  EXPECT_FALSE(r.text.empty());
}

TEST(FrameOrigin, IsTheSchemeAndAuthorityOfTheFramesOwnAddress) {
  struct Case {
    const char* uri;
    std::optional<std::string> origin;
  } cases[] = {
      {"tolvenapp://localhost/index.html", "tolvenapp://localhost"},
      {"tolvenapp://localhost", "tolvenapp://localhost"},
      {"tolvenapp://localhost?x#y", "tolvenapp://localhost"},
      {"TolvenApp://localhost/", "tolvenapp://localhost"},
      {"tolvenapp://localhost:1/", "tolvenapp://localhost:1"},
      {"tolvenapp://localhost.evil.example/", "tolvenapp://localhost.evil.example"},
      {"https://example.com/a", "https://example.com"},
      {"tolvenapp://user@localhost/", std::nullopt},
      {"data:text/html,<p>tolvenapp://localhost/</p>", std::nullopt},
      {"blob:tolvenapp://localhost/0b7c", std::nullopt},
      {"about:blank", std::nullopt},
      {"about:srcdoc", std::nullopt},
      {"", std::nullopt},
      {"://localhost/", std::nullopt},
      {"tolvenapp:///x", std::nullopt},
  };
  // The scheme is lower-cased and a port or lookalike host is kept as written. User info, an empty
  // host, a missing scheme, or a URI without an authority (data:, blob:, about:) gives no origin.
  for (const auto& c : cases) EXPECT_EQ(shell::ipc::frame_origin(c.uri), c.origin) << c.uri;

  // Only the app's own documents pass the access test.
  const auto ctx = app_context();
  EXPECT_TRUE(allowed(ctx, "save_file", "main", shell::ipc::frame_origin("tolvenapp://localhost/index.html")));
  for (const auto& c : cases)
    if (c.origin != "tolvenapp://localhost") {
      // Lookalike hosts, ports and missing origins all differ from the exact app origin, so each
      // is refused.
      EXPECT_FALSE(allowed(ctx, "save_file", "main", shell::ipc::frame_origin(c.uri))) << c.uri;
    }
}

TEST(Headers, ComeAsLowerCaseNamesWithRepeatsJoined) {
  using shell::ipc::parse_headers;
  // Names are lower-cased and repeated names are joined with ", " in the order they arrive; values
  // are not percent-decoded.
  auto h = parse_headers(R"([["X-File-Name","a%20b"],["content-type","application/json"],["x-a","1"],["X-A","2"]])");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (std::map<std::string, std::string>{
                    {"x-file-name", "a%20b"}, {"content-type", "application/json"}, {"x-a", "1, 2"}}));
  EXPECT_EQ(parse_headers("[]"), (std::map<std::string, std::string>{}));
  // Anything other than a complete array of two-string arrays, including truncated JSON, gives no
  // map.
  for (const char* bad : {"", "{}", "[[\"a\"]]", "[[\"a\",1]]", "[[\"a\",\"b\",\"c\"]]", "[\"a\"]", "[[\"a\",\"b\"]"})
    EXPECT_FALSE(parse_headers(bad)) << bad;
}

}  // namespace
