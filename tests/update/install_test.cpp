#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <optional>

#include "update/fixtures.h"
#include "update/install.h"

namespace {

using namespace tolven_studio_lib::update;
using namespace update_fixtures;
namespace fs = std::filesystem;
using testing_support::Tmpfs;
using E = Entry;

// The options for a fake installation at `app`, whose program is bin/tolven-studio.
InstallOptions opts_for(const fs::path& app, const std::string& pkexec = "/nonexistent/pkexec") {
  InstallOptions o;
  o.bundle = app;
  o.executable = app / "bin" / "tolven-studio";
  o.privileged_program = pkexec;
  return o;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Working folders left in `dir`.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.find("tolven-update-") != std::string::npos) out.push_back(n);
  }
  return out;
}

// The installation is one whole version: its program, VERSION and marker agree. Value: that version.
std::string whole_version(const fs::path& app) {
  std::string v = read_text(app / "VERSION");
  EXPECT_EQ(read_text(app / "bin" / "tolven-studio"), "#!/bin/sh\necho " + v + "\n");
  EXPECT_EQ(read_text(app / "tolven-studio.installation"), "com.corvane.tolven-studio\n");
  return v;
}

// "device:inode" of a folder, as the privileged script checks it.
std::string identity(const fs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool exists_nofollow_path(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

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
      // Each link alone stays inside; through the earlier one the second leads out.
      {"chain of links", {{E::Symlink, "app/sub/up", ".."}, {E::Symlink, "app/esc", "sub/up/../.."}},
       "links outside its folder"},
      {"link to a link, then up", {{E::Symlink, "app/a", "sub/up"}, {E::Dir, "app/sub/"},
                                   {E::Symlink, "app/sub/up", ".."}, {E::Symlink, "app/b", "a/.."}},
       "links outside its folder"},
      // Inside when written; a later link bends its way out.
      {"link made to lead out later", {{E::Symlink, "app/a", "sub/up/.."}, {E::Dir, "app/sub/"},
                                       {E::Symlink, "app/sub/up", ".."}},
       "links outside its folder"},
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
  auto r = install(app_archive("tolven-studio-0.2.8-linux", "0.2.8"), opts_for(app));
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
  auto r = install(make_tgz({{E::File, "top/ok", "x"}, {E::Symlink, "top/evil", "/"}}), opts_for(app));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_text(app / "VERSION"), "0.2.7");
  EXPECT_EQ(listing(app), (std::vector<std::string>{"VERSION", "bin", "bin/tolven-studio", "tolven-studio.installation"}));
  EXPECT_FALSE(install(app_archive("a", "0.2.8"), opts_for(d.path() / "missing")).ok());
}

// The administrator's replacement script, run directly, with names that need quoting: the new
// folder takes the place, owner and modes of the old one, and nothing is left behind.
TEST(Install, PrivilegedScriptSwapsAndCleansUp) {
  if (getuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir d;
  fs::path stage = d.path() / "stage 'one' $(x)", parent = d.path() / "opt \"dir\"", app = parent / "app";
  install_fake_app(stage, "0.2.8");
  install_fake_app(app, "0.2.7");
  ASSERT_EQ(chown(app.c_str(), 1234, 2345), 0);
  fs::permissions(app, fs::perms(0750));
  std::string script = privileged_script(stage, app, identity(app));
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(whole_version(app), "0.2.8");
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_TRUE(leftovers(parent).empty());
  struct stat st;
  ASSERT_EQ(stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(lstat((app / "bin" / "tolven-studio").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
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
    auto r = install(app_archive("x", "0.2.8"), opts_for(root / "opt" / "tolven-studio", (root / "pkexec").string()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to move the new app into place");
    return;
  }
  TempDir d;
  fs::permissions(d.path(), fs::perms(0755));
  fs::path parent = d.path() / "opt", app = parent / "tolven-studio", work = d.path() / "tmp";
  install_fake_app(app, "0.2.7");
  // The temp folder on a file system of its own where we may mount one (a tmpfs /tmp, the app
  // in /opt): the privileged way is still reached.
  Tmpfs other(work, "16m");
  fs::permissions(work, fs::perms(01777));
  write_text(d.path() / "pkexec", "#!/bin/sh\necho called > '" + (work / "pkexec-called").string() + "'\nexit 126\n");
  fs::permissions(d.path() / "pkexec", fs::perms(0755));

  if (getuid() != 0) {
    fs::permissions(parent, fs::perms(0555));
    auto r = install(app_archive("x", "0.2.8"), opts_for(app, (d.path() / "pkexec").string()));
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
  EXPECT_EQ(listing(app), (std::vector<std::string>{"VERSION", "bin", "bin/tolven-studio", "tolven-studio.installation"}));
}

TEST(Install, RefusesAnArchiveWithoutTheProgramOrTheMarker) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* missing;
  } cases[] = {
      {"empty archive", {}, "bin/tolven-studio"},
      {"only the top folder", {{E::Dir, "top/"}}, "bin/tolven-studio"},
      {"program elsewhere", {{E::File, "top/tolven-studio", "x", 0755}, {E::File, "top/tolven-studio.installation", "m"}},
       "bin/tolven-studio"},
      {"program is a link",
       {{E::File, "top/real", "x", 0755}, {E::Symlink, "top/bin/tolven-studio", "../real"},
        {E::File, "top/tolven-studio.installation", "m"}},
       "bin/tolven-studio"},
      {"no marker", {{E::File, "top/bin/tolven-studio", "x", 0755}}, "tolven-studio.installation"},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::path app = d.path() / "app";
    install_fake_app(app, "0.2.7");
    ScopedEnv tmp("TMPDIR", d.path().string());
    auto r = install(make_tgz(c.entries), opts_for(app));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), std::string("the update archive does not hold ") + c.missing) << c.name;
    EXPECT_EQ(whole_version(app), "0.2.7") << c.name;
    EXPECT_TRUE(leftovers(d.path()).empty()) << c.name;
  }
}

// What the app needs in a release, each entry replaceable by a case.
std::vector<Entry> release_with(const std::string& marker, int program_mode, bool extension,
                                const std::vector<Entry>& more = {}) {
  std::vector<Entry> e = {{E::Dir, "top/bin/", "", 0755},
                          {E::File, "top/bin/tolven-studio", "#!/bin/sh\necho 0.2.8\n", program_mode},
                          {E::File, "top/VERSION", "0.2.8"}};
  if (!marker.empty()) e.push_back({E::File, "top/tolven-studio.installation", marker});
  if (extension) e.push_back({E::File, "top/bin/tolven-studio-extensions/libtolven-carriage.so", "ELF"});
  e.insert(e.end(), more.begin(), more.end());
  return e;
}

// An archive that does not hold a working app of this application is refused before anything
// is written: the old app stays whole, nothing is left behind, and the text says why.
TEST(Install, RefusesAnArchiveThatIsNotAWorkingAppOfThisApplication) {
  const std::string id = "com.corvane.tolven-studio\n";
  const std::string big(3 << 20, '\0');
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"marker naming another application", release_with("com.example.other\n", 0755, true),
       "the update archive's tolven-studio.installation names another application"},
      {"marker naming this one as a prefix", release_with("com.corvane.tolven-studio.beta\n", 0755, true),
       "the update archive's tolven-studio.installation names another application"},
      {"empty marker", release_with("", 0755, true, {{E::File, "top/tolven-studio.installation", ""}}),
       "the update archive's tolven-studio.installation is empty"},
      {"marker hard-linked to the program",
       release_with("", 0755, true, {{E::Hardlink, "top/tolven-studio.installation", "top/bin/tolven-studio"}}),
       "the update archive's tolven-studio.installation is a hard link"},
      {"marker linked to by a later entry",
       release_with(id, 0755, true, {{E::Hardlink, "top/bin/other", "top/tolven-studio.installation"}}),
       "the update archive's tolven-studio.installation is a hard link"},
      {"program without execute bits", release_with(id, 0644, true),
       "the update archive's bin/tolven-studio is not executable"},
      {"no web process extension", release_with(id, 0755, false),
       "the update archive does not hold bin/tolven-studio-extensions/libtolven-carriage.so"},
      {"over the unpacked bound", release_with(id, 0755, true, {{E::File, "top/zeros", big}}),
       "the update archive unpacks to more than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::path app = d.path() / "app";
    install_fake_app(app, "0.2.7");
    ScopedEnv tmp("TMPDIR", d.path().string());
    InstallOptions o = opts_for(app);
    o.max_unpacked_bytes = 1 << 20;
    auto r = install(make_tgz(c.entries), o);
    EXPECT_FALSE(r.ok()) << c.name << " installed";
    if (r.ok()) continue;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(whole_version(app), "0.2.7") << c.name;
    EXPECT_TRUE(leftovers(d.path()).empty()) << c.name;
  }
  // The same release with all it needs installs.
  TempDir d;
  fs::path app = d.path() / "app";
  install_fake_app(app, "0.2.7");
  ScopedEnv tmp("TMPDIR", d.path().string());
  auto r = install(make_tgz(release_with(id, 0755, true)), opts_for(app));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_text(app / "VERSION"), "0.2.8");
}

