#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "update/fixtures.h"
#include "update/install.h"

namespace {

using namespace tolven_studio_lib::update;
using namespace update_fixtures;
namespace fs = std::filesystem;
using E = Entry;

std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Extract, DropsTheTopFolderWhateverItsName) {
  TempDir d;
  fs::path dest = d.path() / "x";
  fs::create_directory(dest);
  auto archive = make_tgz({{E::Dir, "Some Other Name-0.2.8/"},
                           {E::File, "Some Other Name-0.2.8/bin/tolven-studio", "new", 0755},
                           {E::Symlink, "Some Other Name-0.2.8/lib/link", "../bin/tolven-studio"},
                           {E::Hardlink, "Some Other Name-0.2.8/copy", "Some Other Name-0.2.8/bin/tolven-studio"}});
  auto r = extract_archive(archive, dest);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(listing(dest), (std::vector<std::string>{"bin", "bin/tolven-studio", "copy", "lib", "lib/link"}));
  EXPECT_EQ(read_text(dest / "lib" / "link"), "new");
  EXPECT_EQ(read_text(dest / "copy"), "new");
  EXPECT_TRUE((fs::status(dest / "bin" / "tolven-studio").permissions() & fs::perms::owner_exec) != fs::perms::none);
}

struct Refusal {
  const char* name;
  std::vector<Entry> entries;
  const char* expected;  // part of the error text
};

