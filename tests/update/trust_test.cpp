// The updater trusts the system store plus the build's extra roots: a run or test build (whose
// extra roots are the stand-in's CA) checks and downloads from the stand-in; without them it
// cannot.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "shell/semver.h"
#include "support/standin.h"
#include "update/updater.h"

namespace update = tolven_studio_lib::update;
using testing_support::StandIn;

namespace {

// Reads the key file as raw bytes and base64-encodes all of it; the encoded length from libsodium
// counts a terminating NUL, which is trimmed below.
std::string base64_of_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The system's own trust store only: no SSL_CERT_FILE naming the stand-in's CA.
class SystemStoreOnly : public testing::Test {
 protected:
  void SetUp() override {
    // The old value is saved so TearDown can restore it for tests that run later.
    if (const char* f = std::getenv("SSL_CERT_FILE")) saved_ = f;
    unsetenv("SSL_CERT_FILE");
    std::string why;
    svc_ = StandIn::get(&why);
    // An ASSERT in SetUp stops the test when no service is available, printing why.
    ASSERT_NE(svc_, nullptr) << why;
    svc_->reset();
  }
  void TearDown() override {
    // Restores only a value that existed; if none did, the variable stays unset.
    if (saved_) setenv("SSL_CERT_FILE", saved_->c_str(), 1);
  }
  // Runs as version 0.2.7 so a 0.2.8 release counts as newer; only extra_roots_pem differs between
  // the two tests.
  tolven_studio_lib::AppContext context(const std::string& extra_roots) const {
    tolven_studio_lib::AppContext ctx;
    ctx.shell.version_text = "0.2.7";
    ctx.shell.version = *shell::parse_semver("0.2.7");
    ctx.update_endpoints = {svc_->site() + "/downloads/tolven/update.json"};
    ctx.update_pubkey = base64_of_file(std::string(TOLVEN_BINARY_DIR) + "/test-pki/update.pub");
    ctx.extra_roots_pem = extra_roots;
    return ctx;
  }
  StandIn* svc_ = nullptr;
  std::optional<std::string> saved_;
};

TEST_F(SystemStoreOnly, TheBuildsExtraRootsLetTheUpdaterReachTheStandIn) {
  svc_->control("POST", "/__control/release", nlohmann::json::object());
  auto cfg = update::make_updater(context(svc_->ca_pem()));
  ASSERT_TRUE(cfg);
  auto found = update::check(cfg.value());
  ASSERT_TRUE(found) << found.error();
  // check succeeds with an optional that is empty when no update is offered, so both layers are
  // asserted.
  ASSERT_TRUE(found.value().has_value());
  EXPECT_EQ(found.value()->version, "0.2.8");
  auto archive = update::download(*found.value());
  ASSERT_TRUE(archive) << archive.error();
  // Seeking to the end returns the file size, so a positive value means bytes were downloaded.
  EXPECT_GT(lseek(archive.value().fd(), 0, SEEK_END), 0);
}

TEST_F(SystemStoreOnly, WithoutExtraRootsTheStandInIsNotTrusted) {
  auto cfg = update::make_updater(context(""));
  ASSERT_TRUE(cfg);
  auto found = update::check(cfg.value());
  ASSERT_FALSE(found);
  // The service logged no request for the manifest path, so the check failed before any request
  // reached it.
  EXPECT_TRUE(svc_->log("/downloads/tolven/update.json").empty());
}

}  // namespace
