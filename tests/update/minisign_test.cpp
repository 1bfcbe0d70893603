/*
 * Tests how update archives signed with minisign are verified. verify_update checks bytes in
 * memory and verify_update_file reads an open descriptor; each takes a base64 public key, a base64
 * signature file, the announced version and a final flag. check_signed_version applies the version
 * rule to a trusted comment on its own. Keys and signatures come from the fixtures' Key, or from
 * the minisign tool when it is installed. Refusals are checked by exact text, by prefix or by a
 * fragment of it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/context.h"
#include "update/fixtures.h"
#include "update/minisign.h"
#include "support/case_name.h"

namespace {

using namespace tolven_studio_lib::update;
using namespace update_fixtures;

// The non-text bytes make sure the archive is handled as raw bytes, not as text.
const Bytes kArchive = bytes("the archive bytes \x01\x02 as downloaded");

// Expected when the flag demands a signed version and the trusted comment has no version field.
const std::string kNoVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// Builds the exact mismatch message, quoting both versions unchanged.
std::string mismatch(const std::string& signed_v, const std::string& announced) {
  return "The update was signed for version " + signed_v + " but the update endpoint announced version " + announced +
         ". The endpoint response may have been tampered with to force installing a different release.";
}

TEST(Minisign, BothAlgorithmsVerify) {
  Key k = Key::make();
  // Both minisign signing forms, prehashed and legacy, must verify with the same key.
  for (bool prehashed : {true, false}) {
    // Trusted comment fields are tab-separated; the version field matches the announced "0.2.8".
    auto sig = k.sign(kArchive, "timestamp:1700000000\tfile:a.tar.gz\tversion:0.2.8", prehashed);
    auto r = verify_update(kArchive, k.pubkey(), sig, "0.2.8", true);
    EXPECT_TRUE(r.ok()) << (prehashed ? "prehashed: " : "legacy: ") << r.error();
  }
}

// From a file, as the updater verifies a download: both algorithms over a file larger than one
// read (and empty), and one changed byte anywhere is a mismatch.
TEST(Minisign, BothAlgorithmsVerifyAFile) {
  Key k = Key::make();
  // (3 << 20) + 17 = 3,145,745 random bytes, so the file cannot be checked in a single read.
  Bytes big((3 << 20) + 17);
  randombytes_buf(big.data(), big.size());
  for (const Bytes& data : {big, Bytes{}}) {
    for (bool prehashed : {true, false}) {
      const char* form = prehashed ? "prehashed" : "legacy";
      auto sig = k.sign(data, "version:0.2.8", prehashed);
      ArchiveFd file(data);
      EXPECT_EQ(lseek(file.fd(), 0, SEEK_END), off_t(data.size()));  // read from the start wherever it stands
      auto r = verify_update_file(file.fd(), k.pubkey(), sig, "0.2.8", true);
      EXPECT_TRUE(r.ok()) << form << ": " << r.error();
      // An empty file has no byte to change, so only its acceptance is checked.
      if (data.empty()) continue;
      Bytes altered = data;
      // Flipping the low bit of the last byte alters data only the final read reaches.
      altered[altered.size() - 1] ^= 1;
      ArchiveFd other(altered);
      auto bad = verify_update_file(other.fd(), k.pubkey(), sig, "0.2.8", true);
      ASSERT_FALSE(bad.ok()) << form;
      EXPECT_EQ(bad.error(), "the update's signature does not match its contents") << form;
    }
  }
}

// The key the program checks updates with: the whole key file, read as a key (another key's
// signature fails on the key id, not on the key itself).
TEST(Minisign, ConfiguredKeyIs152Characters) {
  const std::string configured = tolven_studio_lib::build_context()->update_pubkey;
  // 152 characters is also the length of the minisign tool's base64-encoded .pub file.
  EXPECT_EQ(configured.size(), 152u);
  auto r = verify_update(kArchive, configured, Key::make().sign(kArchive, "timestamp:1\tversion:0.2.8"), "0.2.8", true);
  ASSERT_FALSE(r.ok());
  // A freshly made key has another key id, so the refusal names the key; that shows the configured
  // string was read as a key.
  EXPECT_NE(r.error().find(", not with the update key "), std::string::npos) << r.error();
}

TEST(Minisign, RefusesWhatWasNotSignedByTheKey) {
  Key k = Key::make(), other = Key::make();
  const std::string tc = "timestamp:1\tversion:0.2.8";
  auto good = k.sign(kArchive, tc);

  // Another key under the same key id: the key id matches, the signature does not.
  Key impostor = Key::make();
  // Copying the key id lets the id check pass, so only the signature itself can fail.
  impostor.id = k.id;

  Bytes altered = kArchive;
  altered.back() ^= 1;

  // The trusted comment edited after signing.
  std::string file = [&] {
    std::vector<uint8_t> out(good.size());
    size_t len = 0;
    sodium_base642bin(out.data(), out.size(), good.data(), good.size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    return std::string(out.begin(), out.begin() + len);
  }();
  std::string edited = file;
  // 13 is the length of "version:0.2.8"; the edit changes signed text without re-signing it.
  edited.replace(edited.find("version:0.2.8"), 13, "version:0.2.9");

  struct Case {
    const char* name;
    Bytes data;
    std::string sig;
    std::string expected_prefix;
  } cases[] = {
      {"other key id", kArchive, other.sign(kArchive, tc), "the update was signed with the key "},
      {"same id other key", kArchive, impostor.sign(kArchive, tc), "the update's signature does not match"},
      {"altered archive", altered, good, "the update's signature does not match"},
      {"edited trusted comment", kArchive, b64(edited), "the update signature's trusted comment has been altered"},
      {"signature not base64", kArchive, "***", "the update signature is not valid base64"},
      {"signature not a file", kArchive, b64("hello"), "the update signature is not a minisign signature file"},
  };
  // Only prefixes are compared, since some messages go on to name keys.
  for (const auto& c : cases) {
    auto r = verify_update(c.data, k.pubkey(), c.sig, "0.2.8", true);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().rfind(c.expected_prefix, 0), 0u) << c.name << ": " << r.error();
  }
  // A public key that is not base64 gets a message of its own.
  auto bad_key = verify_update(kArchive, "not base64!", good, "0.2.8", true);
  EXPECT_EQ(bad_key.error(), "the update public key is not valid base64");
}

TEST(Minisign, UnsupportedAlgorithmIsRefused) {
  Key k = Key::make();
  auto sig = k.sign(kArchive, "version:0.2.8");
  std::vector<uint8_t> out(sig.size());
  size_t len = 0;
  sodium_base642bin(out.data(), out.size(), sig.data(), sig.size(), nullptr, &len, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  std::string file(out.begin(), out.begin() + len);
  // The second line carries the algorithm in its first two bytes.
  size_t line = file.find('\n') + 1, end = file.find('\n', line);
  std::string raw_b64 = file.substr(line, end - line);
  std::vector<uint8_t> raw(raw_b64.size());
  sodium_base642bin(raw.data(), raw.size(), raw_b64.data(), raw_b64.size(), nullptr, &len, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  raw.resize(len);
  // Pins the byte before replacing it with 'x', which matches neither algorithm.
  ASSERT_EQ(raw[1], 'D');
  raw[1] = 'x';
  // Only the altered line is re-encoded; the rest of the file and its outer base64 stay as they
  // were.
  file.replace(line, end - line, b64(raw.data(), raw.size()));
  auto r = verify_update(kArchive, k.pubkey(), b64(file), "0.2.8", true);
  EXPECT_EQ(r.error(), "the update signature uses an unsupported algorithm");
}

struct VersionCase {
  const char* trusted_comment;
  const char* announced;
  bool require;
  // Expected message, compared whole.
  std::string error;  // empty: accepted
};

class SignedVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(SignedVersion, Rule) {
  const auto& c = GetParam();
  // Only the trusted comment is checked here; the signature itself plays no part.
  auto r = check_signed_version(c.trusted_comment, c.announced, c.require);
  if (c.error.empty())
    EXPECT_TRUE(r.ok()) << r.error();
  else
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
}

// Leading v's are stripped on both sides for SemVer text; a repeated version field uses the first
// one; build metadata must match exactly; a mismatch is refused even with the flag off, which only
// excuses a missing field; non-SemVer text such as "nightly" compares as given, so "vnightly"
// fails; a blank is not a field separator, so "timestamp:1 version:0.2.8" has no version.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignedVersion,
    testing::Values(VersionCase{"timestamp:1\tfile:a\tversion:0.2.8", "0.2.8", true, ""},
                    VersionCase{"version:vv0.2.8", "0.2.8", true, ""},
                    VersionCase{"version:0.2.8", "v0.2.8", true, ""},
                    VersionCase{"version:0.2.8\tversion:0.2.9", "0.2.8", true, ""},
                    VersionCase{"version:0.2.8+b1", "0.2.8+b2", true, mismatch("0.2.8+b1", "0.2.8+b2")},
                    VersionCase{"version:0.2.8+b1", "0.2.8", true, mismatch("0.2.8+b1", "0.2.8")},
                    VersionCase{"version:0.2.9", "0.2.8", true, mismatch("0.2.9", "0.2.8")},
                    VersionCase{"version:0.2.9", "0.2.8", false, mismatch("0.2.9", "0.2.8")},
                    VersionCase{"version:nightly", "nightly", true, ""},
                    VersionCase{"version:vnightly", "nightly", true, mismatch("vnightly", "nightly")},
                    VersionCase{"timestamp:1\tfile:a", "0.2.8", true, kNoVersion},
                    VersionCase{"timestamp:1 version:0.2.8", "0.2.8", true, kNoVersion},
                    VersionCase{"timestamp:1\tfile:a", "0.2.8", false, ""}),
    [](const auto& info) { return testing_support::case_name(info.index, info.param.trusted_comment); });

// Keys and signatures made by the minisign tool itself.
TEST(Minisign, AcceptsSignaturesOfTheMinisignTool) {
  // The tool is optional; without it the test is skipped rather than failed.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  TempDir dir;
  auto p = [&](const char* n) { return (dir.path() / n).string(); };
  write_text(p("update.tar.gz"), std::string(kArchive.begin(), kArchive.end()));
  // -W makes a key with no password, so signing later needs no input; paths are single-quoted for
  // the shell.
  std::string gen = "minisign -G -W -p '" + p("k.pub") + "' -s '" + p("k.key") + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  // Signs the archive with the given trusted comment and returns the .minisig file base64-encoded,
  // the form verify_update takes.
  auto sign = [&](const std::string& extra, const std::string& tc) {
    std::string cmd = "minisign -S " + extra + " -s '" + p("k.key") + "' -m '" + p("update.tar.gz") + "' -t '" +
                      tc + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return b64(read_text(p("update.tar.gz.minisig")));
  };
  std::string pub = b64(read_text(p("k.pub")));
  EXPECT_EQ(pub.size(), 152u);

  auto prehashed = sign("", "version:0.2.8");
  EXPECT_TRUE(verify_update(kArchive, pub, prehashed, "0.2.8", true).ok());
  // -l makes the legacy signature, and a "v" in the signed version still matches "0.2.8".
  auto legacy = sign("-l", "version:v0.2.8");
  EXPECT_TRUE(verify_update(kArchive, pub, legacy, "0.2.8", true).ok());

  // A good signature is still refused when the announced version differs from the signed one.
  EXPECT_EQ(verify_update(kArchive, pub, prehashed, "0.2.9", true).error(), mismatch("0.2.8", "0.2.9"));
  auto plain = sign("", "timestamp:1");
  EXPECT_EQ(verify_update(kArchive, pub, plain, "0.2.8", true).error(), kNoVersion);

  // Blanks that end a trusted comment are signed with it, and minisign -V verifies them as such.
  auto blank_ended = sign("", "timestamp:1\tversion:0.2.8\tfile:update.tar.gz ");
  auto r = verify_update(kArchive, pub, blank_ended, "0.2.8", true);
  EXPECT_TRUE(r.ok()) << r.error();
  auto tab_ended = sign("", "version:0.2.8\t");
  r = verify_update(kArchive, pub, tab_ended, "0.2.8", true);
  EXPECT_TRUE(r.ok()) << r.error();
  // A blank inside the version value is kept, so "0.2.8 " does not match "0.2.8".
  auto blank_in_version = sign("", "version:0.2.8 ");
  EXPECT_EQ(verify_update(kArchive, pub, blank_in_version, "0.2.8", true).error(), mismatch("0.2.8 ", "0.2.8"));

  Bytes altered = kArchive;
  // XOR with 0x20 flips one bit of the first byte.
  altered[0] ^= 0x20;
  EXPECT_FALSE(verify_update(altered, pub, prehashed, "0.2.8", true).ok());
  EXPECT_FALSE(verify_update(kArchive, Key::make().pubkey(), prehashed, "0.2.8", true).ok());
}

}  // namespace