TEST(Extract, RefusesEntriesLandingOutsideWithNothingWritten) {
  const Refusal cases[] = {
      {"absolute path", {{E::File, "/etc/evil", "x"}}, "has an absolute path"},
      {"dot dot", {{E::File, "app/../../evil", "x"}}, "leads out of its folder"},
      {"dot dot in the top folder", {{E::File, "../evil", "x"}}, "leads out of its folder"},
      {"symlink to absolute", {{E::Symlink, "app/l", "/etc"}}, "links outside its folder"},
      {"symlink climbing out", {{E::Symlink, "app/sub/l", "../../x"}}, "links outside its folder"},
      {"hardlink out", {{E::Hardlink, "app/h", "../../etc/passwd"}}, "leads out of its folder"},
      {"hardlink absolute", {{E::Hardlink, "app/h", "/etc/passwd"}}, "has an absolute path"},
      // Each link stays inside where it lies; the second resolves through the first.
      {"symlink climbing through a symlink",
       {{E::Dir, "app/s/"}, {E::Symlink, "app/s/up", ".."}, {E::Symlink, "app/l", "s/up/.."}},
       "links outside its folder"},
      {"hardlink carrying a symlink up",
       {{E::Dir, "app/s/"}, {E::Symlink, "app/s/up", ".."}, {E::Hardlink, "app/h", "app/s/up"}},
       "links to what is not a file before it"},
      {"fifo", {{E::Fifo, "app/p"}}, "is a device node or other special file"},
      {"char device", {{E::CharDevice, "app/null"}}, "is a device node or other special file"},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::path dest = d.path() / "x";
    fs::create_directory(dest);
    // A harmless entry first: nothing at all may be written when a later one is refused.
    std::vector<Entry> entries = {{E::File, "app/first", "written?"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    auto r = extract_archive(make_tgz(entries), dest);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.name << ": " << r.error();
    EXPECT_TRUE(listing(d.path()) == std::vector<std::string>{"x"}) << c.name;
  }
}

TEST(Extract, RefusesWhatIsNotATarGz) {
  TempDir d;
  EXPECT_EQ(extract_archive(make_tgz({{E::File, "app/a", "x"}}, false), d.path()).error(),
            "the update archive is not gzip-compressed");
  EXPECT_FALSE(extract_archive(bytes("definitely not an archive"), d.path()).ok());
  std::string noise(100000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(randombytes_uniform(256));
  auto cut = make_tgz({{E::File, "app/a", noise}});
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(extract_archive(cut, d.path()).ok());
}

TEST(Install, ReplacesTheFolderInPlace) {
  TempDir d;
  fs::path app = d.path() / "tolven-studio", work = d.path() / "tmp";
  install_fake_app(app, "0.2.7");
  write_text(app / "stale-file", "gone after the update");
  fs::permissions(app, fs::perms(0700));
  fs::create_directory(work);
  const char* saved = std::getenv("TMPDIR");
  std::string saved_tmpdir = saved ? saved : "";
  setenv("TMPDIR", work.c_str(), 1);
  auto r = install(app_archive("tolven-studio-0.2.8-linux", "0.2.8"), {app, "/nonexistent/pkexec"});
  if (saved) setenv("TMPDIR", saved_tmpdir.c_str(), 1); else unsetenv("TMPDIR");

  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_text(app / "VERSION"), "0.2.8");
  EXPECT_FALSE(fs::exists(app / "stale-file"));
  EXPECT_EQ(fs::read_symlink(app / "current"), "bin/tolven-studio");
  EXPECT_EQ(static_cast<int>(fs::status(app).permissions()), 0755);
  // The working folders, and the previous version with them, are gone.
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(listing(d.path()).size(), listing(app).size() + 2);
}

TEST(Install, BadArchiveLeavesTheInstallationIntact) {
  TempDir d;
  fs::path app = d.path() / "tolven-studio";
  install_fake_app(app, "0.2.7");
  auto r = install(make_tgz({{E::File, "top/ok", "x"}, {E::Symlink, "top/evil", "/"}}), {app, "/nonexistent/pkexec"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_text(app / "VERSION"), "0.2.7");
  EXPECT_EQ(listing(app), (std::vector<std::string>{"VERSION", "bin", "bin/tolven-studio"}));
  EXPECT_FALSE(install(app_archive("a", "0.2.8"), {d.path() / "missing", "pkexec"}).ok());
}

// The administrator's replacement script, run directly, with names that need quoting.
TEST(Install, PrivilegedScriptSwapsAndCleansUp) {
  TempDir d;
  fs::path fresh = d.path() / "new 'one' $(x)", app = d.path() / "app \"dir\"", aside = d.path() / "aside";
  install_fake_app(fresh, "0.2.8");
  install_fake_app(app, "0.2.7");
  std::string script = privileged_script(fresh, app, aside / app.filename());
  fs::create_directory(aside);
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_text(app / "VERSION"), "0.2.8");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(fs::is_empty(aside));
}

TEST(Install, PreservesThePreviousVersionWhereItCan) {
  struct Case {
    const char* bundle_name;
    bool beside_taken;
    bool home_taken;
    const char* expected;  // "beside", "home" or "backup"
    const char* kept_name;
  } cases[] = {
      {"tolven-studio", false, false, "beside", "tolven-studio (previous version)"},
      {"Tolven.app", false, false, "beside", "Tolven (previous version).app"},
      {"tolven-studio", true, false, "home", "tolven-studio (previous version)"},
      {"tolven-studio", true, true, "backup", "tolven-studio (previous version)"},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::path parent = d.path() / "opt", home = d.path() / "home", backup = d.path() / "work";
    fs::create_directories(parent);
    fs::create_directories(home);
    fs::path aside = backup / c.bundle_name;
    install_fake_app(aside, "0.2.7");
    if (c.beside_taken) write_text(parent / c.kept_name, "someone else's");
    if (c.home_taken) write_text(home / c.kept_name, "someone else's");
    fs::path left = preserve_previous(parent / c.bundle_name, aside, home);
    fs::path want = std::string(c.expected) == "beside" ? parent / c.kept_name
                    : std::string(c.expected) == "home" ? home / c.kept_name
                                                        : aside;
    EXPECT_EQ(left, want) << c.bundle_name << " " << c.expected;
    EXPECT_EQ(read_text(left / "VERSION"), "0.2.7");
  }
}

// As an ordinary user in a folder that user may not write: the exchange is refused, the
// administrator's way is tried (here a stand-in that refuses) and the app stays as it was.
TEST(Install, ReadOnlyParentFallsBackToAdministratorAndKeepsTheApp) {
  if (const char* child = std::getenv("TOLVEN_UPDATE_CHILD")) {
    fs::path root = child;
    auto r = install(app_archive("x", "0.2.8"), {root / "opt" / "tolven-studio", (root / "pkexec").string()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to move the new app into place");
    return;
  }
  TempDir d;
  fs::permissions(d.path(), fs::perms(0755));
  fs::path parent = d.path() / "opt", app = parent / "tolven-studio", work = d.path() / "tmp";
  install_fake_app(app, "0.2.7");
  fs::create_directories(work);
  fs::permissions(work, fs::perms(01777));
  write_text(d.path() / "pkexec", "#!/bin/sh\necho called > '" + (work / "pkexec-called").string() + "'\nexit 126\n");
  fs::permissions(d.path() / "pkexec", fs::perms(0755));

  if (getuid() != 0) {
    fs::permissions(parent, fs::perms(0555));
    auto r = install(app_archive("x", "0.2.8"), {app, (d.path() / "pkexec").string()});
    fs::permissions(parent, fs::perms(0755));
    EXPECT_EQ(r.ok() ? "" : r.error(), "Failed to move the new app into place");
  } else {
    // Root may write anywhere: the install runs again as nobody, for whom opt/ is not writable.
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
    std::string cmd = "TOLVEN_UPDATE_CHILD='" + d.path().string() + "' TMPDIR='" + work.string() +
                      "' setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                      fs::read_symlink("/proc/self/exe").string() +
                      "' --gtest_filter=Install.ReadOnlyParentFallsBackToAdministratorAndKeepsTheApp >'" +
                      (d.path() / "child.log").string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << read_text(d.path() / "child.log");
  }
  EXPECT_TRUE(fs::exists(work / "pkexec-called"));
  EXPECT_EQ(read_text(app / "VERSION"), "0.2.7");
  EXPECT_EQ(listing(app), (std::vector<std::string>{"VERSION", "bin", "bin/tolven-studio"}));
}

}  // namespace
