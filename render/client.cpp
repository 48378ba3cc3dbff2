/*
 * Runs drawing requests in a separate renderer process over two pipes, with a deadline on each
 * exchange. Renderer::start() spawns the process and waits for its ready byte; call() then writes
 * a header and two parts and reads a header and the answer. A timeout, a closed pipe or a reply
 * outside the protocol ends the process, since the pipes can no longer be trusted to be at a
 * message boundary. draw_icon() takes a renderer from a mutex-guarded pool, or starts one, and
 * gives it back if it still runs; a detached thread ends those left idle. A separate table
 * remembers refusals by content hash.
 */
#include "render/client.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/crypto.hpp"
#include "platform/process.hpp"

namespace tarnhollow::render {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Asks the loader which object contains this function's own address, so code built into a library
// finds the renderer beside that library and not beside the host program.
Result<fs::path> program_path() {
  Dl_info info{};
  link_map* object = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&program_path), &info, reinterpret_cast<void**>(&object),
                RTLD_DL_LINKMAP) == 0 ||
      object == nullptr)
    return fail("objeto do programa desconhecido");
  // The main program has no name in the loader's list; libraries are loaded by absolute path.
  if (object->l_name == nullptr || object->l_name[0] == '\0') {
    TH_TRY(fs::path exe, platform::current_exe());
    return exe.parent_path() / kProgramName;
  }
  const fs::path library(object->l_name);
  if (!library.is_absolute()) return fail(library.string() + " carregada sem caminho absoluto");
  std::error_code ec;
  // Links are resolved first, so a library reached through a symlink leads to the directory of the
  // real file.
  const fs::path canonical = fs::canonical(library, ec);
  if (ec) return fail(Error(ec.message()).context(library.string()));
  return canonical.parent_path() / kProgramName;
}

namespace {

// Writes with SIGPIPE held back on this thread: a renderer that is gone is an error value, in a
// host program that may not ignore the signal. A signal the write raised is consumed; one that
// was pending before stays.
class PipeSignalHeld {
 public:
  // SIGPIPE is blocked before the pending set is read, so one arriving in between cannot be
  // missed. A signal already pending belongs to the host and must outlive this object.
  PipeSignalHeld() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &saved_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  // The signal has to be taken off the pending set before the old mask returns, or it would be
  // delivered at that moment. The zero timeout keeps this from waiting when there is none.
  ~PipeSignalHeld() {
    if (broke_ && !was_pending_) {
      const timespec none{};
      while (sigtimedwait(&pipe_only_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  void broke() { broke_ = true; }

 private:
  sigset_t pipe_only_, saved_;
  bool was_pending_ = false;
  bool broke_ = false;
};

enum class Io { Done, TimedOut, Closed };

using Waiting = std::function<void()>;

// Waits until `fd` is ready for `events` or the deadline passes, running `waiting` every few
// milliseconds when given.
Io wait_ready(int fd, short events, Clock::time_point deadline, const Waiting& waiting) {
  // With a callback the poll is cut into 5 ms slices so that it runs often; without one, a longer
  // slice merely rechecks the deadline.
  const int64_t slice = waiting ? 5 : 1000;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Io::TimedOut;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, slice)));
    if (n < 0 && errno != EINTR) return Io::Closed;
    // A hang-up or error on the descriptor also counts as ready; the read or write that follows
    // reports it.
    if (n > 0) return Io::Done;
    if (waiting) waiting();
  }
}

// Expects a non-blocking descriptor. The deadline is looked at only when the pipe is full, so a
// write that can go on at once is not cut short. Partial writes advance the span.
Io write_until(int fd, std::span<const uint8_t> bytes, Clock::time_point deadline,
               const Waiting& waiting = {}) {
  PipeSignalHeld held;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (Io r = wait_ready(fd, POLLOUT, deadline, waiting); r != Io::Done) return r;
      continue;
    }
    if (n < 0 && errno == EPIPE) held.broke();
    return Io::Closed;
  }
  return Io::Done;
}

// Done means the span was filled completely. An end of file before that gives Closed, even if some
// bytes had arrived.
Io read_until(int fd, std::span<uint8_t> into, Clock::time_point deadline,
              const Waiting& waiting = {}) {
  while (!into.empty()) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n > 0) {
      into = into.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (Io r = wait_ready(fd, POLLIN, deadline, waiting); r != Io::Done) return r;
      continue;
    }
    return Io::Closed;
  }
  return Io::Done;
}

// A view of the value's memory in native layout, so the value must outlive the span.
template <typename T>
std::span<const uint8_t> bytes_of(const T& value) {
  return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
}

}  // namespace