// The release archive that the project's own packaging makes from this build holds what an
// update of the installed app needs.
TEST(Install, TheProjectsReleaseArchiveHoldsWhatAnUpdateNeeds) {
  TempDir d;
  fs::path archive = d.path() / "release.tar.gz", dest = d.path() / "x";
  std::string cmd = "bash '" + std::string(TOLVEN_SOURCE_DIR) + "/scripts/package.sh' '" + TOLVEN_BINARY_DIR + "' '" +
                    archive.string() + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::create_directory(dest);
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = tolven_studio_lib::update::extract_archive(
      fd, dest, archive_needs("/opt/tolven-studio/bin/tolven-studio", "com.corvane.tolven-studio", uint64_t(2) << 30));
  close(fd);
  ASSERT_TRUE(r.ok()) << r.error();
}

// An unpacked size past the bound stops the unpacking at the header that passes it, before
// anything is written, however small the archive (here 3 GiB of zeros in a few megabytes).
TEST(Extract, StopsAtTheUnpackedBound) {
  TempDir d;
  fs::path dest = d.path() / "x";
  fs::create_directory(dest);
  fs::path file = d.path() / "zeros.tgz", zeros = d.path() / "zeros";
  // A sparse file, stored sparse: the archive states 3 GiB without tar reading them.
  std::ofstream(zeros).close();
  fs::resize_file(zeros, uint64_t(3) << 30);
  ASSERT_EQ(std::system(("tar -C '" + d.path().string() + "' -cSzf '" + file.string() +
                         "' --transform 's,^,top/,' zeros").c_str()),
            0);
  fs::remove(zeros);
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ArchiveNeeds needs;
  needs.max_unpacked_bytes = uint64_t(2) << 30;
  auto r = tolven_studio_lib::update::extract_archive(fd, dest, needs);
  close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the update archive unpacks to more than the limit of 2147483648 bytes");
  EXPECT_TRUE(fs::is_empty(dest));
}

// Our own checks let an entry be written through a link of the archive that stays inside;
// libarchive's own check refuses writing through any link, which keeps a later entry from
// being written where a link of the same archive points.
TEST(Extract, LibarchiveRefusesWritingThroughALinkOfTheArchive) {
  TempDir d;
  fs::path dest = d.path() / "x";
  fs::create_directory(dest);
  auto r = extract_archive(make_tgz({{E::Dir, "app/sub/"}, {E::Symlink, "app/l", "sub"}, {E::File, "app/l/f", "x"}}),
                           dest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("could not unpack the update: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(dest / "sub" / "f"));
}

// The folder above the program's folder is replaced only when it is this app's installation.
TEST(Install, RefusesAFolderThatIsNotThisAppsInstallation) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> layout;  // root: the folder that would be replaced
    const char* why;
  } cases[] = {
      {"/usr-like: program in bin, no marker",
       [](const fs::path& root) {
         write_text(root / "bin" / "tolven-studio", "x");
         write_text(root / "lib" / "libc.so.6", "system library");
         write_text(root / "share" / "tolven-studio" / "tolven-studio.installation", "com.corvane.tolven-studio\n");
       },
       "it has no tolven-studio.installation"},
      {"marker of another app",
       [](const fs::path& root) {
         install_fake_app(root, "0.2.7");
         write_text(root / "tolven-studio.installation", "org.example.other\n");
       },
       "tolven-studio.installation names another application"},
      {"marker is a folder",
       [](const fs::path& root) {
         write_text(root / "bin" / "tolven-studio", "x");
         fs::create_directories(root / "tolven-studio.installation");
       },
       "it has no tolven-studio.installation"},
      {"running program is another file",
       [](const fs::path& root) {
         install_fake_app(root, "0.2.7");
         install_fake_app(root.parent_path() / "running", "0.2.7");
       },
       "it does not hold the running program at bin/tolven-studio"},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::path root = d.path() / "usr";
    c.layout(root);
    auto before = listing(root);
    InstallOptions o = opts_for(root);
    if (fs::exists(d.path() / "running")) o.executable = d.path() / "running" / "bin" / "tolven-studio";
    ScopedEnv tmp("TMPDIR", d.path().string());
    auto r = install(app_archive("top", "0.2.8"), o);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), root.string() + " is not this application's installation folder: " + c.why) << c.name;
    EXPECT_EQ(listing(root), before) << c.name;
    EXPECT_TRUE(leftovers(d.path()).empty()) << c.name;
  }
}

// A write that fails while unpacking (here the disk filling up) fails the install; the old app
// stays whole and nothing is left behind.
TEST(Install, FullDiskWhileUnpackingKeepsTheOldApp) {
  TempDir d;
  fs::path disk = d.path() / "disk";
  Tmpfs small(disk, "1m");
  std::string noise(3 << 20, '\0');
  for (auto& ch : noise) ch = static_cast<char>(randombytes_uniform(256));
  auto archive = make_tgz({{E::File, "top/bin/tolven-studio", "#!/bin/sh\necho 0.2.8\n", 0755},
                           {E::File, "top/tolven-studio.installation", "com.corvane.tolven-studio\n"},
                           {E::File, "top/bin/tolven-studio-extensions/libtolven-carriage.so", "ELF"},
                           {E::File, "top/big", noise}});
  fs::path app = disk / "app";
  install_fake_app(app, "0.2.7");
  ScopedEnv tmp("TMPDIR", disk.string());
  if (small.mounted()) {
    auto r = install(archive, opts_for(app));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("could not unpack the update: "), std::string::npos) << r.error();
  } else {
    // Where we may not mount: the same failure from a file-size limit, in a child process.
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{1 << 20, 1 << 20};
      setrlimit(RLIMIT_FSIZE, &lim);
      _exit(install(archive, opts_for(app)).ok() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the install reported success";
  }
  EXPECT_EQ(whole_version(app), "0.2.7");
  EXPECT_EQ(listing(app), (std::vector<std::string>{"VERSION", "bin", "bin/tolven-studio", "tolven-studio.installation"}));
  EXPECT_TRUE(leftovers(disk).empty());
}

// The temp folder on another file system than the installation: the working folder goes beside
// the installation; as administrator the new folder takes the old one's owner and modes.
TEST(Install, TempFolderOnAnotherFileSystem) {
  TempDir d;
  Tmpfs other(d.path() / "tmpfs", "16m");
  if (!other.mounted()) GTEST_SKIP() << "cannot mount a second file system here";
  fs::path tmp = d.path() / "tmpfs";
  ScopedEnv env("TMPDIR", tmp.string());
  {
    fs::path app = d.path() / "opt" / "app";
    install_fake_app(app, "0.2.7");
    auto r = install(app_archive("top", "0.2.8"), opts_for(app));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(whole_version(app), "0.2.8");
    EXPECT_TRUE(leftovers(tmp).empty());
    EXPECT_TRUE(leftovers(app.parent_path()).empty());
  }
  if (getuid() != 0) return;
  fs::path app = d.path() / "sys" / "app";
  install_fake_app(app, "0.2.7");
  ASSERT_EQ(chown(app.c_str(), 1234, 2345), 0);
  fs::permissions(app, fs::perms(0750));
  write_text(d.path() / "pkexec", "#!/bin/sh\nexec \"$@\"\n");
  fs::permissions(d.path() / "pkexec", fs::perms(0755));
  InstallOptions o = opts_for(app, (d.path() / "pkexec").string());
  o.privileged_only = true;
  auto r = install(app_archive("top", "0.2.8"), o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(whole_version(app), "0.2.8");
  struct stat st;
  ASSERT_EQ(stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat((app / "VERSION").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_TRUE(leftovers(tmp).empty());
  EXPECT_TRUE(leftovers(app.parent_path()).empty());
}

// Every entry under `root` with its kind, mode and content (or link target): what "untouched" compares.
std::string tree(const fs::path& root) {
  std::string out;
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) return "missing";
  out = "mode " + std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid) + "\n";
  if (!S_ISDIR(st.st_mode)) return out + read_text(root);
  for (const auto& rel : listing(root)) {
    fs::path p = root / rel;
    lstat(p.c_str(), &st);
    out += rel + " " + std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) out += fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode)) out += read_text(p);
    out += "\n";
  }
  return out;
}

