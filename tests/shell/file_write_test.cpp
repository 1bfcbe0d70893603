/*
 * Tests the two file writers. replace_file must leave exactly the new bytes, with exactly the
 * requested mode and no other name in the folder. On a full disk or a missing folder it must fail
 * with an errno text while the old file stays as it was. write_new_file writes a file that is
 * absent and refuses one that exists. Every case runs in its own TempDir, and the full-disk cases
 * mount a 64k tmpfs and skip when that mount is not possible.
 */
#include "shell/file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::Tmpfs;
using testing_support::write_text;

// Masking with 07777 keeps only the permission, setuid, setgid and sticky bits, so the file-type
// bits cannot spoil a comparison with plain modes such as 0600; if stat fails, st stays zeroed and
// the result is 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The tests compare this list against one-element vectors, so the unspecified order of
// directory_iterator does not matter.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(ReplaceFile, WritesTheBytesWithExactlyTheModeAndLeavesNothingElse) {
  struct Case {
    const char* name;
    bool existed;
    mode_t old_mode, mode;
  } cases[] = {
      {"new private", false, 0, 0600},
      {"new shared", false, 0, 0644},
      {"over a wider file", true, 0666, 0600},
      {"over a narrower file", true, 0600, 0644},
  };
  // A fresh TempDir per case means a temporary left by one case cannot show up in another case's
  // listing.
  for (const Case& c : cases) {
    TempDir d;
    fs::path file = d.path() / "session.json";
    if (c.existed) {
      // The old text is longer than the nine new bytes, so a write in place that did not truncate
      // would leave a tail and fail the byte comparison.
      write_text(file, "old contents, longer than the new");
      // 0666 under 0600 checks that the mode is narrowed rather than inherited, and 0600 under
      // 0644 checks that it is widened.
      chmod(file.c_str(), c.old_mode);
    }
    // The payload has a NUL in the middle and an explicit length of 9, so it passes only if the
    // bytes are taken by length and not as a C string.
    shell::Status s = shell::replace_file(file, std::string("new\0bytes", 9), c.mode);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error();
    EXPECT_EQ(read_text(file), std::string("new\0bytes", 9)) << c.name;
    EXPECT_EQ(mode_of(file), c.mode) << c.name;
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"session.json"}) << c.name;
  }
}

TEST(ReplaceFile, AFullDiskKeepsTheOldFileWholeAndLeavesNoTemporary) {
  TempDir d;
  // 64k is far below the 256 KiB written below, so the write must run out of space.
  Tmpfs small(d.path() / "disk", "64k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  fs::path file = d.path() / "disk" / "session.json";
  write_text(file, "old");
  shell::Status s = shell::replace_file(file, std::string(256 * 1024, 'x'), 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "could not write " + file.string() + ": No space left on device");
  EXPECT_EQ(read_text(file), "old");
  // Only the original name may remain, so any temporary created beside it must be gone after the
  // failure.
  EXPECT_EQ(names_in(d.path() / "disk"), std::vector<std::string>{"session.json"});
}

TEST(ReplaceFile, AMissingFolderIsAnError) {
  TempDir d;
  fs::path file = d.path() / "absent" / "session.json";
  shell::Status s = shell::replace_file(file, "x", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "could not write " + file.string() + ": No such file or directory");
  // The missing folder must not be created along the way.
  EXPECT_FALSE(fs::exists(d.path() / "absent"));
}

TEST(WriteNewFile, WritesAFileThatIsNewAndRefusesOneThatExists) {
  TempDir d;
  fs::path file = d.path() / "journal";
  ASSERT_TRUE(shell::write_new_file(file, "bundle /opt/x\n", 0644).ok());
  EXPECT_EQ(read_text(file), "bundle /opt/x\n");

  // The second write to the same path must fail with the EEXIST text and keep the first contents.
  shell::Status again = shell::write_new_file(file, "other", 0644);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "could not write " + file.string() + ": File exists");
  EXPECT_EQ(read_text(file), "bundle /opt/x\n");
}

TEST(WriteNewFile, AFullDiskIsAnError) {
  TempDir d;
  Tmpfs small(d.path() / "disk", "64k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  shell::Status s = shell::write_new_file(d.path() / "disk" / "journal", std::string(256 * 1024, 'x'), 0644);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find(": No space left on device"), std::string::npos) << s.error();
}

}  // namespace
