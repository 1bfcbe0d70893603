/*
 * Checks the context that build_context assembles: identity and version, updater settings, the
 * permission manifest and allow list, the window icon, the certificate roots, the injected scripts
 * and the embedded page. ctx() builds the context once and shares it across tests. Most
 * expectations compare it with a file read from the source or build tree through slurp(), so those
 * files and the context must change together.
 */
#include "app/context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/assets.h"
#include "shell/semver.h"

namespace {

namespace fs = std::filesystem;

const tolven_studio_lib::AppContext& ctx() {
  // Built on first use and kept for the rest of the run; the tests only read it.
  static std::shared_ptr<const tolven_studio_lib::AppContext> c = tolven_studio_lib::build_context();
  return *c;
}

// Reads the whole file as binary; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The version has one source: the configuration.
std::string configured_version() {
  // Throws if the text is not JSON or has no version key, which fails the calling test.
  auto conf = nlohmann::json::parse(slurp(fs::path(TOLVEN_SOURCE_DIR) / "config/tolven.conf.json"));
  return conf.at("version").get<std::string>();
}

// The version is checked three ways: as raw text, as a parsed semver, and as the parsed value
// printed back, so a text that does not round-trip fails. The app scheme must differ from both the
// deep-link scheme and the IPC scheme.
TEST(Context, Identity) {
  const std::string version = configured_version();
  EXPECT_EQ(ctx().shell.product_name, "TOLVEN Studio");
  EXPECT_EQ(ctx().shell.version_text, version);
  EXPECT_EQ(shell::compare(ctx().shell.version, *shell::parse_semver(version)), 0);
  EXPECT_EQ(ctx().shell.version.to_string(), version);
  EXPECT_EQ(ctx().shell.identifier, "com.corvane.tolven-studio");
  EXPECT_EQ(ctx().shell.package_name, "tolven-studio");
  EXPECT_EQ(ctx().shell.authors, "Corvane");
  EXPECT_EQ(ctx().shell.description, "TOLVEN Studio, the desktop app");
  EXPECT_EQ(ctx().shell.deep_link_scheme, "tolven");
  EXPECT_EQ(ctx().platform_word, "linux");
  EXPECT_EQ(ctx().shell.app_origin(), ctx().shell.app_scheme + "://localhost");
  EXPECT_NE(ctx().shell.app_scheme, "tolven");
  EXPECT_NE(ctx().shell.ipc_scheme, ctx().shell.app_scheme);
}

// Exactly one HTTPS endpoint, whose path ends with the update manifest's name, and signed versions
// are required.
TEST(Context, Updater) {
  ASSERT_EQ(ctx().update_endpoints.size(), 1u);
  const std::string& e = ctx().update_endpoints[0];
  EXPECT_EQ(e.rfind("https://", 0), 0u);
  EXPECT_TRUE(e.ends_with("/downloads/tolven/update.json")) << e;
  EXPECT_TRUE(ctx().require_signed_version);
  // The whole minisign key file: "untrusted comment: ..." line and key line.
  EXPECT_EQ(ctx().update_pubkey.size(), 152u);
  EXPECT_EQ(ctx().update_pubkey.rfind("dW50cnVzdGVkIGNvbW1lbnQ6", 0), 0u);
}

// Sixteen distinct identifiers means one allow and one deny for each of the eight commands, with
// underscores turned into hyphens. Each side lists only its own command and leaves the other side
// empty.
TEST(Context, PermissionManifest) {
  const char* commands[] = {"account_sign_in", "account_sign_out", "account_status", "bench_report",
                            "corvane_get",     "corvane_send",     "open_external",  "save_file"};
  ASSERT_EQ(ctx().shell.permissions.size(), 16u);
  std::set<std::string> ids;
  for (const shell::Permission& p : ctx().shell.permissions) ids.insert(p.identifier);
  EXPECT_EQ(ids.size(), 16u);
  for (const char* c : commands) {
    std::string id = c;
    std::replace(id.begin(), id.end(), '_', '-');
    for (const shell::Permission& p : ctx().shell.permissions) {
      if (p.identifier == "allow-" + id) {
        EXPECT_EQ(p.allow, std::vector<std::string>{c});
        EXPECT_TRUE(p.deny.empty());
      }
      if (p.identifier == "deny-" + id) {
        EXPECT_EQ(p.deny, std::vector<std::string>{c});
        EXPECT_TRUE(p.allow.empty());
      }
    }
    EXPECT_TRUE(ids.count("allow-" + id) && ids.count("deny-" + id)) << c;
  }
}

// The eight commands plus two window-plugin commands, each granted only to the window named main
// and only to local pages.
TEST(Context, AllowListHasTenEntriesForMainOnly) {
  std::set<std::string> want = {"account_sign_in", "account_sign_out", "account_status", "bench_report",
                                "corvane_get",     "corvane_send",     "open_external",  "save_file",
                                "plugin:window|start_dragging", "plugin:window|toggle_maximize"};
  ASSERT_EQ(ctx().shell.acl.size(), 10u);
  std::set<std::string> got;
  for (const shell::AclEntry& e : ctx().shell.acl) {
    got.insert(e.command);
    EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << e.command;
    EXPECT_TRUE(e.local_only) << e.command;
  }
  EXPECT_EQ(got, want);
}

// 32 by 32 RGBA is 4096 bytes, or 128 per row. Rows are compared one at a time because the
// pixbuf's rowstride may exceed 128.
TEST(Context, WindowIconIsTheFirstBundlePng) {
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(TOLVEN_SOURCE_DIR "/icons/32x32.png", &err);
  ASSERT_TRUE(pb) << (err ? err->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(pb), 32);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(pb), 4);
  const guint8* px = gdk_pixbuf_read_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  static_assert(sizeof(ctx().shell.icon_rgba) == 4096);
  for (int y = 0; y < 32; ++y)
    EXPECT_EQ(0, std::memcmp(ctx().shell.icon_rgba.data() + y * 128, px + y * stride, 128)) << "row " << y;
  g_object_unref(pb);
}