Result<Renderer> Renderer::start(const char* mode, std::chrono::milliseconds limit) {
  TH_TRY(fs::path program, program_path());
  platform::SpawnOptions options;
  options.program = program;
  options.args = {mode};
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  auto child = platform::spawn(options);
  if (!child) return fail(Error(child.error()).context(program.string() + " não iniciou"));
  const int in = child->take_stdin();
  const int out = child->take_stdout();
  // Ownership of the process and both pipe ends passes here, so each later failure return kills
  // and reaps the child through the destructor.
  Renderer renderer(child->release(), in, out);
  // Without O_NONBLOCK a read or write would block in the kernel and the deadline would not be
  // seen.
  for (int fd : {in, out}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  uint8_t ready = 0;
  const Io got = read_until(out, {&ready, 1}, Clock::now() + limit);
  if (got == Io::TimedOut) return fail(program.string() + " não ficou pronto a tempo");
  if (got != Io::Done || ready != kReady)
    return fail(program.string() + " não ficou pronto: " + renderer.end_and_describe());
  return renderer;
}

Renderer::Renderer(Renderer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)) {}

// The process held so far is ended before the new one is taken over. Without the self check, end()
// would kill the very process being assigned.
Renderer& Renderer::operator=(Renderer&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
  }
  return *this;
}

Renderer::~Renderer() {
  end();
}

void Renderer::end() {
  (void)end_and_describe();
}

std::string Renderer::end_and_describe() {
  for (int* fd : {&in_, &out_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // This guard also protects the kill below: a pid of -1 would signal every process the user may
  // signal.
  if (pid_ <= 0) return "processo de desenho já terminado";
  // A process that ended already keeps its status until it is reaped; one still running ends
  // here, wherever it is.
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGSYS) return "o desenho fez uma chamada de sistema proibida";
    if (sig == SIGKILL) return "o processo de desenho foi terminado";
    return "o processo de desenho terminou com o sinal " + std::to_string(sig);
  }
  return "o processo de desenho terminou com o código " + std::to_string(WEXITSTATUS(status));
}

// One deadline is fixed at the start and shared by all writes and reads, so slow steps do not add
// up beyond `limit`.
Answer Renderer::call(Request kind, std::span<const uint8_t> head, std::span<const uint8_t> body,
                      std::chrono::milliseconds limit, size_t max_reply, const Waiting& waiting) {
  if (!running()) return Answer{Outcome::Ended, {}, "processo de desenho já terminado"};
  const auto deadline = Clock::now() + limit;
  auto failed = [&](Io io) {
    if (io == Io::TimedOut) {
      end();
      return Answer{Outcome::TimedOut, {}, "desenho passou do limite de tempo"};
    }
    return Answer{Outcome::Ended, {}, end_and_describe()};
  };
  const RequestHeader header{static_cast<uint32_t>(kind),
                             static_cast<uint32_t>(head.size() + body.size())};
  // Larger requests skip this copy and go out part by part.
  if (head.size() + body.size() <= 256 * 1024) {
    // A small request goes in one write: the renderer wakes once for it.
    std::vector<uint8_t> whole;
    whole.reserve(sizeof header + head.size() + body.size());
    for (std::span<const uint8_t> part : {bytes_of(header), head, body})
      whole.insert(whole.end(), part.begin(), part.end());
    if (Io io = write_until(in_, whole, deadline, waiting); io != Io::Done) return failed(io);
  } else {
    for (std::span<const uint8_t> part : {bytes_of(header), head, body})
      if (Io io = write_until(in_, part, deadline, waiting); io != Io::Done) return failed(io);
  }
  ReplyHeader reply;
  if (Io io =
          read_until(out_, {reinterpret_cast<uint8_t*>(&reply), sizeof reply}, deadline, waiting);
      io != Io::Done)
    return failed(io);
  const auto status = ReplyStatus(reply.status);
  // The size comes from the other process, so it is checked against the limit for its status
  // before any memory is set aside. An unknown status fits none of the three cases.
  const bool fits = (status == ReplyStatus::Done && reply.size <= max_reply) ||
                    (status == ReplyStatus::NotDrawn && reply.size == 0) ||
                    (status == ReplyStatus::Refused && reply.size <= kMaxTextReply);
  if (!fits) return Answer{Outcome::Ended, {}, "resposta fora do protocolo; " + end_and_describe()};
  Answer answer;
  answer.bytes.resize(reply.size);
  if (Io io = read_until(out_, answer.bytes, deadline, waiting); io != Io::Done) return failed(io);
  switch (status) {
    case ReplyStatus::Done:
      answer.outcome = Outcome::Done;
      break;
    case ReplyStatus::NotDrawn:
      answer.outcome = Outcome::NotDrawn;
      break;
    case ReplyStatus::Refused:
      answer.outcome = Outcome::Refused;
      answer.text.assign(answer.bytes.begin(), answer.bytes.end());
      answer.bytes.clear();
      break;
  }
  return answer;
}

