#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>

extern char** environ;

namespace tarnhollow::platform {
namespace fs = std::filesystem;

namespace {

Error sys_error(int err) {
  return Error(std::strerror(err));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The first argument of process `pid` (a decimal name under /proc), if it has one.
std::optional<fs::path> started_as(const char* pid) {
  std::string path = std::string("/proc/") + pid + "/cmdline";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  if (buf[0] == '\0') return std::nullopt;
  return fs::path(buf);
}

}  // namespace

Result<fs::path> current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(ec.message()));
  fs::path canon = fs::canonical(p, ec);
  if (ec) return fail(Error(ec.message()));
  return canon;
}

Result<fs::path> sibling_exe_path(std::string_view name) {
  TH_TRY(fs::path exe, current_exe());
  return exe.parent_path() / std::string(name);
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), stdin_(o.stdin_), stdout_(o.stdout_) {
  o.pid_ = -1;
  o.stdin_ = o.stdout_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    close_fd(stdin_);
    close_fd(stdout_);
    pid_ = o.pid_;
    stdin_ = o.stdin_;
    stdout_ = o.stdout_;
    o.pid_ = -1;
    o.stdin_ = o.stdout_ = -1;
  }
  return *this;
}

Child::~Child() {
  close_fd(stdin_);
  close_fd(stdout_);
}

int Child::take_stdin() {
  int fd = stdin_;
  stdin_ = -1;
  return fd;
}
int Child::take_stdout() {
  int fd = stdout_;
  stdout_ = -1;
  return fd;
}
void Child::close_stdin() {
  close_fd(stdin_);
}
void Child::close_stdout() {
  close_fd(stdout_);
}
pid_t Child::release() {
  close_fd(stdin_);
  close_fd(stdout_);
  pid_t p = pid_;
  pid_ = -1;
  return p;
}

Result<Child> spawn(const SpawnOptions& options) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) close_fd(*fd);
  };
  if (options.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    cleanup();
    return fail(sys_error(err));
  }
  if (options.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    cleanup();
    return fail(sys_error(err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the child's copy; the originals close at exec.
  if (options.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (options.null_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child gets standard input, output and error only: descriptors of other threads (an
  // HTTP connection, a socket pair) or inherited from our own caller's shell stay here, whether
  // or not they were opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  // The launcher ignores SIGPIPE; the child starts with default dispositions.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::string program = options.program.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = options.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  char** envp = environ;
  std::vector<std::string> env = options.env;
  std::vector<char*> merged;
  if (!env.empty()) {
    auto overridden = [&](const char* entry) {
      const char* eq = std::strchr(entry, '=');
      const size_t name = eq ? size_t(eq - entry) : std::strlen(entry);
      for (const auto& e : env)
        if (e.size() > name && e[name] == '=' && e.compare(0, name, entry, name) == 0) return true;
      return false;
    };
    for (char** e = environ; e && *e; ++e)
      if (!overridden(*e)) merged.push_back(*e);
    for (auto& e : env) merged.push_back(e.data());
    merged.push_back(nullptr);
    envp = merged.data();
  }

  pid_t pid = -1;
  int rc = options.search_path
               ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp)
               : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (rc != 0) {
    cleanup();
    return fail(sys_error(rc));
  }
  return Child(pid, in_pipe[1], out_pipe[0]);
}

void child_waiter(Child child) {
  try {
    std::thread([c = std::move(child)]() mutable {
      pid_t pid = c.pid();
      if (pid > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      c.release();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the pipe ends are closed with the lost callable and the process
    // keeps running unwatched; the caller's operation has already succeeded.
  }
}

Result<std::vector<fs::path>> process_executables() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail(sys_error(errno));
  std::vector<fs::path> out;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    std::string link = std::string("/proc/") + name + "/exe";
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      out.emplace_back(std::string(buf, static_cast<size_t>(n)));
      continue;
    }
    // Our own programs make themselves non-dumpable, which hides their executable from
    // processes without CAP_SYS_PTRACE; the path they were started with is still public.
    if (errno == EACCES || errno == EPERM) {
      if (auto started = started_as(name)) out.push_back(std::move(*started));
    }
  }
  ::closedir(dir);
  return out;
}

Status keep_out_of_core_dumps() {
  // Not dumpable: no core file, and /proc/<pid>/mem, environ and ptrace need CAP_SYS_PTRACE.
  // The flag resets at exec, so children are not affected; the core limit is inherited, and a
  // child of ours has no use for a core file either.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail(sys_error(errno));
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return fail(sys_error(errno));
  return {};
}

namespace {

// Whether an executable of this name is in a folder of PATH, as posix_spawnp would find it.
bool on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

Result<Child> open_console(const fs::path& program, const std::vector<std::string>& args,
                           const ConsoleOptions& options) {
  // Said plainly: the bare "file not found" of the spawn would not tell what is missing.
  if (!on_path("x-terminal-emulator"))
    return fail(
        Error("nenhum emulador de terminal instalado (x-terminal-emulator não está no "
              "PATH)"));
  SpawnOptions opts;
  opts.program = "x-terminal-emulator";
  opts.search_path = true;
  opts.env = options.env;
  // -T and -e are the two options every x-terminal-emulator takes.
  if (!options.title.empty()) {
    opts.args.push_back("-T");
    opts.args.push_back(options.title);
  }
  opts.args.push_back("-e");
  opts.args.push_back(program.string());
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  return spawn(opts);
}

Status write_to_pipe(int fd, std::string_view bytes) {
  sigset_t pipe_only, saved, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE && !was_pending) {
    const timespec none{};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (err != 0) return fail(std::strerror(err));
  return {};
}

}  // namespace tarnhollow::platform
