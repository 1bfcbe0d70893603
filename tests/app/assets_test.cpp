/*
 * Tests how embedded assets are served. request_path turns a request URI into a key path, and
 * candidate_keys lists the four table keys tried for that path. content_type picks a MIME type
 * from the name and the leading bytes, and decompress unpacks Brotli entries. The Serve fixture
 * joins these through serve(), with a static map as the asset table and a second map owning the
 * compressed bytes. brotli() is the encoder for the round trips, and bytes() gives content_type a
 * byte view of a string.
 */
#include "app/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace std::string_literals;
namespace assets = tolven_studio_lib::assets;

// The origin serve() answers for; the Serve fixture sets the app scheme to match it.
const std::string kOrigin = "tolvenapp://localhost";

// Compresses at quality 5 into a buffer of the encoder's worst-case size, then shrinks it to the
// size the encoder reports. A failed encode is flagged by the EXPECT, not by the return value.
std::string brotli(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The view points at the string's own bytes, so it is valid only while that string lives; each
// case outlives its call.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Fixture bytes: just enough of each format to carry its signature.
const std::string kGif = "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01"s;
const std::string kJpeg = "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"s;
const std::string kPng = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01"s;
const std::string kWasm = "\x00\x61\x73\x6d\x01\x00\x00\x00\x01\x04\x01\x60\x00\x00"s;
const std::string kSvg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>";
const std::string kUnknown = "glTF\x02\x00\x00\x00\x10\x00\x00\x00\x9a\x7f\x13\x00"s;
const std::string kHtml = "\n<!DOCTYPE html>\n<html><head><title>t</title></head></html>\n";

// The origin is stripped and the URI is cut at the first '?' or '#'. The rest is percent-decoded,
// one leading and one trailing '/' are dropped, and an empty result becomes index.html. For
// example, "//x/" loses one slash at each end and leaves "/x". A URI under another origin gives
// index.html, the same as an empty one.
TEST(RequestPath, FollowsTheSteps) {
  struct Case {
    std::string uri, path;
  } cases[] = {
      {kOrigin + "/", "index.html"},
      {kOrigin, "index.html"},
      {kOrigin + "/index.html?view=1#top", "index.html"},
      {kOrigin + "/index.html/", "index.html"},
      {kOrigin + "/index.html//", "index.html/"},  // only one trailing "/" goes
      {kOrigin + "//x/", "/x"},                    // only one leading "/" goes
      {kOrigin + "/scenes%2Fcafe.jpg", "scenes/cafe.jpg"},
      {kOrigin + "/studio", "studio"},
      {kOrigin + "/a#b?c", "a"},
      {kOrigin + "/a?b#c", "a"},
      {kOrigin + "/%C3%A9t%c3%a9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      {kOrigin + "/%FF.png", "\xEF\xBF\xBD.png"},         // invalid UTF-8 becomes U+FFFD
      {kOrigin + "/a%ZZb%4", "a%ZZb%4"},                  // broken escapes stay as written
      {kOrigin + "/%2e%2e/%2e%2e/etc/passwd", "../../etc/passwd"},  // a key, never a file
      {kOrigin + "/caf\xC3\xA9", "caf\xC3\xA9"},
      {"https://example.com/assets/x.js", "index.html"},  // another origin: empty path
      {"", "index.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(assets::request_path(c.uri, kOrigin), c.path) << c.uri;
}

// The tried keys are the path itself, then with .html, then as a folder index, then the site
// index, each with one leading '/'. A path that already starts with '/', such as "/x", does not
// get a second one.
TEST(CandidateKeys, FourInOrder) {
  using Keys = std::array<std::string, 4>;
  EXPECT_EQ(assets::candidate_keys("studio"),
            (Keys{"/studio", "/studio.html", "/studio/index.html", "/index.html"}));
  EXPECT_EQ(assets::candidate_keys("index.html"),
            (Keys{"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}));
  EXPECT_EQ(assets::candidate_keys("/x"), (Keys{"/x", "/x.html", "/x/index.html", "/index.html"}));
  EXPECT_EQ(assets::candidate_keys("scenes/cafe.jpg")[0], "/scenes/cafe.jpg");
}

// An .svg name decides first. Otherwise recognised leading bytes decide, and only then the
// extension after the last dot, compared case-sensitively. An unknown extension gives text/html,
// so .glb, the extension-less "studio" and "a.b/c" (extension "b/c") all end there, while the
// known .bin gives octet-stream. Empty data falls through to the extension.
TEST(ContentType, SvgExtensionThenSignatureThenExtension) {
  struct Case {
    std::string path, data, type;
  } cases[] = {
      {"motion/templates/reveal.gif", kGif, "image/gif"},
      {"scenes/cafe.jpg", kJpeg, "image/jpeg"},
      {"icon.png", kPng, "image/png"},
      {"assets/ort-wasm-simd-threaded.asyncify-CxOG5pUO.wasm", kWasm, "application/wasm"},
      {"favicon.svg", kSvg, "image/svg+xml"},     // by extension although the bytes are XML
      {"picture.svg", kJpeg, "image/svg+xml"},    // the extension wins over any signature
      {"feed.xml", kSvg, "text/xml"},             // the same bytes elsewhere: XML signature
      {"samples/ripple-20.glb", kUnknown, "text/html"},
      {"oidn/rt_hdr_alb_nrm.tza", "\x41\xD7\x00\x02"s, "text/html"},
      {"data.bin", kUnknown, "application/octet-stream"},
      {"photo.png", kJpeg, "image/jpeg"},         // signature beats extension
      {"missing.png", kHtml, "text/html"},        // the entry document under any name
      {"index.html", kHtml, "text/html"},
      {"studio", "plain words", "text/html"},     // no dot: the whole path is the extension
      {"a.b/c", "plain words", "text/html"},
      {"assets/index-CPzH0UBs.js", "import{a}from\"./x.js\";", "text/javascript"},
      {"m.mjs", "export {}", "text/javascript"},
      {"APP.JS", "export {}", "text/html"},       // extensions compare exactly
      {"assets/index-BtL8G2D-.css", ":root{--tn-lime:#d6f26b}", "text/css"},
      {"BUILD.json", "{\"app\":\"0.2.7\"}", "application/json"},
      {"ld.jsonld", "{}", "application/ld+json"},
      {"oidn/LICENSE.txt", "                                 Apache License", "text/plain"},
      {"table.csv", "a,b", "text/csv"},
      {"favicon.ico", "\x00\x00\x01\x00\x01\x00"s, "image/vnd.microsoft.icon"},
      {"clip.mp4", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00"s, "video/mp4"},
      {"clip.webm", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"set.zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"font.woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"tool", "\x7f" "ELF\x02\x01\x01"s, "application/x-executable"},
      {"run.js", "#!/bin/sh\necho hi\n", "text/x-shellscript"},
      {"empty.js", "", "text/javascript"},
  };
  for (const Case& c : cases) EXPECT_EQ(assets::content_type(c.path, bytes(c.data)), c.type) << c.path;
}

// The bytes vary with (i * 7919) >> 3. The lengths include zero and one byte and sit on either
// side of 4096 and 65536, so output growth across those sizes is exercised.
TEST(Decompress, RoundTripsAcrossStepBoundaries) {
  std::string big;
  for (uint32_t i = 0; i < 300000; ++i) big.push_back(char((i * 7919u) >> 3));
  for (size_t n : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(65537), big.size()}) {
    std::string data = big.substr(0, n);
    auto out = assets::decompress(brotli(data));
    ASSERT_TRUE(out) << n;
    EXPECT_EQ(*out, data) << n;
  }
}

// Every 7th byte is varied. Empty input, half a stream, extra bytes after a complete stream and
// non-Brotli bytes must each give no value.
TEST(Decompress, RefusesBrokenStreams) {
  std::string data(100000, 'x');
  for (int i = 0; i < 100000; i += 7) data[size_t(i)] = char(i);
  std::string good = brotli(data);
  EXPECT_FALSE(assets::decompress(""));
  EXPECT_FALSE(assets::decompress(good.substr(0, good.size() / 2)));  // truncated
  EXPECT_FALSE(assets::decompress(good + "junk"));                    // stray bytes after the end
  EXPECT_FALSE(assets::decompress("\xff\xff\xff\xff\xff\xff"));       // not Brotli
}

// A small table standing in for the embedded page.
std::map<std::string, tolven_studio_lib::Asset, std::less<>>& table() {
  // Function-local statics outlive every test, which is why the fixture clears both maps in SetUp.
  static std::map<std::string, tolven_studio_lib::Asset, std::less<>> t;
  return t;
}
std::map<std::string, std::string>& storage() {
  static std::map<std::string, std::string> s;
  return s;
}
// std::less<> on the table lets find take a string_view without building a string.
const tolven_studio_lib::Asset* find_in_table(std::string_view key) {
  auto it = table().find(key);
  return it == table().end() ? nullptr : &it->second;
}
// The bytes are stored first, then the Asset is built from the key held in the table's node and
// the string held in storage(). Both live in map nodes, which do not move when other keys are
// inserted.
void put(const std::string& key, const std::string& compressed) {
  const std::string& stored = storage()[key] = compressed;
  auto it = table().insert_or_assign(key, tolven_studio_lib::Asset{}).first;
  it->second = tolven_studio_lib::Asset{it->first, stored};
}

class Serve : public testing::Test {
 protected:
  // Clears entries left by an earlier test.
  void SetUp() override {
    table().clear();
    storage().clear();
    ctx.shell.app_scheme = "tolvenapp";
    ctx.find_asset = &find_in_table;
  }
  // kOrigin is prefixed here, so each request string is only path and query.
  shell::SchemeResponse get(const std::string& path_and_query) { return assets::serve(ctx, kOrigin + path_and_query); }
  // Exactly these two headers, in this order, and the Content-Type header must agree with
  // content_type.
  void expect_headers(const shell::SchemeResponse& a, const std::string& type) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(a.content_type, type);
    EXPECT_EQ(a.headers, (Headers{{"Content-Type", type}, {"Access-Control-Allow-Origin", kOrigin}}));
  }
  tolven_studio_lib::AppContext ctx;
};

// Candidate order decides each result: /docs finds /docs/index.html, /about finds /about.html, and
// /studio or /missing.png fall back to /index.html as text/html. An entry that fails to decompress
// is skipped like an absent one, so /broken.js also ends at the index.
TEST_F(Serve, ResolvesRequestsToEntries) {
  put("/index.html", brotli(kHtml));
  put("/scenes/cafe.jpg", brotli(kJpeg));
  put("/docs/index.html", brotli("<p>docs</p>"));
  put("/about.html", brotli("<p>about</p>"));
  put("/broken.js", "not brotli at all");
  struct Case {
    std::string request, body, type;
  } cases[] = {
      {"/", kHtml, "text/html"},
      {"", kHtml, "text/html"},
      {"/index.html?view=1#top", kHtml, "text/html"},
      {"/index.html/", kHtml, "text/html"},
      {"/studio", kHtml, "text/html"},
      {"/missing.png", kHtml, "text/html"},
      {"/scenes/cafe.jpg", kJpeg, "image/jpeg"},
      {"/scenes%2Fcafe.jpg", kJpeg, "image/jpeg"},
      {"/docs", "<p>docs</p>", "text/html"},
      {"/docs/", "<p>docs</p>", "text/html"},
      {"/about", "<p>about</p>", "text/html"},
      {"/broken.js", kHtml, "text/html"},  // an entry that does not decompress counts as absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    shell::SchemeResponse a = get(c.request);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body);
    expect_headers(a, c.type);
  }
}

// HTML alone is passed through as UTF-8 text, so the stray byte 0xE9 becomes the three bytes of
// U+FFFD; other files keep it.
TEST_F(Serve, HtmlPassesAsUtf8Text) {
  put("/index.html", brotli("<html>caf\xE9</html>"));
  put("/raw.bin", brotli("caf\xE9"));
  EXPECT_EQ(get("/").body, "<html>caf\xEF\xBF\xBD</html>");
  EXPECT_EQ(get("/raw.bin").body, "caf\xE9");  // other files go byte for byte
}

// There is no /index.html, so every fallback fails, and the 500 body names the decoded path
// without its query. A null find_asset also gives 500.
TEST_F(Serve, AnswersFiveHundredWithoutAnEntryDocument) {
  put("/broken.html", "not brotli");
  for (auto [request, path] : {std::pair{"/missing.png", "missing.png"}, {"/", "index.html"},
                               {"/scenes%2Fcafe.jpg?x=1", "scenes/cafe.jpg"}}) {
    shell::SchemeResponse a = get(request);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "asset not found: "s + path);
    expect_headers(a, "text/plain");
  }
  ctx.find_asset = nullptr;
  EXPECT_EQ(get("/").status, 500);
}

}  // namespace
