#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace th = tarnhollow;
namespace fs = std::filesystem;

namespace {
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}
}  // namespace

TEST(Process, ExecutablePathsAreCanonical) {
  auto exe = th::platform::current_exe();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "platform_tests");
  auto sib = th::platform::sibling_exe_path("tarnhollow-session");
  ASSERT_TRUE(sib);
  EXPECT_EQ(*sib, exe->parent_path() / "tarnhollow-session");
  auto list = th::platform::process_executables();
  ASSERT_TRUE(list);
  EXPECT_NE(std::find(list->begin(), list->end(), *exe), list->end());
}

TEST(Process, PipesCarryArgumentsAndBytesUnchanged) {
  th::platform::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "printf '%s|' \"$@\"; cat", "sh", "a b", "", "\"q\" $HOME;&"};
  o.pipe_stdin = o.pipe_stdout = o.null_stderr = true;
  o.new_session = true;
  auto child = th::platform::spawn(o);
  ASSERT_TRUE(child);
  std::string input = "line\n";
  ASSERT_EQ(::write(child->stdin_fd(), input.data(), input.size()), 5);
  child->close_stdin();
  EXPECT_EQ(read_all(child->stdout_fd()), "a b||\"q\" $HOME;&|line\n");
  // In a session of its own.
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid(), &status, 0), child->pid());
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(Process, MissingProgramFailsAndWaiterReaps) {
  th::platform::SpawnOptions missing;
  missing.program = "/nonexistent/tarnhollow-session";
  EXPECT_FALSE(th::platform::spawn(missing));

  th::platform::SpawnOptions o;
  o.program = "/bin/true";
  auto child = th::platform::spawn(o);
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  th::platform::child_waiter(std::move(*child));
  // Once reaped, the pid no longer exists.
  bool reaped = false;
  for (int i = 0; i < 500 && !reaped; ++i) {
    reaped = ::kill(pid, 0) != 0;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped);
}

TEST(Process, ConsoleRunsTerminalEmulatorWithArgv) {
  // A fake terminal emulator first on PATH records its arguments.
  fs::path dir = fs::temp_directory_path() / ("th-console-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path record = dir / "args";
  {
    std::ofstream f(dir / "x-terminal-emulator");
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" << record.string()
      << "'\n";
  }
  fs::permissions(dir / "x-terminal-emulator", fs::perms::owner_all);
  std::string old_path = getenv("PATH");
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  auto child = th::platform::open_console("/opt/tar nhollow/tarnhollow", {"connect", "a&b", ""});
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(child);
  int status = 0;
  ::waitpid(child->pid(), &status, 0);
  std::ifstream in(record);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "[-e][/opt/tar nhollow/tarnhollow][connect][a&b][]");
  fs::remove_all(dir);
}

// Descriptors open here, close-on-exec or not (a socket of another thread's HTTP request, one
// inherited from the shell), never reach a child: it has standard input, output and error.
TEST(Process, ChildGetsOnlyTheStandardDescriptors) {
  const int inherited = ::open("/dev/null", O_RDONLY);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const bool piped[] = {false, true};
  for (bool pipe : piped) {
    th::platform::SpawnOptions o;
    o.program = "/bin/ls";
    o.args = {"/proc/self/fd"};
    o.pipe_stdin = pipe;
    o.pipe_stdout = true;
    o.null_stderr = pipe;
    auto child = th::platform::spawn(o);
    ASSERT_TRUE(child);
    // ls itself opens the listed folder as the next free descriptor, 3.
    EXPECT_EQ(read_all(child->stdout_fd()), "0\n1\n2\n3\n") << pipe;
    ::waitpid(child->pid(), nullptr, 0);
  }
  ::close(inherited);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A reader that left makes a write fail, never end the process, even with SIGPIPE's default
// action; the signal the write raised is consumed, one that was pending before is kept, and
// the thread's signal mask is as it was.
TEST(Process, WriteToPipeSurvivesAReaderThatLeft) {
  struct sigaction dfl {
  }, saved{};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &saved), 0);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  auto pending_pipe = [] {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  };
  auto blocked_pipe = [] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
  };

  // Every byte arrives while the reader stays, more than a pipe holds at once.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string big(256 * 1024, 'x');
  std::string got;
  std::thread reader([&] {
    got = read_all(fds[0]);
    ::close(fds[0]);
  });
  EXPECT_TRUE(th::platform::write_to_pipe(fds[1], big));
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(got.size(), big.size());

  for (bool pending_before : {false, true}) {
    SCOPED_TRACE(pending_before);
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    if (pending_before) {
      pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
      ::pthread_kill(::pthread_self(), SIGPIPE);
    }
    auto written = th::platform::write_to_pipe(fds[1], "line\n");
    ::close(fds[1]);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), std::strerror(EPIPE));
    EXPECT_EQ(pending_pipe(), pending_before);
    EXPECT_EQ(blocked_pipe(), pending_before);
    if (pending_before) {
      const timespec none{};
      EXPECT_EQ(::sigtimedwait(&pipe_only, nullptr, &none), SIGPIPE);
      pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    }
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
}
