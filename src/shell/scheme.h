#pragma once
// One answer to a request of one of our custom schemes, as plain values. The shell hands it to
// the web view on the main thread; the same value serves the app origin and the command scheme.
#include <string>
#include <utility>
#include <vector>

namespace shell {

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  // Sent verbatim, in order. The page reads a content type only when it is also named here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // bytes
};

}  // namespace shell