namespace {

// The kept icon renderers. The most recently used is taken first; the one idle longest is
// ended first, by a thread that lives while any is kept.
struct Kept {
  // Guards the queue and the flag below.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<Renderer, Clock::time_point>> idle;  // oldest first
  bool ender_running = false;
};

// Never freed: the ending thread may still use it while the process ends, and renderers left
// idle end by themselves when the process's pipe ends close with it.
Kept& kept() {
  static Kept* const k = new Kept();
  return *k;
}

// Ends each renderer once its keeping time is over. With kKeptFor at 5 s, renderers kept at 0 s
// and 3 s are due at 5 s and 8 s. After a wait the front is looked up again, because draw_icon()
// may have taken it meanwhile.
void end_idle_renderers() {
  Kept& k = kept();
  std::unique_lock lock(k.mutex);
  while (!k.idle.empty()) {
    const auto due = k.idle.front().second + kKeptFor;
    if (Clock::now() < due) {
      k.changed.wait_until(lock, due);
      continue;
    }
    // Taken out of the queue under the lock, so no drawing can pick it, then ended unlocked,
    // because reaping may block.
    Renderer expired = std::move(k.idle.front().first);
    k.idle.pop_front();
    lock.unlock();
    expired.end();
    lock.lock();
  }
  // Cleared under the same lock that saw the queue empty, so keep() either finds a thread that
  // will see its renderer or starts a new one.
  k.ender_running = false;
}

void keep(Renderer renderer) {
  Kept& k = kept();
  std::unique_lock lock(k.mutex);
  if (k.idle.size() >= kKeptRenderers) return;  // ended as it goes out of scope, unlocked
  if (!k.ender_running) {
    try {
      // The new thread first waits for the mutex held here, so it cannot find the queue still
      // empty and leave before the renderer is added.
      std::thread(end_idle_renderers).detach();
    } catch (const std::system_error&) {
      return;  // without a thread to end it later, it is not kept
    }
    k.ender_running = true;
  }
  // Kept last, due last: the ending thread, waiting for the oldest, need not wake for it.
  k.idle.emplace_back(std::move(renderer), Clock::now());
}

}  // namespace

Answer draw_icon(Request kind, std::span<const uint8_t> head, std::span<const uint8_t> body,
                 std::chrono::milliseconds limit, size_t max_reply) {
  Renderer renderer;
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    if (!k.idle.empty()) {
      // The lock covers only the taking; starting and drawing happen outside it, so several
      // threads can draw at once, each with its own renderer.
      renderer = std::move(k.idle.back().first);
      k.idle.pop_back();
    }
  }
  if (!renderer.running()) {
    auto started = Renderer::start(kIconsMode);
    if (!started) return Answer{Outcome::Unavailable, {}, started.error().chain()};
    renderer = std::move(*started);
  }
  Answer answer = renderer.call(kind, head, body, limit, max_reply);
  // After a timeout or an end the pid is -1 and nothing goes back. Answers of NotDrawn and Refused
  // leave the renderer usable, so it is kept.
  if (renderer.running()) keep(std::move(renderer));
  return answer;
}

namespace {

// At most this many refusals are remembered; the oldest is forgotten first.
constexpr size_t kRememberedMost = 4096;

// Both containers hold the same digests: the map finds a reason, the queue gives the order of
// forgetting. They must change together under the mutex.
struct Remembered {
  std::mutex mutex;
  std::map<crypto::Sha256Digest, std::string> reasons;
  std::deque<crypto::Sha256Digest> order;
};

Remembered& remembered() {
  static Remembered* const r = new Remembered();
  return *r;
}

}  // namespace

std::optional<std::string> remembered_refusal(std::span<const uint8_t> bytes) {
  // Hashing can take long for large input, so it is done before the lock is taken.
  const auto digest = crypto::sha256(bytes);
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  auto found = r.reasons.find(digest);
  if (found == r.reasons.end()) return std::nullopt;
  // The reason is copied out under the lock, as its entry may be forgotten later.
  return found->second;
}

void remember_refusal(std::span<const uint8_t> bytes, const std::string& reason) {
  const auto digest = crypto::sha256(bytes);
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  // A known digest keeps its first reason and gets no second place in the queue; a duplicate there
  // would later erase the entry too early.
  if (!r.reasons.emplace(digest, reason).second) return;
  r.order.push_back(digest);
  // The 4097th refusal pushes out the oldest. Looking one up does not renew its place.
  if (r.order.size() > kRememberedMost) {
    r.reasons.erase(r.order.front());
    r.order.pop_front();
  }
}

}  // namespace tarnhollow::render
