#include "shell/http.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/command.h"
#include "shell/sealed.h"
#include "support/standin.h"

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

namespace {

// What a memory file given as the body's sink holds, and how much memory it has taken.
struct FileState {
  uint64_t size = 0;
  uint64_t reserved = 0;
  shell::Bytes bytes;
};

FileState state_of(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  FileState s{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512, {}};
  s.bytes.resize(s.size);
  EXPECT_EQ(pread(fd, s.bytes.data(), s.bytes.size(), 0), static_cast<ssize_t>(s.size));
  return s;
}

bool is_pattern(const shell::Bytes& b) {
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i] != i % 251) return false;
  return true;
}

// An answer given a memory file lands there as it arrives, within the bound; a stated length is
// taken at once, before the body comes.
TEST(Http, WritesTheBodyIntoAMemoryFile) {
  std::string why;
  auto* svc = testing_support::StandIn::get(&why);
  ASSERT_NE(svc, nullptr) << why;
  struct Case {
    const char* what;
    nlohmann::json rule;
    uint64_t size;      // of the file afterwards
    uint64_t reserved;  // at least, in bytes
    bool too_large;
    bool failed;
  } cases[] = {
      {"stated", {{"bodyBytes", 300000}}, 300000, 300000, false, false},
      {"chunked", {{"bodyBytes", 300000}, {"chunked", true}}, 300000, 0, false, false},
      {"empty", {{"bodyBytes", 0}}, 0, 0, false, false},
      {"at the bound", {{"bodyBytes", 400000}}, 400000, 400000, false, false},
      {"stated over the bound", {{"bodyBytes", 400001}}, 0, 0, true, false},
      {"chunked over the bound", {{"bodyBytes", 400001}, {"chunked", true}}, 0, 0, true, false},
      {"cut off", {{"bodyBytes", 300000}, {"cutAfterBytes", 1000}}, 1000, 300000, false, true},
  };
  for (const auto& c : cases) {
    svc->reset();
    nlohmann::json rule = c.rule;
    rule["route"] = "GET /api/platform/sink";
    svc->rule(rule);
    auto file = shell::sealed::open_file();
    ASSERT_TRUE(file) << file.error();
    auto req = svc->request("GET", svc->site() + "/api/platform/sink");
    req.max_body = 400000;
    req.body_fd = file.value().fd();
    req.reserve_body_fd = true;
    auto out = shell::http::perform_detailed(req);
    EXPECT_EQ(out.response.too_large, c.too_large) << c.what;
    EXPECT_EQ(out.error.has_value(), c.failed) << c.what << ": " << out.error.value_or("");
    EXPECT_TRUE(out.response.body.empty()) << c.what;
    FileState s = state_of(file.value().fd());
    if (c.too_large) {
      EXPECT_LE(s.size, 400000u) << c.what;
      continue;
    }
    EXPECT_EQ(s.size, c.size) << c.what;
    EXPECT_EQ(out.response.body_size, c.size) << c.what;
    EXPECT_GE(s.reserved, c.reserved) << c.what;
    EXPECT_TRUE(is_pattern(s.bytes)) << c.what;
    if (!c.failed) {
      ASSERT_TRUE(file.value().seal()) << c.what;
      EXPECT_EQ(file.value().size(), c.size) << c.what;
      EXPECT_TRUE(shell::sealed::check(file.value().fd(), c.size, shell::sealed::kMapSeals)) << c.what;
    }
  }
}

}  // namespace
