/*
 * Runs files::save_file end to end against a FakeHost that plays the save dialog. Each test gives
 * the host the path the dialog should answer, or nullopt to cancel, then sends bytes with an
 * x-file-name header and waits for the reply through a promise. Results are checked on disk in a
 * fresh temporary folder that SetUp makes and TearDown removes. Failures are forced with real
 * limits: a small tmpfs, RLIMIT_FSIZE, another user, or a seccomp filter that makes one system
 * call fail. The last two run in a forked child whose result comes back through a pipe as text.
 */
#include "files/save.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>

#include "shell/sealed.h"
#include "support/fake_host.h"

namespace files = tolven_studio_lib::files;
namespace fs = std::filesystem;

namespace {

class SaveFileTest : public testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so the pattern string itself becomes the path. A unique
  // folder per test keeps entries() to that test's own files.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolven-save-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  // remove_all also clears folders, links and anything a failed test left behind.
  void TearDown() override { fs::remove_all(dir); }

  // Builds the request save_file expects: the save_file command, the payload as given, and the
  // name only in the x-file-name header. A nullopt name leaves the header out, which the refusal
  // test relies on.
  shell::Request request(shell::Payload payload, std::optional<std::string> name) {
    shell::Request r;
    r.name = "save_file";
    r.payload = std::move(payload);
    if (name) r.headers["x-file-name"] = *name;
    return r;
  }
  // save_file answers through a Reply callback. The promise is held by shared_ptr so the copied
  // callback keeps it alive, and future.get() blocks until the answer arrives.
  shell::Result<shell::Answer> save(shell::Payload payload, std::optional<std::string> name) {
    auto answered = std::make_shared<std::promise<shell::Result<shell::Answer>>>();
    auto future = answered->get_future();
    files::save_file(app, request(std::move(payload), std::move(name)),
                     shell::Reply([answered](shell::Result<shell::Answer> r) { answered->set_value(std::move(r)); }));
    return future.get();
  }
  // Reads the whole file in binary, so NUL, CR and 0xFF bytes compare exactly.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Sorted so the comparisons ignore directory order. Any extra entry a save leaves in the folder
  // shows up in the list.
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

// Wraps text as a plain owned byte body, the form most tests send.
shell::Body bytes(std::string_view s) { return shell::Bytes(s.begin(), s.end()); }

// Filler whose bytes depend on the position and the seed. Contents with different seeds differ at
// every offset, so old bytes left in place or a misplaced chunk cause a mismatch.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 91);
  return s;
}

// The dialog is shown the decoded last segment: renders%2Fmy%20shot.PNG becomes my shot.PNG. The
// path it returns is used as it is. The content holds NUL and 0xFF bytes to show the bytes go out
// unconverted, and success answers JSON true.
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

// Cancelling is not an error: the reply is ok with JSON false, the dialog was still shown the
// cleaned name, and no file appears.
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
  for (shell::Payload p : {shell::Payload{shell::Body{}}, shell::Payload{}}) {
    // The file is removed first, so the existence check proves this pass created it, both for an
    // empty Body and for a payload with nothing in it.
    fs::remove(dir / "empty.png");
    host->save_answers.push_back(dir / "empty.png");
    auto r = save(p, "empty.png");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<nlohmann::json>(r.value()), nlohmann::json(true));
    ASSERT_TRUE(fs::exists(dir / "empty.png"));
    EXPECT_EQ(fs::file_size(dir / "empty.png"), 0u);
  }
}

