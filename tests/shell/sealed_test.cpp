// Bodies from the web process: only sealed memory files of the announced size are read.
#include "shell/sealed.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "shell/ipc.h"

namespace {

using shell::Bytes;
using shell::ipc::accept_body;

#if defined(__SANITIZE_ADDRESS__)
// Marks an AddressSanitizer build, found through GCC's macro or Clang's __has_feature, so the
// address-space case can skip.
#define TOLVEN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVEN_ASAN 1
#endif
#endif

// A memory file holding `bytes` with `seals` added (none: left unsealed).
int memfd_with(const Bytes& bytes, int seals) {
  // Without MFD_ALLOW_SEALING, F_ADD_SEALS would fail; MFD_CLOEXEC keeps the fd out of programs
  // started with exec.
  int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  if (!bytes.empty()) {
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  if (seals) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// The UI maps what it accepts: nobody may change its bytes or its size any more.
TEST(SealedBody, AcceptsOnlyMemoryFilesSealedAgainstChangeOfTheAnnouncedSize) {
  const Bytes four{1, 2, 3, 4};
  // fixed seals the size and the contents but leaves out F_SEAL_SEAL, and the "every seal" case
  // shows that adding it is accepted too.
  const int fixed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  struct Case {
    const char* what;
    int fd;
    uint64_t announced;
    uint64_t limit;
    std::string error;  // empty: accepted
  } cases[] = {
      {"sealed, exact size", memfd_with(four, fixed), 4, 100, ""},
      {"every seal", memfd_with(four, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 4, 4, ""},
      {"unsealed", memfd_with(four, 0), 4, 100, "The call's bytes could not be read: the buffer is not sealed"},
      {"may still shrink", memfd_with(four, F_SEAL_GROW), 4, 100,
       "The call's bytes could not be read: the buffer is not sealed"},
      {"may still grow", memfd_with(four, F_SEAL_SHRINK | F_SEAL_WRITE), 4, 100,
       "The call's bytes could not be read: the buffer is not sealed"},
      {"may still be written", memfd_with(four, F_SEAL_SHRINK | F_SEAL_GROW), 4, 100,
       "The call's bytes could not be read: the buffer is not sealed"},
      {"shorter than announced", memfd_with(four, fixed), 5, 100,
       "The call's bytes could not be read: the buffer does not hold the bytes announced"},
      {"longer than announced", memfd_with(four, fixed), 3, 100,
       "The call's bytes could not be read: the buffer does not hold the bytes announced"},
      {"over the limit", memfd_with(four, fixed), 4, 3,
       "The request is too large: more than 3 bytes"},
      {"no fd", -1, 4, 100, "The call's bytes did not arrive"},
  };
  for (auto& c : cases) {
    // Each case breaks one condition at a time, so the text shows which check refused it. The
    // over-the-limit case is sealed and exactly sized, so only the 3-byte limit remains to refuse
    // it.
    auto s = accept_body(c.fd, c.announced, c.limit);
    EXPECT_EQ(s.ok() ? std::string() : s.error(), c.error) << c.what;
    // The test closes every real fd itself after the check; -1 is skipped.
    if (c.fd >= 0) close(c.fd);
  }
}

TEST(SealedBody, RefusesWhatIsNoMemoryFile) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // A pipe holds no seals, so even a zero announced size is refused as unsealed.
  auto s = accept_body(p[0], 0, 100);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "The call's bytes could not be read: the buffer is not sealed");
  close(p[0]);
  close(p[1]);
}

TEST(SealedBody, WrittenFilesAreSealedAndReadBackWhole) {
  // The sizes run from one byte through a page, just over 1 MiB and just over 40 MiB.
  for (size_t n : {size_t{1}, size_t{4096}, size_t{(1 << 20) + 1}, size_t{(40 << 20) + 3}}) {
    Bytes data(n);
    // Truncating i*7+3 to a byte gives a repeating pattern, so a misplaced offset shows up as a
    // mismatch.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    auto written = shell::sealed::written_file(data.data(), data.size());
    ASSERT_TRUE(written.ok()) << written.error();
    const int fd = written.value().fd();
    EXPECT_TRUE(accept_body(fd, n, n).ok());
    // F_SEAL_SHRINK makes ftruncate fail.
    EXPECT_EQ(ftruncate(fd, 0), -1) << "a sealed file cannot be cut short under its reader";
    Bytes back(n);
    EXPECT_TRUE(shell::sealed::read_exact(fd, back.data(), back.size()).ok());
    EXPECT_EQ(back, data);
    // The same bytes must also come back through a read-only mapping of n bytes.
    auto mapped = shell::sealed::map_readonly(fd, n);
    ASSERT_TRUE(mapped.ok()) << mapped.error();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), mapped.value().get()));
  }
}

