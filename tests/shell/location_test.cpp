/*
 * Checks that shell::local_path turns a GIO file for a file: URI into its percent-decoded
 * filesystem path. Remote schemes and a null file give fixed error texts instead.
 */
#include "shell/location.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* uri;
  const char* path;   // nullptr: not a local path
};

TEST(LocalPath, OnlyLocalLocationsBecomePaths) {
  const Case cases[] = {
      {"file:///home/ana/Saves/shot%20one.png", "/home/ana/Saves/shot one.png"},
      {"sftp://render-box/home/ana/shot.png", nullptr},
      {"smb://nas/share/shot.png", nullptr},
      {"https://example.com/shot.png", nullptr},
  };
  for (const auto& c : cases) {
    GFile* file = g_file_new_for_uri(c.uri);
    auto got = shell::local_path(file);
    // The GFile is released before the checks, so an ASSERT that returns early cannot leak it.
    g_object_unref(file);
    if (c.path) {
      ASSERT_TRUE(got.ok()) << c.uri << ": " << got.error();
      EXPECT_EQ(got.value(), c.path);
    } else {
      ASSERT_FALSE(got.ok()) << c.uri;
      EXPECT_EQ(got.error(), std::string("The location ") + c.uri + " is not a local path");
    }
  }
  auto none = shell::local_path(nullptr);
  ASSERT_FALSE(none.ok());
  // A null file stands for a dialog where nothing was chosen, and it has its own message.
  EXPECT_EQ(none.error(), "No location was chosen");
}

}  // namespace