// The page's bytes arrive in a sealed memory file mapped read-only; large ones take many turns
// of the pipe they are spliced through.
shell::Body mapped(const std::string& s) {
  // written_file puts the bytes in a sealed memory file, and map_readonly maps it. data is taken
  // before the mapping is moved into the Body, which then keeps the memory alive as long as the
  // body.
  auto file = shell::sealed::written_file(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  EXPECT_TRUE(file.ok()) << file.error();
  auto map = shell::sealed::map_readonly(file.value().fd(), s.size());
  EXPECT_TRUE(map.ok()) << map.error();
  const uint8_t* data = map.value().get();
  return shell::Body(std::move(map.value()), data, s.size());
}

TEST_F(SaveFileTest, LargeBodiesAreWrittenWhole) {
  // The sizes are one byte, 1 MiB plus 1 and 5 MiB plus 3, odd so a write that stops on a chunk
  // boundary is caught. Each is saved both as a new file and over a file 70000 bytes longer.
  for (size_t n : {size_t{1}, size_t{(1 << 20) + 1}, size_t{(5 << 20) + 3}}) {
    const std::string content = pattern(n, 'k');
    for (bool over_longer : {false, true}) {
      fs::path target = dir / (over_longer ? "old.bin" : "new.bin");
      // The longer old content is written first. A save that kept the file's old length would
      // leave its extra tail bytes in the comparison.
      if (over_longer) std::ofstream(target) << pattern(n + 70000, 'z');
      host->save_answers.push_back(target);
      auto r = save(mapped(content), "shot.png");
      ASSERT_TRUE(r.ok()) << n << ": " << r.error();
      EXPECT_TRUE(read(target) == content) << n << (over_longer ? " over a longer file" : " new") << ": not the bytes";
      // Removed so the next size starts from an empty folder.
      fs::remove(target);
    }
  }
}

// A 4096-byte file is replaced by three bytes. Mode 0640 must survive, and the folder must still
// hold a single entry.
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

// The dialog answers with a symbolic link. The save must write the file the link names and leave
// the link itself in place. This holds both when the target exists and when the link points to a
// file not yet made.
TEST_F(SaveFileTest, WritesThroughALinkToTheFileItNames) {
  fs::create_directory(dir / "real");
  std::ofstream(dir / "real" / "shot.png") << "old";
  // To a file that exists, and to one that does not yet.
  for (const char* name : {"shot.png", "new.png"}) {
    fs::path link = dir / (std::string("link-") + name);
    fs::create_symlink(dir / "real" / name, link);
    host->save_answers.push_back(link);
    auto r = save(bytes("new"), "shot.png");
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_TRUE(fs::is_symlink(link)) << name;
    EXPECT_EQ(read(dir / "real" / name), "new") << name;
  }
}

// The error text is "Could not save ", then the path, ": " and the system's text for the error. A
// missing parent folder gives No such file or directory, and a folder in the target's place gives
// Is a directory.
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
  // The failed save into the folder named folder.png must not leave a file inside it.
  EXPECT_TRUE(fs::is_empty(dir / "folder.png"));
}

