// The terminal's two speed figures against the device agent test peer (tests/peers/agent.mjs):
//
//   echo [KEYS]      key-to-echo latency of the interactive session loop, run in a child on a
//                    pseudo-terminal, against a floor: a second connection driven by a tight
//                    send-then-wait loop with no console in between. Keys alternate between the
//                    two after a warm-up. Goal: median within 2 ms of the floor.
//   memory [MIB]     peak resident memory of a child running a remote command with MIB (default
//                    1024) piped into a device command that reads slowly, against the same with
//                    1 MiB; the device counts what it read, which must be every byte.
//
// Without an argument both run. Needs node and tests/peers/node_modules.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "cli/terminal/session.hpp"

extern char** environ;

namespace term = tarnhollow::terminal;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The agent peer; after its ready line its event lines are read and dropped, so a long input
// never stalls it on a full pipe.
class Agent {
 public:
  Agent() {
    std::string script = std::string(TARNHOLLOW_SOURCE_DIR) + "/tests/peers/agent.mjs";
    char node[] = "node";
    char* argv[] = {node, script.data(), nullptr};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    std::string line;
    auto deadline = Clock::now() + 60s;
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) < 0) break;
      char buf[4096];
      if (p.revents == 0) continue;
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    auto v = tarnhollow::json::parse(line.substr(0, line.find('\n')));
    if (v && v->find("port") && v->find("agentPublicKey")) {
      port_ = std::to_string(v->find("port")->as_u64());
      public_key_ = v->find("agentPublicKey")->as_string();
    }
    drain_ = std::thread([fd = out_] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();  // the peer's end closed with it
    if (out_ >= 0) ::close(out_);
  }
  bool ready() const { return !port_.empty(); }

  tarnhollow::Result<term::TerminalConnection> connect() const {
    auto key = term::new_ephemeral_key();
    if (!key) return tarnhollow::fail(key.error());
    const std::string grant =
        "eyJhbGciOiJub25lIn0." + tarnhollow::base64::encode_url(R"({"jti":"b-1"})") + ".x";
    return term::terminal_connect(*key, "ws://127.0.0.1:" + port_ + "/terminal",
                                  term::kTerminalOrigin, tarnhollow::SecretString("tok"), grant,
                                  public_key_);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread drain_;
  std::string port_;
  std::string public_key_;
};

// What the session modes report the logon to: nothing listens there, so the report fails at once.
struct Reporting {
  tarnhollow::Config config = *tarnhollow::config::new_("http://127.0.0.1:1", "http://127.0.0.1:1");
  tarnhollow::SecretString token{"t"};
  tarnhollow::api::Access access;
  term::ReportContext context() const { return {config, token, "bench", access}; }
};

// Waits for a child with a bound, killing it when the bound passes; the child's usage in `usage`.
int wait_child(pid_t pid, std::chrono::seconds bound, rusage* usage = nullptr) {
  auto deadline = Clock::now() + bound;
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, WNOHANG, &ru) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &ru);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (usage) *usage = ru;
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads `fd` until `text` was seen or the time passed.
// Whether `seen` holds `text`; "$ " also matches the "# " a shell shows a superuser.
bool holds(const std::string& seen, std::string_view text) {
  return seen.find(text) != std::string::npos ||
         (text == "$ " && seen.find("# ") != std::string::npos);
}