TEST(Context, RootsAndScripts) {
  // The built-in roots are the published list, in name order, and nothing the machine added.
  std::vector<fs::path> crts;
  // Only .crt files count. Directory order is unspecified, so the names are sorted, and a newline
  // is added after any file that lacks one.
  for (const auto& e : fs::directory_iterator("/usr/share/ca-certificates/mozilla"))
    if (e.path().extension() == ".crt") crts.push_back(e.path());
  std::sort(crts.begin(), crts.end());
  std::string published;
  for (const fs::path& crt : crts) {
    published += slurp(crt.string());
    if (published.back() != '\n') published += '\n';
  }
  ASSERT_FALSE(crts.empty());
  EXPECT_EQ(ctx().builtin_roots_pem, published);
  // A run or test build adds the stand-in's CA on top.
  EXPECT_EQ(ctx().extra_roots_pem, slurp(TOLVEN_BINARY_DIR "/pki/ca.pem"));
  EXPECT_EQ(ctx().bridge_script, slurp(TOLVEN_SOURCE_DIR "/src/app/bridge.js"));
  EXPECT_EQ(ctx().shell.ipc_script, slurp(TOLVEN_SOURCE_DIR "/src/shell/ipc.js"));
}

// The page folder this build embedded (a build setting, kept in the CMake cache).
fs::path page_dir() {
  // Falls back to dist/app under the source tree when the cache has no such entry.
  std::istringstream cache(slurp(TOLVEN_BINARY_DIR "/CMakeCache.txt"));
  const std::string prefix = "TOLVEN_PAGE_DIR:PATH=";
  for (std::string line; std::getline(cache, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return TOLVEN_SOURCE_DIR "/dist/app";
}

// Every file of the built page comes back byte for byte under the app origin, and nothing else
// is in the table.
TEST(EmbeddedPage, ServesEveryFileOfThePage) {
  // Skipped when no page has been built.
  const fs::path dir = page_dir();
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no built page";
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string rel = e.path().lexically_relative(dir).generic_string();
    ASSERT_TRUE(ctx().find_asset("/" + rel)) << rel;
    auto a = tolven_studio_lib::assets::serve(ctx(), ctx().shell.app_origin() + "/" + rel);
    EXPECT_EQ(a.status, 200) << rel;
    // Compared with == inside EXPECT_TRUE, so a mismatch reports the path rather than the bodies.
    EXPECT_TRUE(a.body == slurp(e.path())) << rel;
  }
  // Every file was found and the counts are equal, so the table holds nothing beyond the page.
  EXPECT_EQ(tolven_studio_lib::embedded_assets().size(), files);
  EXPECT_FALSE(ctx().find_asset("/no-such-file"));
  EXPECT_FALSE(ctx().find_asset("index.html"));  // keys begin with "/"
  auto index = tolven_studio_lib::assets::serve(ctx(), ctx().shell.app_origin() + "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html");
}

}  // namespace
