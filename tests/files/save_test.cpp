#include "files/save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "support/fake_host.h"

namespace files = tolven_studio_lib::files;
namespace fs = std::filesystem;

namespace {

class SaveFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolven-save-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  shell::Request request(shell::Payload payload, std::optional<std::string> name) {
    shell::Request r;
    r.name = "save_file";
    r.payload = std::move(payload);
    if (name) r.headers["x-file-name"] = *name;
    return r;
  }
  shell::Result<shell::Answer> save(shell::Payload payload, std::optional<std::string> name) {
    return files::save_file(app, request(std::move(payload), std::move(name)));
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
  std::shared_ptr<testing_support::FakeHost> host = std::make_shared<testing_support::FakeHost>();
  shell::App app{std::make_shared<shell::Context>(), host};
};

shell::Bytes bytes(std::string_view s) { return shell::Bytes(s.begin(), s.end()); }

TEST_F(SaveFileTest, WritesTheBytesWhereTheUserChose) {
  std::string content("\x89PNG\r\n\x1a\n\0\xff", 10);
  host->save_answers.push_back(dir / "picked name");  // the user's own name is used as it is
  auto r = save(bytes(content), "renders%2Fmy%20shot.PNG");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::get<nlohmann::json>(r.value()), nlohmann::json(true));
  EXPECT_EQ(host->save_names(), std::vector<std::string>{"my shot.PNG"});
  EXPECT_EQ(read(dir / "picked name"), content);
  EXPECT_EQ(entries(), std::vector<std::string>{"picked name"});
}

TEST_F(SaveFileTest, CancelAnswersFalseAndWritesNothing) {
  host->save_answers.push_back(std::nullopt);
  auto r = save(bytes("data"), "shot.png");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::get<nlohmann::json>(r.value()), nlohmann::json(false));
  EXPECT_EQ(host->save_names(), std::vector<std::string>{"shot.png"});
  EXPECT_TRUE(entries().empty());
}

TEST_F(SaveFileTest, EmptyBodyWritesAnEmptyFile) {
  // An empty ArrayBuffer may reach the command as no payload at all.
  for (shell::Payload p : {shell::Payload{shell::Bytes{}}, shell::Payload{}}) {
    fs::remove(dir / "empty.png");
    host->save_answers.push_back(dir / "empty.png");
    auto r = save(p, "empty.png");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<nlohmann::json>(r.value()), nlohmann::json(true));
    ASSERT_TRUE(fs::exists(dir / "empty.png"));
    EXPECT_EQ(fs::file_size(dir / "empty.png"), 0u);
  }
}

TEST_F(SaveFileTest, ReplacesAnExistingFileWholeAndKeepsItsPermissions) {
  fs::path target = dir / "shot.png";
  std::ofstream(target) << std::string(4096, 'x');
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  host->save_answers.push_back(target);
  ASSERT_TRUE(save(bytes("new"), "shot.png").ok());
  EXPECT_EQ(read(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"shot.png"});
}

TEST_F(SaveFileTest, WritesThroughALinkToTheFileItNames) {
  fs::create_directory(dir / "real");
  std::ofstream(dir / "real" / "shot.png") << "old";
  fs::create_symlink(dir / "real" / "shot.png", dir / "link.png");
  host->save_answers.push_back(dir / "link.png");
  ASSERT_TRUE(save(bytes("new"), "shot.png").ok());
  EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
  EXPECT_EQ(read(dir / "real" / "shot.png"), "new");
}

TEST_F(SaveFileTest, AFailedWriteNamesThePathAndTheSystemsReason) {
  fs::create_directory(dir / "folder.png");
  struct Case {
    fs::path target;
    std::string reason;
  } cases[] = {
      {dir / "missing" / "shot.png", "No such file or directory"},
      {dir / "folder.png", "Is a directory"},
  };
  for (const auto& c : cases) {
    host->save_answers.push_back(c.target);
    auto r = save(bytes("data"), "shot.png");
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error(), "Could not save " + c.target.string() + ": " + c.reason);
  }
  // Nothing half-written stays behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"folder.png"});
  EXPECT_TRUE(fs::is_empty(dir / "folder.png"));
}

TEST_F(SaveFileTest, AReadOnlyFolderKeepsItsFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::ofstream(dir / "shot.png") << "old";
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  host->save_answers.push_back(dir / "shot.png");
  auto r = save(bytes("new"), "shot.png");
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not save " + (dir / "shot.png").string() + ": Permission denied");
  EXPECT_EQ(read(dir / "shot.png"), "old");
}

struct RequestCase {
  const char* what;
  shell::Payload payload;
  std::optional<std::string> header;
  std::string error;
};

TEST_F(SaveFileTest, RefusedRequestsShowNoDialog) {
  const RequestCase cases[] = {
      {"JSON body", nlohmann::json{{"name", "shot.png"}}, "shot.png", "Expected the file's bytes"},
      {"no header", bytes("x"), std::nullopt, "Missing file name"},
      {"byte above 0x7E", bytes("x"), "sh\xC3\xB6t.png", "Missing file name"},
      {"line feed", bytes("x"), "shot\n.png", "Missing file name"},
      {"bad UTF-8", bytes("x"), "%FF.png", "The file name is not valid text"},
      {"empty name", bytes("x"), "", "TOLVEN does not save files named \"\""},
      {"refused name", bytes("x"), "notes.txt", "TOLVEN does not save files named \"notes.txt\""},
  };
  for (const auto& c : cases) {
    auto r = save(c.payload, c.header);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_TRUE(host->save_names().empty());
}

TEST_F(SaveFileTest, ATabIsHeaderText) {
  host->save_answers.push_back(std::nullopt);
  ASSERT_TRUE(save(bytes("x"), "\tshot.png\t").ok());
  EXPECT_EQ(host->save_names(), std::vector<std::string>{"shot.png"});
}

TEST(BenchReport, IsNotAvailable) {
  auto r = files::bench_report("anything");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not available");
}

}  // namespace
