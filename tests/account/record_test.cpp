/*
 * Table tests for the account's JSON record readers and the session writer. Each case pairs a text
 * with whether read_session, read_user or read_exchanged should give a value. The cases fix how
 * strict the readers are: surrounding whitespace, any member order and unknown members pass, while
 * repeated members, wrong types, trailing text, a byte-order mark, invalid UTF-8 and tokens or
 * e-mails that could break a request header all fail.
 */
#include <gtest/gtest.h>

#include "account/record.h"

namespace account = tolven_studio_lib::account;

namespace {

// readable is the expected has_value() of the reader under test.
struct Case {
  const char* text;
  bool readable;
};

TEST(SessionRecord, ReadsOnlyStrictRecords) {
  // Repeats inside an unknown member's value are skipped, but a repeated unknown member at the top
  // level is refused, as is a repeated known one; the key match is case-sensitive.
  const Case cases[] = {
      {R"({"token":"t","email":"e@x"})", true},
      {" \t\r\n{\"token\":\"t\",\"email\":\"e@x\"} \n", true},
      {R"({"email":"e@x","token":"t","extra":[1,{"a":null}]})", true},
      {R"({"token":"t","email":"e@x","extra":{"k":1,"k":2}})", true},  // skipped whatever it holds
      {R"({"token":"t","email":null})", false},
      {R"({"token":"t"})", false},
      {R"({"token":1,"email":"e@x"})", false},
      {R"({"token":"t","email":"e@x","token":"u"})", false},
      {R"({"token":"t","email":"e@x","other":1,"other":2})", false},
      {R"({"Token":"t","email":"e@x"})", false},
      {R"({"token":"t","email":"e@x"}{})", false},
      {R"({"token":"t","email":"e@x"} x)", false},
      {R"({"token":"t","email":"e@x"}/**/)", false},
      {"\xEF\xBB\xBF{\"token\":\"t\",\"email\":\"e@x\"}", false},
      {"{\"token\":\"t\xFF\",\"email\":\"e@x\"}", false},
      {R"([{"token":"t","email":"e@x"}])", false},
      {"", false},
      {"null", false},
      {R"({"token":"t","email":"e@x",})", false},
  };
  // The input is streamed after the check, so a failing case names its own text.
  for (const auto& c : cases) EXPECT_EQ(account::read_session(c.text).has_value(), c.readable) << c.text;
  // email comes first here, yet it lands in the email field: member order is not significant.
  auto s = account::read_session(R"({"email":"a@b","token":"tok"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->token, "tok");
  EXPECT_EQ(s->email, "a@b");
}

TEST(UserRecord, NeedsATextEmail) {
  // Only a string email is needed; extra members such as id are ignored, while null, a number, a
  // repeat or a non-JSON body fail.
  const Case cases[] = {
      {R"({"email":"a@b","id":7})", true},
      {R"({"email":null})", false},
      {R"({"email":3})", false},
      {R"({})", false},
      {R"({"email":"a","email":"a"})", false},
      {"<html>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account::read_user(c.text).has_value(), c.readable) << c.text;
}

TEST(ExchangedRecord, OptionalMembersAndTheNestedUser) {
  // Every member may be absent or null, but a present user must be an object with a string email,
  // and no member may repeat.
  const Case cases[] = {
      {R"({})", true},
      {R"({"token":null,"user":null,"error":null,"message":null})", true},
      {R"({"token":"t","user":{"email":"a@b","name":"A"}})", true},
      {R"({"error":"No."})", true},
      {R"({"token":"t","user":{}})", false},
      {R"({"token":"t","user":{"email":null}})", false},
      {R"({"token":"t","user":"a@b"})", false},
      {R"({"token":"t","user":{"email":"a","email":"b"}})", false},
      {R"({"token":5})", false},
      {R"({"error":["x"]})", false},
      {R"({"message":"a","message":"b"})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account::read_exchanged(c.text).has_value(), c.readable) << c.text;
  auto e = account::read_exchanged(R"({"token":"t","user":{"email":"a@b"},"message":"hi"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->token, "t");
  EXPECT_EQ(e->user->email, "a@b");
  EXPECT_FALSE(e->error);
  EXPECT_EQ(*e->message, "hi");
}

// What arrives here goes into request headers (the token) and before the user (the e-mail).
TEST(Records, RefuseTokensAndEmailsThatAreNotHeaderSafe) {
  // Each row is spliced into both a session record and an exchanged record, so the two readers are
  // held to the same token and e-mail rules.
  struct {
    const char* token;  // as JSON string content
    const char* email;
    bool readable;
  } cases[] = {
      {R"(aZ09-._~+/)", "a@b", true},
      {R"(abc==)", "\xC3\xA9@x.example", true},
      {R"(abc\r\nx-injected: yes)", "a@b", false},
      {R"(abc\nx)", "a@b", false},
      {R"(a b)", "a@b", false},
      {R"(a\tb)", "a@b", false},
      {R"(a:b)", "a@b", false},
      {R"(a\"b)", "a@b", false},
      {R"(=abc)", "a@b", false},
      {R"(ab=c)", "a@b", false},
      {R"(===)", "a@b", false},
      {R"()", "a@b", false},
      {R"(t\u00e9)", "a@b", false},
      {R"(t)", R"(a@b\r\nx: y)", false},
      {R"(t)", R"(a@b\u0000)", false},
      {R"(t)", R"(a\u007f@b)", false},
      {R"(t)", R"(a\u0085@b)", false},
  };
  for (const auto& c : cases) {
    std::string session = std::string(R"({"token":")") + c.token + R"(","email":")" + c.email + "\"}";
    std::string exchanged =
        std::string(R"({"token":")") + c.token + R"(","user":{"email":")" + c.email + "\"}}";
    EXPECT_EQ(account::read_session(session).has_value(), c.readable) << session;
    EXPECT_EQ(account::read_exchanged(exchanged).has_value(), c.readable) << exchanged;
  }
  EXPECT_TRUE(account::read_user(R"({"email":"a@b"})"));
  EXPECT_FALSE(account::read_user(R"({"email":"a@b\r\nx: y"})"));
  EXPECT_FALSE(account::read_user(R"({"email":"a\u0085@b"})"));
}

TEST(SessionRecord, WritesCompactTokenThenEmail) {
  // The quote in the token is escaped and é stays raw UTF-8; token comes first and no spaces are
  // written.
  EXPECT_EQ(account::write_session({"t\"1", "é@x"}), "{\"token\":\"t\\\"1\",\"email\":\"é@x\"}");
  // A written session read back gives an equal Session.
  auto back = account::read_session(account::write_session({"abc", "d@e"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (account::Session{"abc", "d@e"}));
}

}  // namespace