bool read_until(int fd, std::string_view text, std::chrono::milliseconds within) {
  std::string seen;
  auto deadline = Clock::now() + within;
  while (!holds(seen, text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The device's output on `connection` until `text` was seen or the time passed.
bool frames_until(term::TerminalConnection& connection, std::string_view text,
                  std::chrono::milliseconds within) {
  std::string seen;
  auto deadline = Clock::now() + within;
  while (!holds(seen, text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "terminal: waited for '%.*s', saw '%s'\n", int(text.size()), text.data(),
                   seen.c_str());
      return false;
    }
    auto event = connection.terminal_frame_open({}, left);
    if (!event) {
      std::fprintf(stderr, "terminal: %s\n", event.error().message().c_str());
      return false;
    }
    if (event->kind == term::TerminalEvent::Kind::Stdout)
      seen.append(reinterpret_cast<const char*>(event->bytes.data()), event->bytes.size());
    else if (event->kind == term::TerminalEvent::Kind::Control ||
             event->kind == term::TerminalEvent::Kind::Closed) {
      std::fprintf(stderr, "terminal: ended (%s) after: %s\n", event->code.c_str(), seen.c_str());
      return false;
    }
  }
  return true;
}

struct Figures {
  double min, median, max;
};
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int echo_bench(const Agent& agent, int keys) {
  // Ours: the interactive session loop in a child whose console is a pseudo-terminal.
  int master = -1, slave = -1;
  winsize ws{24, 80, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    std::perror("openpty");
    return 1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::close(slave);
    auto connection = agent.connect();
    if (!connection) ::_exit(2);
    Reporting reporting;
    auto outcome = term::run_interactive_terminal(std::move(*connection), "xterm",
                                                  tarnhollow::SecretString("sc-1"), "bench",
                                                  reporting.context());
    ::_exit(outcome ? 0 : 3);
  }
  ::close(slave);

  // The floor: a connection of its own, one key sent and its echo awaited, nothing else.
  auto floor = agent.connect();
  if (!floor) {
    std::fprintf(stderr, "floor connection: %s\n", floor.error().message().c_str());
    ::kill(pid, SIGKILL);
    wait_child(pid, 5s);
    return 1;
  }
  term::ExecRequest request;
  request.term = "xterm";
  request.sealed_credential = "sc-1";
  bool ok = static_cast<bool>(floor->send_exec_request(request)) && frames_until(*floor, "$ ", 30s);
  if (!ok) std::fprintf(stderr, "the floor's shell did not start\n");
  ok = ok && read_until(master, "$ ", 30s);
  if (!ok) std::fprintf(stderr, "the session loop's shell did not start\n");

  std::vector<double> ours, raw;
  const int warmup = 5;
  for (int i = 0; ok && i < warmup + keys; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    ok = ::write(master, &key, 1) == 1 && read_until(master, std::string_view(&key, 1), 5s);
    if (ok && i >= warmup) ours.push_back(ms_since(t0));
    if (!ok) break;
    const uint8_t byte = static_cast<uint8_t>(key);
    t0 = Clock::now();
    ok = static_cast<bool>(floor->send_data_frames({&byte, 1})) &&
         frames_until(*floor, std::string_view(&key, 1), 5s);
    if (ok && i >= warmup) raw.push_back(ms_since(t0));
    if (!ok) std::fprintf(stderr, "key %d: no echo\n", i);
  }

  // The local escape ends the session loop as a person would.
  (void)!::write(master, "\r~.", 3);
  int code = wait_child(pid, 20s);
  floor->close_terminal();
  ::close(master);
  if (!ok || code != 0) {
    std::fprintf(stderr, "echo run failed (session child ended with %d)\n", code);
    return 1;
  }
  auto o = figures(ours), f = figures(raw);
  std::printf("key to echo, %d keys each (ms)   min     median  max\n", keys);
  std::printf("  session loop                   %7.3f %7.3f %7.3f\n", o.min, o.median, o.max);
  std::printf("  send-then-wait floor           %7.3f %7.3f %7.3f\n", f.min, f.median, f.max);
  std::printf("  median difference %.3f ms, ratio %.2f (goal: within 2 ms) %s\n",
              o.median - f.median, o.median / f.median,
              o.median - f.median <= 2.0 ? "met" : "NOT met");
  return 0;
}

struct MemoryRun {
  long peak_kib = 0;
  int code = -1;
  std::string counted;
};

// One remote command with `bytes` piped in, in a child; the device side counts what it read.
MemoryRun memory_run(const Agent& agent, uint64_t bytes) {
  MemoryRun run;
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return run;
  pid_t writer = ::fork();
  if (writer == 0) {
    ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char> block(1 << 20, 'x');
    for (uint64_t left = bytes; left > 0;) {
      ssize_t n = ::write(in[1], block.data(), std::min<uint64_t>(left, block.size()));
      if (n <= 0) ::_exit(1);
      left -= static_cast<uint64_t>(n);
    }
    ::_exit(0);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    auto connection = agent.connect();
    if (!connection) ::_exit(2);
    Reporting reporting;
    // A reader that starts late and then takes 4 MiB at a time with a pause between.
    term::RemoteOptions options;
    options.command =
        "sleep 3; t=0; while n=$(dd bs=4M count=1 iflag=fullblock 2>/dev/null | wc -c);"
        " [ \"$n\" -gt 0 ]; do t=$((t+n)); sleep 0.02; done; echo $t";
    auto outcome = term::run_remote_command(
        std::move(*connection), tarnhollow::SecretString("sc-1"), options, reporting.context());
    ::_exit(outcome && outcome->exit ? static_cast<int>(*outcome->exit) : 3);
  }
  ::close(in[0]);
  ::close(in[1]);
  ::close(out[1]);
  std::thread reader([&] {
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
      run.counted.append(buf, static_cast<size_t>(n));
  });
  rusage usage{};
  run.code = wait_child(pid, 600s, &usage);
  wait_child(writer, 10s);
  reader.join();
  ::close(out[0]);
  run.peak_kib = usage.ru_maxrss;
  while (!run.counted.empty() && (run.counted.back() == '\n' || run.counted.back() == '\r'))
    run.counted.pop_back();
  return run;
}

int memory_bench(const Agent& agent, uint64_t mib) {
  auto small = memory_run(agent, 1 << 20);
  auto t0 = Clock::now();
  auto large = memory_run(agent, mib << 20);
  double seconds = ms_since(t0) / 1000;
  bool whole = large.code == 0 && large.counted == std::to_string(mib << 20);
  char label[64];
  std::snprintf(label, sizeof label, "%llu MiB (%.1f s)", static_cast<unsigned long long>(mib),
                seconds);
  std::printf("remote command, input into a slow reader   peak resident   device read\n");
  std::printf("  %-40s %8.1f MiB     %s bytes\n", "1 MiB", small.peak_kib / 1024.0,
              small.counted.c_str());
  std::printf("  %-40s %8.1f MiB     %s bytes %s\n", label, large.peak_kib / 1024.0,
              large.counted.c_str(), whole ? "(all of it)" : "(NOT all of it)");
  std::printf("  growth %.1f MiB (goal: flat, a few MiB at most)\n",
              (large.peak_kib - small.peak_kib) / 1024.0);
  return whole ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  Agent agent;
  if (!agent.ready()) {
    std::fprintf(stderr, "the agent peer did not start (npm ci in tests/peers?)\n");
    return 1;
  }
  int code = 0;
  if (mode.empty() || mode == "echo")
    code |= echo_bench(agent, argc > 2 && mode == "echo" ? std::atoi(argv[2]) : 30);
  if (mode.empty() || mode == "memory")
    code |= memory_bench(agent,
                         argc > 2 && mode == "memory" ? std::strtoull(argv[2], nullptr, 10) : 1024);
  return code;
}
