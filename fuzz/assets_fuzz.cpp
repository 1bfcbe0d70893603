// The app origin: any request address is answered from the embedded table or with the
// not-found answer; only the four candidate keys of its path are looked up, and a found answer
// is that entry's content. The input after a first odd byte is put behind the app origin.
// The lossy UTF-8 reading of paths is checked on the input too.
#include <brotli/encode.h>

#include <map>
#include <string>
#include <vector>

#include "fuzz.h"
#include "text/codec.h"
#include "app/assets.h"
#include "url/percent.h"

using fuzz::check;
namespace assets = tolven_studio_lib::assets;

namespace {

// Keeps the plain content for comparison, its Brotli form, and the Asset that serve sees.
struct Entry {
  std::string content, compressed;
  tolven_studio_lib::Asset asset;
};

// Compresses at quality 5 into a buffer of the library's worst-case size, then trims it to the
// written length. A failure aborts the run.
std::string brotli(const std::string& s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()), '\0');
  size_t n = out.size();
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                             reinterpret_cast<const uint8_t*>(s.data()), &n, reinterpret_cast<uint8_t*>(out.data())))
    std::abort();
  out.resize(n);
  return out;
}

// The seven entries include an HTML page with a byte that is not UTF-8, a key with a space and a
// multi-byte character, and binary content holding NUL bytes. std::less<> lets find take a
// string_view directly.
std::map<std::string, Entry, std::less<>>& table() {
  static std::map<std::string, Entry, std::less<>> t = [] {
    std::map<std::string, Entry, std::less<>> m;
    const std::pair<const char*, std::string> files[] = {
        {"/index.html", "<!doctype html><p>studio"},
        {"/about.html", "<html>about \xff"},
        {"/docs/index.html", "<p>docs"},
        {"/assets/app.js", "console.log(1)"},
        {"/assets/logo.svg", "<svg/>"},
        {"/a b/\xC3\xBC.json", "{}"},
        {"/bin.dat", std::string("\x89PNG\r\n\x1A\n\0\0", 10)},
    };
    for (const auto& [key, content] : files) {
      Entry& e = m[key];
      e.content = content;
      e.compressed = brotli(content);
    }
    // A second pass builds each Asset from the map's own key string and compressed bytes.
    for (auto& [key, e] : m) e.asset = tolven_studio_lib::Asset{key, e.compressed};
    return m;
  }();
  return t;
}

// Records every key asked for during one serve call. check_serve clears it first, then compares
// it, in order, with candidate_keys.
std::vector<std::string> looked_up;

// Installed as ctx.find_asset, so every lookup that serve makes passes through here.
const tolven_studio_lib::Asset* find(std::string_view key) {
  looked_up.emplace_back(key);
  auto it = table().find(key);
  return it == table().end() ? nullptr : &it->second.asset;
}

void check_serve(const tolven_studio_lib::AppContext& ctx, std::string_view uri) {
  looked_up.clear();
  auto answer = assets::serve(ctx, uri);
  std::string path = assets::request_path(uri, ctx.shell.app_origin());
  check(text::valid_utf8(path), "the path is text");
  auto keys = assets::candidate_keys(path);
  // serve stops at the first key it finds, so there are between one and all candidate lookups.
  check(!looked_up.empty() && looked_up.size() <= keys.size(), "one to four look-ups");
  for (size_t i = 0; i < looked_up.size(); ++i) check(looked_up[i] == keys[i], "only the candidate keys, in order");
  check(answer.headers.size() == 2 && answer.headers[0].first == "Content-Type" &&
            answer.headers[1] == std::make_pair(std::string("Access-Control-Allow-Origin"), ctx.shell.app_origin()),
        "exactly the two headers");
  if (answer.status == 200) {
    // The last key looked up is the one that was found. HTML bodies are compared after the lossy
    // UTF-8 reading, and other content byte for byte. For example, "/about.html" ends in byte
    // 0xFF, so its body differs from the stored content.
    const Entry& e = table().find(looked_up.back())->second;
    bool html = looked_up.back().ends_with(".html");
    check(answer.body == (html ? text::utf8_lossy(e.content) : e.content), "the body is the entry's content");
  } else {
    check(answer.status == 500 && answer.body == "asset not found: " + path, "the not-found answer");
    // A miss must have exhausted the candidates and not stopped early.
    check(looked_up.size() == keys.size(), "every candidate was tried");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once, with only the app scheme and the lookup function set.
  static const tolven_studio_lib::AppContext ctx = [] {
    tolven_studio_lib::AppContext c;
    c.shell.app_scheme = "tolvenapp";
    c.find_asset = &find;
    return c;
  }();
  std::string_view in = fuzz::text(data, size);
  // With an odd first byte, the rest is put behind the app origin so that paths can reach the
  // table. For example, "\x01/index.html" becomes the origin plus "/index.html". An even or empty
  // input is taken as the whole address.
  if (!in.empty() && (in.front() & 1))
    check_serve(ctx, ctx.shell.app_origin() + std::string(in.substr(1)));
  else
    check_serve(ctx, in);

  // Any bytes must come out as valid UTF-8, and input that is already valid must come out
  // unchanged.
  std::string lossy = text::utf8_lossy(in);
  check(text::valid_utf8(lossy), "lossy text is valid UTF-8");
  if (text::valid_utf8(in)) check(lossy == in, "valid text stays as it is");
  return 0;
}
