#include "shell/http.h"

#include <gtest/gtest.h>

namespace {

// A header text with a line break would write a header of its own; nothing is sent.
TEST(Http, RefusesHeadersThatWouldBreakTheHead) {
  struct {
    std::pair<std::string, std::string> header;
    std::string user_agent;
  } cases[] = {
      {{"Authorization", "Bearer t\r\nx-injected: yes"}, ""},
      {{"Authorization", "Bearer t\nx"}, ""},
      {{"Authorization", std::string("Bearer t\0x", 10)}, ""},
      {{"X-A\r\nB", "v"}, ""},
      {{"Accept", "*/*"}, "agent\r\nx: y"},
  };
  for (const auto& c : cases) {
    shell::http::Request req;
    req.url = "https://127.0.0.1:1/";  // never reached
    req.headers.push_back(c.header);
    req.user_agent = c.user_agent;
    auto res = shell::http::perform(req);
    ASSERT_FALSE(res) << c.header.second;
    EXPECT_EQ(res.error(), "a request header holds a line break or a NUL byte");
  }
}

}  // namespace