// Runs `body` in a child process and gives its exit code, or -1 when it has not ended within a
// minute (it hangs) and was killed.
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  bool ended = testing_support::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A working folder left in the temp folder that names the installation in its journal and holds
// an app nobody verified (a decoy), made hostile in one way. recover() (the start's settling) and
// then an install must neither block, nor put the decoy in place, nor touch the folder; recover()
// names it.
struct LeftFolder {
  const char* name;
  std::function<void(const fs::path& w, const fs::path& app)> spoil;
  const char* why;  // the end of recover()'s text
};

TEST(Settle, LeavesFoldersItCannotTrustAlone) {
  auto journal_for = [](const fs::path& app) { return "bundle " + app.string() + "\n"; };
  const LeftFolder cases[] = {
      {"FIFO journal", [](const fs::path& w, const fs::path&) { mkfifo((w / "journal").c_str(), 0600); },
       "journal is not a regular file"},
      {"device journal",
       [](const fs::path& w, const fs::path&) { mknod((w / "journal").c_str(), S_IFCHR | 0600, makedev(1, 3)); },
       "journal is not a regular file"},
      {"journal a link",
       [&](const fs::path& w, const fs::path& app) {
         write_text(w.parent_path() / "elsewhere", journal_for(app));
         fs::create_symlink(w.parent_path() / "elsewhere", w / "journal");
       },
       "journal is a link"},
      {"oversized journal",
       [&](const fs::path& w, const fs::path& app) { write_text(w / "journal", journal_for(app) + std::string(9000, '\n')); },
       "journal is larger than 4104 bytes"},
      {"foreign-owned folder",
       [&](const fs::path& w, const fs::path& app) {
         write_text(w / "journal", journal_for(app));
         ASSERT_EQ(chown(w.c_str(), 65534, 65534), 0);
       },
       "it is not a folder of this user's own"},
      {"world-writable folder",
       [&](const fs::path& w, const fs::path& app) {
         write_text(w / "journal", journal_for(app));
         fs::permissions(w, fs::perms(0777));
       },
       "it is not a folder of this user's own"},
  };
  if (getuid() != 0) GTEST_SKIP() << "planting a device and another user's folder needs root";
  for (const auto& c : cases) {
    for (bool present : {true, false}) {
      std::string label = std::string(c.name) + (present ? ", installation present" : ", installation missing");
      TempDir d;
      fs::path app = d.path() / "opt" / "app", tmp = d.path() / "tmp", w = tmp / "tolven-update-evil";
      install_fake_app(app, "0.2.7");
      fs::create_directories(w);
      fs::permissions(w, fs::perms(0700));
      install_fake_app(w / "new", "6.6.6");
      c.spoil(w, app);
      fs::path away = d.path() / "opt" / "away";
      if (!present) fs::rename(app, away);
      std::string before = tree(w);
      ScopedEnv env("TMPDIR", tmp.string());

      int rc = in_child([&] {
        auto r = recover(app);
        write_text(d.path() / "said", r.ok() ? "" : r.error());
        return 0;
      });
      ASSERT_EQ(rc, 0) << label << ": the settling did not end";
      EXPECT_EQ(read_text(d.path() / "said"), "left " + w.string() + " alone: " +
                                                   (std::string(c.why).rfind("journal", 0) == 0 ? (w / "").string() : "") +
                                                   c.why)
          << label;
      EXPECT_EQ(tree(w), before) << label;
      if (!present) {
        EXPECT_FALSE(exists_nofollow_path(app)) << label << ": the decoy was put in place";
        fs::rename(away, app);
      }
      EXPECT_EQ(whole_version(app), "0.2.7") << label;

      // An install goes on beside the folder, without blocking.
      rc = in_child([&] { return install(app_archive("top", "0.2.8"), opts_for(app)).ok() ? 0 : 1; });
      EXPECT_EQ(rc, 0) << label;
      EXPECT_EQ(whole_version(app), "0.2.8") << label;
      EXPECT_EQ(tree(w), before) << label;
    }
  }
}