// Runs `body` in a child process; its text comes back.
std::string in_child(const std::function<std::string()>& body) {
  // The fork keeps whatever the body changes, such as user ids, seccomp filters or limits, out of
  // the test process. A failed pipe comes back as a text no test expects.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The child sends only the body's string. _exit ends it without running the exit handlers it
    // shares with the parent.
    std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // The parent closed its write end first, so read sees end of file once the child exits. It then
  // reaps the child.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// Runs `body` in a child process as the user nobody; its text comes back.
std::string as_nobody(const std::function<std::string()>& body) {
  return in_child([&] {
    // Groups are dropped first, then the gid, then the uid, because once the uid is no longer root
    // the other two calls are no longer permitted. If any step fails, the body is skipped and a
    // fixed text comes back.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                   ::setresuid(65534, 65534, 65534) == 0
               ? body()
               : "could not become nobody";
  });
}

// Runs `body` in a child process in which every call of the system call `nr` fails with `err`;
// its text comes back.
std::string with_failing(long nr, int err, const std::function<std::string()>& body) {
  return in_child([&] {
    // System call numbers differ per architecture, so the filter first loads the architecture and
    // allows every call on any other. On x86-64 the chosen call returns err as its errno, and
    // every other call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may install a filter. The
    // filter then holds for the rest of the child's life, which is why each case gets its own
    // child.
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      return std::string("could not filter the system call");
    return body();
  });
}

// Runs `body` in a child process whose fallocate fails as on file systems that cannot
// allocate (NFSv3, many FUSE mounts); its text comes back.
std::string without_fallocate(const std::function<std::string()>& body) {
  // EOPNOTSUPP makes fallocate look unsupported rather than short of space, so the save takes its
  // path that does not reserve space first.
  return with_failing(__NR_fallocate, EOPNOTSUPP, body);
}

// The save runs as the unprivileged user in a folder owned by root, where it cannot create a file
// beside the target. Success on the writable file therefore shows the bytes go into the existing
// file. The read-only file gives Permission denied with its content unchanged.
TEST_F(SaveFileTest, SavesInPlaceOverAFileInAFolderTheUserMayNotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The folder is root's; the files in it are nobody's, one writable, one not.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  struct Case {
    const char* name;
    mode_t mode;
    std::string answer;  // "" when saved
  } cases[] = {
      {"mine.png", 0644, ""},
      {"locked.png", 0444, "Could not save " + (dir / "locked.png").string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    fs::path target = dir / c.name;
    std::ofstream(target) << std::string(5000, 'o');
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    // The hard link brings the link count to two. The count and the inode checked afterwards show
    // whether the same file was written.
    fs::create_hard_link(target, dir / (std::string("link-") + c.name));
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    // Assigned rather than appended, because answers the child draws never leave the parent's
    // list, which would otherwise grow with each case.
    host->save_answers = {target};  // the child's answer; the parent's copy stays unused
    std::string got = as_nobody([&] {
      auto r = save(bytes("new"), "shot.png");
      return r.ok() ? std::string() : r.error();
    });
    EXPECT_EQ(got, c.answer) << c.name;

    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(read(target), c.answer.empty() ? "new" : std::string(5000, 'o')) << c.name;
    // The same file: its links, owner and permissions stay.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_nlink, 2u) << c.name;
    EXPECT_EQ(after.st_uid, 65534u) << c.name;
    EXPECT_EQ(after.st_mode & 07777, c.mode) << c.name;
  }
  // Only the two files and two links made here remain, so neither save added an entry.
  EXPECT_EQ(entries(), (std::vector<std::string>{"link-locked.png", "link-mine.png", "locked.png", "mine.png"}));
}

// A small file system of its own, so that the disk really runs full; empty when this machine
// does not let the test mount one.
class SmallDisk {
 public:
  // mount needs privilege. A failure is recorded rather than thrown so the test can skip, and the
  // mount point is created either way.
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directory(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH lets the unmount go ahead even while the file system is still busy. TearDown
    // later removes the mount point.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(SaveFileTest, AFullDiskLeavesTheOldFileAsItWas) {
  // A 64 KiB disk holds a 40 KiB file. A 100 KiB save cannot fit, and the old bytes must survive
  // the failure. The 50 KiB save at the end succeeds because in place it needs only the 10 KiB it
  // grows by; a full second copy (40 + 50 KiB) would not fit.
  SmallDisk disk(dir / "disk", "64k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  fs::path target = dir / "disk" / "shot.png";
  const std::string old = pattern(40 * 1024, 'a');
  std::ofstream(target) << old;

  host->save_answers.push_back(target);
  auto r = save(bytes(pattern(100 * 1024, 'b')), "shot.png");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not save " + target.string() + ": No space left on device");
  EXPECT_EQ(read(target), old);

  // A new file that does not fit leaves nothing behind.
  host->save_answers.push_back(dir / "disk" / "new.png");
  ASSERT_FALSE(save(bytes(pattern(100 * 1024, 'c')), "new.png").ok());
  // The new file that did not fit must not remain, not even empty or cut short.
  EXPECT_FALSE(fs::exists(dir / "disk" / "new.png"));

  // In place, a larger file needs room only for what it grows by.
  host->save_answers.push_back(target);
  const std::string grown = pattern(50 * 1024, 'd');
  auto fits = save(bytes(grown), "shot.png");
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(read(target), grown);
}

TEST_F(SaveFileTest, AReservationOverTheFileSizeLimitLeavesTheOldFileAsItWas) {
  // Works without a mount: the process may not make files this large.
  fs::path target = dir / "shot.png";
  const std::string old = pattern(40 * 1024, 'a');
  std::ofstream(target) << old;

  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // SIGXFSZ is ignored so that passing the limit makes the write fail with File too large instead
  // of killing the test process. Both the limit and the handler are restored before any assertion,
  // so a failed ASSERT cannot leave them set.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // 64 KiB lies between the old 40 KiB and the new 100 KiB, so only the growth goes over the
  // limit.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  host->save_answers.push_back(target);
  auto r = save(bytes(pattern(100 * 1024, 'b')), "shot.png");
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not save " + target.string() + ": File too large");
  EXPECT_EQ(read(target), old);
}

// Without fallocate the save must still leave exactly the new bytes in every case: growing,
// shrinking (the old tail must go), equal size, emptied to zero bytes, and a new file.
TEST_F(SaveFileTest, OverwritesWhereTheFileSystemCannotAllocate) {
  struct Case {
    const char* name;
    std::string old;  // empty: no file yet
    std::string now;
  } cases[] = {
      {"grows.png", pattern(5000, 'a'), pattern(70 * 1024, 'b')},
      {"shrinks.png", pattern(70 * 1024, 'c'), pattern(5000, 'd')},
      {"same.png", pattern(5000, 'e'), pattern(5000, 'f')},
      {"emptied.png", pattern(5000, 'g'), ""},
      {"new.png", "", pattern(5000, 'h')},
  };
  for (const auto& c : cases) {
    fs::path target = dir / c.name;
    if (!c.old.empty()) std::ofstream(target) << c.old;
    host->save_answers = {target};
    std::string got = without_fallocate([&] {
      auto r = save(bytes(c.now), c.name);
      return r.ok() ? std::string() : r.error();
    });
    EXPECT_EQ(got, "") << c.name;
    EXPECT_TRUE(read(target) == c.now) << c.name << ": not the new bytes";
  }
}

// The same 64 KiB disk, with fallocate failing as unsupported. The 100 KiB save must still fail
// with No space left on device and leave the 40 KiB file's old bytes intact.
TEST_F(SaveFileTest, AFullDiskThatCannotAllocateLeavesTheOldFileAsItWas) {
  SmallDisk disk(dir / "disk", "64k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  fs::path target = dir / "disk" / "shot.png";
  const std::string old = pattern(40 * 1024, 'a');
  std::ofstream(target) << old;

  host->save_answers = {target};
  std::string got = without_fallocate([&] {
    auto r = save(bytes(pattern(100 * 1024, 'b')), "shot.png");
    return r.ok() ? std::string("saved") : r.error();
  });
  EXPECT_EQ(got, "Could not save " + target.string() + ": No space left on device");
  EXPECT_TRUE(read(target) == old) << "not the old bytes";
}

// Where the bytes cannot go through a pipe they are written the plain way; a failing write
// through the pipe is the save's failure.
TEST_F(SaveFileTest, BytesThePipeCannotCarryAreWrittenThePlainWay) {
  // Three cases make the pipe path unavailable: pipe2 failing, vmsplice failing, and splice
  // answering EINVAL. Each must still save. EIO from splice is a real write error and must come
  // back with the path.
  struct Case {
    const char* what;
    long call;
    int err;
    std::string answer;  // "" when saved
  } cases[] = {
      {"no pipe", __NR_pipe2, EMFILE, ""},
      {"no pages handed to a pipe", __NR_vmsplice, EPERM, ""},
      {"a file system that takes no spliced writes", __NR_splice, EINVAL, ""},
      {"a failing disk", __NR_splice, EIO, "Could not save " + (dir / "shot.png").string() + ": Input/output error"},
  };
  // 3 MiB old and 2 MiB plus 5 new, so a fallback that skipped the odd tail or left the old length
  // behind would fail the comparison.
  const std::string old = pattern(3 << 20, 'o'), now = pattern((2 << 20) + 5, 'n');
  for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers test whether memory can be read by writing it into a pipe of their own:
    // with no pipe to be had, their checks fail, not the save.
    if (c.call == __NR_pipe2) continue;
#endif
    fs::path target = dir / "shot.png";
    std::ofstream(target) << old;
    host->save_answers = {target};
    std::string got = with_failing(c.call, c.err, [&] {
      auto r = save(mapped(now), "shot.png");
      return r.ok() ? std::string() : r.error();
    });
    EXPECT_EQ(got, c.answer) << c.what;
    // Failed rows are not read back, since the test does not pin what the file holds after an I/O
    // error.
    if (c.answer.empty()) {
      EXPECT_TRUE(read(target) == now) << c.what << ": not the new bytes";
    }
  }
}

// When the dialog's answer is not a local path, the host's error text is returned unchanged and
// nothing is written.
TEST_F(SaveFileTest, ALocationThatIsNotLocalAnswersItsTextAndWritesNothing) {
  host->save_error = "The location sftp://host/shot.png is not a local path";
  auto r = save(bytes("data"), "shot.png");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The location sftp://host/shot.png is not a local path");
  EXPECT_TRUE(entries().empty());
}

struct RequestCase {
  const char* what;
  shell::Payload payload;
  std::optional<std::string> header;
  std::string error;
};

// Every refusal happens before the dialog, so save_names stays empty. A header byte above 0x7E or
// a line feed counts as no name at all. %FF passes the header check and fails only at the UTF-8
// check.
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

// A tab counts as header text, unlike a line feed, and is then trimmed from the name shown in the
// dialog.
TEST_F(SaveFileTest, ATabIsHeaderText) {
  host->save_answers.push_back(std::nullopt);
  ASSERT_TRUE(save(bytes("x"), "\tshot.png\t").ok());
  EXPECT_EQ(host->save_names(), std::vector<std::string>{"shot.png"});
}

TEST(BenchReport, IsNotAvailable) {
  // Expects an error reply with the text Not available for an arbitrary argument.
  auto r = files::bench_report("anything");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not available");
}

}  // namespace
