// The client side of the renderer (render/protocol.hpp): the program `tarnhollow-render` beside
// the program or library that holds this code, started with posix_spawn, handed nothing but
// its standard input, output and error, and ended (killed and reaped) when an answer does not
// come in time. Icons are drawn by a few kept renderers, each drawing many icons one after the
// other; a print job has a renderer of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "render/protocol.hpp"

namespace tarnhollow::render {

// How long a renderer may take to load its libraries and confine itself.
inline constexpr std::chrono::seconds kStartLimit{15};
// Idle icon renderers kept for the next drawing, and for how long.
inline constexpr size_t kKeptRenderers = 4;
inline constexpr std::chrono::seconds kKeptFor{5};

// The renderer's path: beside the object (program or library) that holds this code.
Result<std::filesystem::path> program_path();

enum class Outcome {
  Done,         // `bytes` is the answer
  NotDrawn,     // the renderer could not draw it
  Refused,      // the renderer refused it; `text` says why
  TimedOut,     // no answer within the limit: the renderer was ended
  Ended,        // the renderer ended (or answered out of turn) while drawing; `text` says how
  Unavailable,  // no renderer could be started; `text` says why
};

struct Answer {
  Outcome outcome = Outcome::Unavailable;
  std::vector<uint8_t> bytes;
  std::string text;
};

class Renderer {
 public:
  // Starts a renderer in `mode` (kIconsMode, kPdfMode) and waits until it is ready.
  static Result<Renderer> start(const char* mode, std::chrono::milliseconds limit = kStartLimit);
  Renderer() = default;
  Renderer(Renderer&& other) noexcept;
  Renderer& operator=(Renderer&& other) noexcept;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  // Ends the process (killed and reaped).
  ~Renderer();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // One request (`head` then `body`) and its answer, within `limit` in all. An answer larger
  // than `max_reply` counts as ending out of turn. After TimedOut or Ended the process is gone.
  // `waiting`, when given, runs every few milliseconds while the answer is awaited (a window
  // thread keeps its loop turning).
  Answer call(Request kind, std::span<const uint8_t> head, std::span<const uint8_t> body,
              std::chrono::milliseconds limit, size_t max_reply,
              const std::function<void()>& waiting = {});

  // Ends the process now.
  void end();

 private:
  Renderer(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  // Ends the process and says how it ended.
  std::string end_and_describe();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// One drawing by a kept icon renderer (one is started when none is idle); the renderer goes
// back to be kept unless it timed out or ended.
Answer draw_icon(Request kind, std::span<const uint8_t> head, std::span<const uint8_t> body,
                 std::chrono::milliseconds limit, size_t max_reply);

// Icons refused after they were handed to a renderer (too slow, or the renderer ended on them)
// are remembered by their content for the life of the process, and not drawn again: the
// reason given the first time, or none.
std::optional<std::string> remembered_refusal(std::span<const uint8_t> bytes);
void remember_refusal(std::span<const uint8_t> bytes, const std::string& reason);

}  // namespace tarnhollow::render