// Bytes made where they are handed over: written once through a mapping, then sealed.
TEST(SealedBody, FilledFilesHoldWhatWasWrittenAndAreSealed) {
  // n = 0 checks that an empty file is still created, sealed and accepted.
  for (size_t n : {size_t{0}, size_t{1}, size_t{(1 << 20) + 1}}) {
    auto made = shell::sealed::filled_file(n, [](uint8_t* at, size_t size) {
      for (size_t i = 0; i < size; ++i) at[i] = static_cast<uint8_t>(i * 5 + 1);
    });
    ASSERT_TRUE(made.ok()) << made.error();
    const int fd = made.value().fd();
    EXPECT_EQ(made.value().size(), n);
    EXPECT_TRUE(accept_body(fd, n, n).ok()) << n;
    // F_SEAL_WRITE makes pwrite fail.
    EXPECT_EQ(pwrite(fd, "x", 1, 0), -1) << "sealed against writes";
    Bytes back(n), want(n);
    for (size_t i = 0; i < n; ++i) want[i] = static_cast<uint8_t>(i * 5 + 1);
    EXPECT_TRUE(shell::sealed::read_exact(fd, back.data(), back.size()).ok());
    EXPECT_EQ(back, want) << n;
  }
}

// Memory that cannot be had is an error before anything is written, not a fault while writing.
TEST(SealedBody, AFileThatCannotGrowIsAnErrorBeforeTheFill) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
  // turns the failure into an EFBIG error.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // 4096 bytes is far below the 1 MiB requested, so growing the memory file must fail.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool filled = false;
  auto made = shell::sealed::filled_file(1 << 20, [&](uint8_t*, size_t) { filled = true; });
  // The limit and the handler are restored before the asserts, so a failing ASSERT cannot leave
  // them set.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), std::string("the bytes could not be written: ") + std::strerror(EFBIG));
  // The callback never ran, which shows the size was secured before the fill began.
  EXPECT_FALSE(filled);
}

TEST(SealedBody, AShortReadIsAnErrorNotGarbage) {
  int fd = memfd_with(Bytes{9, 9}, 0);
  Bytes out(3, 0);
  // The file holds 2 bytes but 3 are asked for, so the short read must be an error.
  auto read = shell::sealed::read_exact(fd, out.data(), out.size());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "the buffer does not hold the bytes announced");
  close(fd);
}

// Leaves this process room for only `spare` more bytes of address space.
void limit_address_space(uint64_t spare) {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  // The first field of statm is the total program size in pages. Adding spare to size × page size
  // leaves room for only spare more bytes of mappings.
  const rlim_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + spare;
  rlimit rl{limit, limit};
  // The soft and hard limits are both set, so the limit cannot be raised again in this process.
  setrlimit(RLIMIT_AS, &rl);
}

// The call's bytes are mapped where they arrived; a mapping that finds no room is told as a lack
// of memory, like any allocation that fails.
TEST(SealedBody, MappingACallsBytesWithoutRoomIsNotEnoughMemory) {
  const Bytes four{1, 2, 3, 4};
  int small = memfd_with(four, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  // A small sealed body maps normally and matches the bytes written.
  auto mapped = shell::ipc::map_body(small, four.size());
  ASSERT_TRUE(mapped.ok()) << mapped.error();
  EXPECT_EQ(mapped.value(), shell::Body(four));
  close(small);

#ifdef TOLVEN_ASAN
  GTEST_SKIP() << "the sanitizer needs the address space this case takes away";
#else
  // The threadsafe style re-executes the test binary for the child, which is sounder than forking
  // a process that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const uint64_t size = uint64_t{1} << 30;  // holes: no memory until read
  int big = memfd_with({}, 0);
  // The file is grown to 1 GiB before sealing, since F_SEAL_GROW would forbid it afterwards.
  ASSERT_EQ(ftruncate(big, static_cast<off_t>(size)), 0);
  ASSERT_EQ(fcntl(big, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
  ASSERT_TRUE(accept_body(big, size, size).ok());
  // The child takes the address-space limit, so the parent keeps its memory. It prints the result
  // in brackets and exits 0, and the pattern requires a failed mapping to be reported as lack of
  // memory, not a crash.
  EXPECT_EXIT(
      {
        limit_address_space(64 << 20);
        auto r = shell::ipc::map_body(big, size);
        std::fprintf(stderr, "[%s]\n", r.ok() ? "mapped" : r.error().c_str());
        std::fflush(stderr);
        _exit(0);
      },
      testing::ExitedWithCode(0), "\\[The command could not be carried: not enough memory\\]");
  close(big);
#endif
}

}  // namespace