// A folder of this user's own whose new app is a link (to the home, say): never put in place.
TEST(Settle, NeverPutsALinkInPlace) {
  TempDir d;
  fs::path app = d.path() / "opt" / "app", tmp = d.path() / "tmp", w = tmp / "tolven-update-x", home = d.path() / "home";
  install_fake_app(home, "home");
  fs::create_directories(w);
  fs::permissions(w, fs::perms(0700));
  write_text(w / "journal", "bundle " + app.string() + "\n");
  fs::create_symlink(home, w / "new");
  fs::create_directories(app.parent_path());
  std::string home_before = tree(home);
  ScopedEnv env("TMPDIR", tmp.string());
  auto r = recover(app);
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(exists_nofollow_path(app));
  EXPECT_EQ(tree(home), home_before);
  EXPECT_TRUE(leftovers(tmp).empty());
}

// The working folder renamed away and a link to a decoy put in its place at a named step of each
// way: the decoy is never installed nor touched; the install either refuses with the old app
// whole or installs its own verified app through the folder it holds open.
struct SwapCase {
  const char* way;    // "atomic", "move" or "privileged"
  const char* step;   // "pkexec": as the privileged program starts
  const char* after;  // the version then installed
  const char* error;  // "" for success, else the start of install()'s text
};

class WorkFolderSwapped : public testing::TestWithParam<SwapCase> {};

TEST_P(WorkFolderSwapped, IsNotFollowed) {
  const SwapCase& c = GetParam();
  std::string way = c.way;
  if (way == "privileged" && getuid() != 0) GTEST_SKIP() << "the stand-in administrator needs root";
  TempDir d;
  fs::path app = d.path() / "opt" / "app", tmp = d.path() / "tmp", decoy = d.path() / "decoy";
  install_fake_app(app, "0.2.7");
  install_fake_app(decoy / "new", "6.6.6");
  install_fake_app(decoy / "old", "6.6.5");
  fs::create_directories(tmp);
  std::string decoy_before = tree(decoy);
  ScopedEnv env("TMPDIR", tmp.string());
  const std::string swap_cmd = "w=$(ls -d \"$TOLVEN_TMP\"/tolven-update-*) && mv \"$w\" \"$TOLVEN_TMP/../away\" && "
                               "ln -s \"$TOLVEN_DECOY\" \"$w\"";
  ScopedEnv e1("TOLVEN_TMP", tmp.string()), e2("TOLVEN_DECOY", decoy.string());
  write_text(d.path() / "pkexec", "#!/bin/sh\n" + std::string(c.step == std::string("pkexec") ? swap_cmd : "true") +
                                      "\nexec \"$@\"\n");
  fs::permissions(d.path() / "pkexec", fs::perms(0755));

  InstallOptions o = opts_for(app, (d.path() / "pkexec").string());
  o.atomic_exchange = way == "atomic";
  o.privileged_only = way == "privileged";
  std::string at = c.step;
  o.at_step = [&](std::string_view s) {
    if (s == at) {
      ASSERT_EQ(std::system(swap_cmd.c_str()), 0);
    }
  };
  auto r = install(app_archive("top", "0.2.8"), o);
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(r.ok()) << r.error();
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
  EXPECT_EQ(whole_version(app), c.after);
  struct stat st;
  ASSERT_EQ(lstat(app.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(tree(decoy), decoy_before);
}

const SwapCase kSwaps[] = {
    {"atomic", "extracted", "0.2.7", "the working folder "},
    {"atomic", "journaled", "0.2.7", "the working folder "},
    {"move", "extracted", "0.2.7", "the working folder "},
    {"move", "journaled", "0.2.7", "the working folder "},
    {"move", "moved-aside", "0.2.8", ""},
    {"privileged", "extracted", "0.2.7", "the working folder "},
    {"privileged", "pkexec", "0.2.8", ""},
};

INSTANTIATE_TEST_SUITE_P(Ways, WorkFolderSwapped, testing::ValuesIn(kSwaps), [](const auto& info) {
  std::string n = std::string(info.param.way) + "_" + info.param.step;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
});

// The administrator's script given a staged "folder" that is a link to a file only root may
// read: refused; the file keeps its mode, the installation stays a whole folder.
TEST(Install, PrivilegedScriptRefusesALinkedStage) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  TempDir d;
  fs::path app = d.path() / "opt" / "app", secret = d.path() / "secret", stage = d.path() / "stage";
  install_fake_app(app, "0.2.7");
  write_text(secret, "root only\n");
  fs::permissions(secret, fs::perms(0600));
  fs::create_symlink(secret, stage);
  std::string secret_before = tree(secret), app_before = tree(app);
  std::string script = privileged_script(stage, app, identity(app));
  int rc = in_child([&] {
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(tree(secret), secret_before);
  EXPECT_EQ(tree(app), app_before);
  EXPECT_EQ(fs::read_symlink(stage), secret);
  EXPECT_TRUE(leftovers(app.parent_path()).empty());
}

// One install at a time swaps the installation, and never an older release in.
TEST(Install, OneAtATimeAndNeverOlder) {
  TempDir d;
  fs::path app = d.path() / "opt" / "app", tmp = d.path() / "tmp";
  install_fake_app(app, "0.2.7");
  fs::create_directories(tmp);
  ScopedEnv env("TMPDIR", tmp.string());
  // A second process still running 0.2.7 holds its program file as this hard link does.
  fs::path running = d.path() / "running" / "bin" / "tolven-studio";
  fs::create_directories(running.parent_path());
  fs::create_hard_link(app / "bin" / "tolven-studio", running);

  InstallOptions first = opts_for(app);
  first.version = "0.2.9";
  first.installed_version = "0.2.7";
  InstallOptions second = first;
  second.version = "0.2.8";
  second.executable = running;
  std::optional<shell::Status> meanwhile;
  first.at_step = [&](std::string_view s) {
    if (s == "extracted") meanwhile = install(app_archive("top", "0.2.8"), second);
  };
  auto r = install(app_archive("top", "0.2.9"), first);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(meanwhile.has_value());
  EXPECT_EQ(meanwhile->ok() ? "" : meanwhile->error(), "another update of " + app.string() + " is being installed");
  EXPECT_EQ(whole_version(app), "0.2.9");

  // Afterwards the installation no longer holds the program the other process runs.
  r = install(app_archive("top", "0.2.8"), second);
  EXPECT_EQ(r.ok() ? "" : r.error(),
            app.string() + " is not this application's installation folder: it does not hold the running program at "
                           "bin/tolven-studio");
  EXPECT_EQ(whole_version(app), "0.2.9");

  InstallOptions older = opts_for(app);
  older.version = "0.2.8";
  older.installed_version = "0.2.9";
  r = install(app_archive("top", "0.2.8"), older);
  EXPECT_EQ(r.ok() ? "" : r.error(), "the update's version 0.2.8 is older than the installed version 0.2.9");
  EXPECT_EQ(whole_version(app), "0.2.9");
  EXPECT_TRUE(leftovers(tmp).empty());
}

// A kill at each step of each way of replacing, then a start: the installation path holds the
// old or the new app whole, and no working folder is left. The installation's name ends in a
// line break, which the settling must keep.
struct KillCase {
  // "atomic", "move", "privileged" (two moves), "privileged-exchange", "privileged-term" (two
  // moves, the script ended by SIGTERM rather than SIGKILL) or "privileged-all" (two moves, the
  // installing process killed with the script: the administrator's settling runs next)
  const char* way;
  const char* step;
  const char* after;  // the version found at the installation path
};

class KillAtStep : public testing::TestWithParam<KillCase> {};

TEST_P(KillAtStep, NextStartFindsAWholeApp) {
  const KillCase& c = GetParam();
  std::string way = c.way;
  bool privileged = way.rfind("privileged", 0) == 0;
  if (privileged && getuid() != 0) GTEST_SKIP() << "the stand-in administrator needs root";
  TempDir d;
  fs::path app = d.path() / "opt" / "app\n", tmp = d.path() / "tmp";
  install_fake_app(app, "0.2.7");
  fs::create_directories(tmp);
  ScopedEnv env("TMPDIR", tmp.string());
  // The stand-in for pkexec runs the script as is, but dies at the named step.
  write_text(d.path() / "pkexec",
             "#!/bin/sh\nscript=$(printf '%s\\n' \"$3\" | sed \"s/^ *# step: $TOLVEN_DIE_AT\\$/$TOLVEN_KILL/\")\n"
             "exec \"$1\" \"$2\" \"$script\"\n");
  fs::permissions(d.path() / "pkexec", fs::perms(0755));
  std::string kill_cmd = way == "privileged-term" ? "kill -TERM $$" : way == "privileged-all" ? "kill -KILL $PPID $$" : "kill -KILL $$";
  // The step was reached (a way that skips it would pass unkilled).
  fs::path reached = d.path() / "reached";
  ScopedEnv die("TOLVEN_DIE_AT", c.step), how("TOLVEN_KILL", "touch \"$TOLVEN_REACHED\"; " + kill_cmd),
      mark("TOLVEN_REACHED", reached.string());
  auto archive = app_archive("top", "0.2.8");

  pid_t pid = fork();
  if (pid == 0) {
    InstallOptions o = opts_for(app, (d.path() / "pkexec").string());
    o.atomic_exchange = way == "atomic" || way == "privileged-exchange";
    o.privileged_only = privileged;
    std::string at = c.step;
    o.at_step = [at, reached](std::string_view s) {
      if (s != at) return;
      write_text(reached, "");
      _exit(9);
    };
    auto r = install(archive, o);
    _exit(r.ok() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(fs::exists(reached)) << "the install never reached " << c.step;
  if (way == "privileged-all") {
    ASSERT_TRUE(WIFSIGNALED(status));
    // The next install's first step as administrator: the script's own settling.
    std::string settle = privileged_script("", app);
    EXPECT_EQ(in_child([&] {
                execl("/bin/sh", "sh", "-c", settle.c_str(), static_cast<char*>(nullptr));
                return 127;
              }),
              0);
    EXPECT_EQ(whole_version(app), c.after);
  } else {
    ASSERT_TRUE(WIFEXITED(status));
    // The unprivileged ways die with the process; the script dies alone and the install goes on.
    EXPECT_EQ(WEXITSTATUS(status), privileged ? (std::string(c.after) == "0.2.8" ? 0 : 1) : 9);
  }

  auto settled = recover(app);  // what the next start does first
  EXPECT_TRUE(settled.ok()) << settled.error();
  EXPECT_EQ(whole_version(app), c.after);
  EXPECT_TRUE(leftovers(tmp).empty());
  EXPECT_TRUE(leftovers(app.parent_path()).empty());

  // And the next install goes through.
  InstallOptions again = opts_for(app);
  auto r = install(app_archive("top", "0.2.9"), again);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(whole_version(app), "0.2.9");
}

const KillCase kKills[] = {
    {"atomic", "extracted", "0.2.7"},    {"atomic", "journaled", "0.2.7"},  {"atomic", "exchanged", "0.2.8"},
    {"move", "extracted", "0.2.7"},      {"move", "journaled", "0.2.7"},    {"move", "moved-aside", "0.2.8"},
    {"move", "moved-in", "0.2.8"},       {"privileged", "staged", "0.2.7"}, {"privileged", "journaled", "0.2.7"},
    {"privileged", "moved-aside", "0.2.8"}, {"privileged", "moved-in", "0.2.8"},
    {"privileged-exchange", "staged", "0.2.7"}, {"privileged-exchange", "journaled", "0.2.7"},
    {"privileged-exchange", "exchanged", "0.2.8"},
    {"privileged-term", "staged", "0.2.7"}, {"privileged-term", "journaled", "0.2.7"},
    {"privileged-term", "moved-aside", "0.2.8"}, {"privileged-term", "moved-in", "0.2.8"},
    {"privileged-all", "staged", "0.2.7"}, {"privileged-all", "journaled", "0.2.7"},
    {"privileged-all", "moved-aside", "0.2.8"}, {"privileged-all", "moved-in", "0.2.8"},
};

INSTANTIATE_TEST_SUITE_P(Ways, KillAtStep, testing::ValuesIn(kKills), [](const auto& info) {
  std::string n = std::string(info.param.way) + "_" + info.param.step;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
});

}  // namespace
