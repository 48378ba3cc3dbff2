// From the start of the session program to its first log line, the figure a person waits for
// before anything else of the session happens. The program is started without a launch request
// (standard input empty), so it logs its first line and ends; `/bin/true` started the same way
// is the anchor: what any program costs to start on this machine, in the same run. Also counts
// the shared libraries the program loads at start. TARNHOLLOW_BENCH_SESSION_PROGRAM names
// another build of the program to measure instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

double wall_seconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Starts `argv` with `env`, standard input and output on /dev/null (or output to `out`), and
// waits for its end.
bool run(const std::vector<std::string>& args, const std::vector<std::string>& env,
         const char* out = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid;
}

// The time stamp at the start of a log line ("2026-01-02T03:04:05.123456Z"), in seconds.
double line_time(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) + micros * 1e-6;
}

struct Setup {
  fs::path dir = fs::temp_directory_path() / ("th-bench-start-" + std::to_string(::getpid()));
  std::vector<std::string> env;
  std::vector<std::string> args{TARNHOLLOW_SESSION_PROGRAM,
                                "--api-url",
                                "http://127.0.0.1:9",
                                "--issuer",
                                "http://127.0.0.1:9/realms/t",
                                "--workspace",
                                "acme",
                                "--connection",
                                "desk-01"};
  Setup() {
    // Another build of the program (an earlier one, for a before-and-after) when named.
    if (const char* other = std::getenv("TARNHOLLOW_BENCH_SESSION_PROGRAM")) args[0] = other;
    fs::create_directories(dir);
    env = {"PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + dir.string()};
    if (const char* d = std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + d);
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path log() const { return dir / "tarnhollow" / "tarnhollow.log"; }
};

int count_libraries(const Setup& s) {
  const fs::path out = s.dir / "libraries.txt";
  auto env = s.env;
  env.push_back("LD_TRACE_LOADED_OBJECTS=1");
  if (!run({s.args[0]}, env, out.c_str())) return -1;
  std::ifstream in(out);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("=>") != std::string::npos) ++n;
  return n;
}

void BM_SessionStartToFirstLogLine(benchmark::State& state) {
  Setup s;
  std::vector<double> starts, anchors;
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove(s.log(), ignored);
    const double t0 = wall_seconds();
    if (!run(s.args, s.env)) {
      state.SkipWithError("the program did not start");
      return;
    }
    std::ifstream in(s.log());
    std::string first;
    std::getline(in, first);
    const double logged = line_time(first);
    if (logged == 0) {
      state.SkipWithError("no log line");
      return;
    }
    // Interleaved, so that the machine's load falls on both alike.
    const double a0 = wall_seconds();
    run({"/bin/true"}, s.env);
    const double a1 = wall_seconds();
    starts.push_back(logged - t0);
    anchors.push_back(a1 - a0);
    state.SetIterationTime(logged - t0);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double start_ms = median(starts) * 1e3;
  const double anchor_ms = median(anchors) * 1e3;
  state.counters["start_to_log_ms_median"] = start_ms;
  state.counters["bin_true_ms_median"] = anchor_ms;
  state.counters["ratio_to_bin_true"] = anchor_ms > 0 ? start_ms / anchor_ms : 0;
  state.counters["libraries"] = count_libraries(s);
}

BENCHMARK(BM_SessionStartToFirstLogLine)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace
