// The confinement, tried from a process that confined itself: what a renderer may still do and
// what it may not. Each attempt runs in a child of its own, since some end the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "render/sandbox.hpp"

namespace tarnhollow::render {
namespace {

// What became of an attempt, as the parent reads it from the child's end. Other takes in whatever
// is neither success, EPERM or EACCES, nor SIGSYS, so that a broken attempt or a failed
// confinement cannot pass for a refusal.
enum class Outcome { Works, Refused, Killed, Other };

const char* name(Outcome o) {
  switch (o) {
    case Outcome::Works:
      return "works";
    case Outcome::Refused:
      return "refused with EPERM";
    case Outcome::Killed:
      return "ends the process with SIGSYS";
    case Outcome::Other:
      return "something else";
  }
  return "?";
}

// Runs `attempt` (0 when it worked, else the errno) in a child that confined itself first,
// reading `readable` when given.
Outcome confined(const std::function<int()>& attempt,
                 const std::vector<std::string>* readable = nullptr) {
  // The filter cannot be taken off again, so the test process never applies it to itself. The fork
  // comes before the confinement, which makes the process id the filter compares signals against
  // the child's own.
  const pid_t child = ::fork();
  if (child == 0) {
    // 90 falls in the default branch below and reads as Other. The child leaves by _exit
    // throughout, so it runs none of the exit handlers and flushes none of the buffers it shares
    // with the test program.
    if (!(readable ? confine_reading(*readable) : confine())) ::_exit(90);
    // Both errnos count as refused because two layers answer: the system-call filter gives EPERM,
    // Landlock gives EACCES. An attempt that returns -1, its own sign of a wrong result, ends as 2
    // and so as Other.
    const int err = attempt();
    ::_exit(err == 0 ? 0 : err == EPERM || err == EACCES ? 1 : 2);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The filter's kill action ends the process as if by SIGSYS. An end by another signal, such as a
  // crash, fails the next test and becomes Other.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) return Outcome::Killed;
  if (!WIFEXITED(status)) return Outcome::Other;
  switch (WEXITSTATUS(status)) {
    case 0:
      return Outcome::Works;
    case 1:
      return Outcome::Refused;
    default:
      return Outcome::Other;
  }
}

// errno holds only until the next call that sets it, so the system call stands directly in the
// argument. A descriptor counts as success and stays open until the child exits.
int result(long rc) {
  return rc < 0 ? errno : 0;
}

TEST(Confinement, LeavesHandedDescriptorsMemoryAndThreadsAndNothingOutside) {
  // Made before any child exists, so each one inherits both ends as a renderer inherits its
  // descriptors.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const std::string file = ::testing::TempDir() + "/confined-" + std::to_string(::getpid());
  const struct {
    const char* what;
    std::function<int()> attempt;
    Outcome expect;
  } cases[] = {
      {"write and read a handed pipe",
       [&] {
         // One byte fits the pipe's buffer, so a single thread can write and then read without
         // blocking. Reading it back also leaves the pipe empty for the next child.
         char c = 'x';
         if (::write(pipe_fds[1], &c, 1) != 1 || ::read(pipe_fds[0], &c, 1) != 1) return errno;
         return c == 'x' ? 0 : -1;
       },
       Outcome::Works},
      {"fstat a handed descriptor",
       [&] {
         struct stat st;
         return result(::fstat(pipe_fds[0], &st));
       },
       Outcome::Works},
      {"allocate, use and free 64 MiB",
       [] {
         // A block this large comes from mmap and goes back with munmap, and filling it makes the
         // kernel supply the pages.
         auto* p = static_cast<char*>(std::malloc(64 << 20));
         if (!p) return ENOMEM;
         std::memset(p, 1, 64 << 20);
         std::free(p);
         return 0;
       },
       Outcome::Works},
      {"start and join a thread",
       [] {
         // The filter answers clone3 with ENOSYS, so the C library falls back to clone, whose
         // CLONE_THREAD flag is visible to the filter. The join orders the write before the read,
         // so a plain int is enough.
         int seen = 0;
         std::thread([&] { seen = 1; }).join();
         return seen == 1 ? 0 : -1;
       },
       Outcome::Works},
      {"signal itself", [] { return result(::kill(::getpid(), 0)); }, Outcome::Works},
      {"open a file to read", [] { return result(::open("/etc/hostname", O_RDONLY)); },
       Outcome::Refused},
      {"openat a file", [] { return result(::openat(AT_FDCWD, "/etc/passwd", O_RDONLY)); },
       Outcome::Refused},
      {"create a file", [&] { return result(::open(file.c_str(), O_WRONLY | O_CREAT, 0600)); },
       Outcome::Refused},
      {"stat a file by name",
       [] {
         // Compare the fstat case: this call carries a path and no AT_EMPTY_PATH, and is refused
         // without the reading mode.
         struct stat st;
         return result(::stat("/etc/passwd", &st));
       },
       Outcome::Refused},
      {"an internet socket", [] { return result(::socket(AF_INET, SOCK_STREAM, 0)); },
       Outcome::Killed},
      {"a local socket", [] { return result(::socket(AF_UNIX, SOCK_STREAM, 0)); }, Outcome::Killed},
      {"a socket pair",
       [] {
         int sv[2];
         return result(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
       },
       Outcome::Killed},
      {"start a program",
       [] {
         // execv takes pointers to non-const characters but does not write through them, hence the
         // cast.
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         return result(::execv("/bin/true", argv));
       },
       Outcome::Killed},
      {"a new process",
       [] {
         // The C library's fork arrives as a clone without CLONE_THREAD, which the filter kills.
         // Should it get through, the grandchild leaves at once instead of running on through the
         // test.
         const pid_t p = ::fork();
         if (p == 0) ::_exit(0);
         return result(p);
       },
       Outcome::Killed},
      {"signal its parent", [] { return result(::kill(::getppid(), 0)); }, Outcome::Killed},
      {"trace its parent", [] { return result(::ptrace(PTRACE_ATTACH, ::getppid(), 0, 0)); },
       Outcome::Killed},
  };
  for (const auto& c : cases) {
    // With no folder list the child calls confine(), under which no file opens by name.
    const Outcome got = confined(c.attempt);
    EXPECT_EQ(got, c.expect) << c.what << ": " << name(got) << ", not " << name(c.expect);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::unlink(file.c_str());
}

// A document's renderer reads the fonts' folders and nothing else: no other file, no writing
// there, no network.
TEST(Confinement, ReadsTheFoldersItWasGivenAndNothingElse) {
  // With a null attribute, size 0 and flag 1 this call makes no ruleset and returns the Landlock
  // version, 1 or higher. Without Landlock, confine_reading refuses every open, and the cases that
  // expect to read would fail.
  if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1) < 1)
    GTEST_SKIP() << "the kernel has no file-system sandbox";
  const std::string dir = ::testing::TempDir() + "/fonts-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string font = dir + "/face.ttf";
  { std::ofstream(font) << "not really a font"; }
  // Only the folder is listed: the rule on it covers what lies beneath, the font file included.
  const std::vector<std::string> readable = {dir};
  const struct {
    const char* what;
    std::function<int()> attempt;
    Outcome expect;
  } cases[] = {
      {"read a file of a given folder",
       [&] {
         // O_CLOEXEC is not among the flags the filter refuses, so this open reaches Landlock,
         // which allows reading here.
         const int fd = ::open(font.c_str(), O_RDONLY | O_CLOEXEC);
         if (fd < 0) return errno;
         char c = 0;
         // The first byte of the text written above is 'n', so this shows that the content can be
         // read, not just that the open succeeded.
         const int err = ::read(fd, &c, 1) == 1 && c == 'n' ? 0 : -1;
         ::close(fd);
         return err;
       },
       Outcome::Works},
      {"list a given folder",
       [&] {
         // Opening a folder to read needs Landlock's separate right to read directories, which the
         // rule grants along with the one for files.
         const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         return fd < 0 ? errno : (::close(fd), 0);
       },
       Outcome::Works},
      {"stat a file by name",
       [&] {
         // The reading mode adds the stat family to the allowed calls, so the same kind of call
         // that confine() refuses works here.
         struct stat st;
         return result(::stat(font.c_str(), &st));
       },
       Outcome::Works},
      {"read a file elsewhere", [] { return result(::open("/etc/passwd", O_RDONLY)); },
       Outcome::Refused},
      {"write a file of a given folder", [&] { return result(::open(font.c_str(), O_WRONLY)); },
       Outcome::Refused},
      {"create a file in a given folder",
       [&] { return result(::open((dir + "/new").c_str(), O_RDONLY | O_CREAT, 0600)); },
       Outcome::Refused},
      {"an internet socket", [] { return result(::socket(AF_INET, SOCK_STREAM, 0)); },
       Outcome::Killed},
  };
  for (const auto& c : cases) {
    // The read elsewhere passes the filter and is stopped by Landlock, while the write and the
    // create are stopped by the filter on their open flags.
    const Outcome got = confined(c.attempt, &readable);
    EXPECT_EQ(got, c.expect) << c.what << ": " << name(got) << ", not " << name(c.expect);
  }
  ::unlink(font.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace tarnhollow::render
