// One read of the local clipboard as the X11 side sees it: notifies for this read and for
// others (late answers), properties taken whole or unreadable, chunks of an incremental
// transfer, and time passing. Never a crash; only this read's answer moves it on; a read that
// is whole holds exactly what was handed in; no read outlives its total time limit.
//
// Input: steps of [kind u8][argument u8][length u16 LE][bytes of the length, for a property].
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rdp/cliprdr.hpp"
#include "session-rdp/clipboard/x11_property.hpp"

namespace c = tarnhollow::session_rdp::clipboard;
using State = c::SelectionRead::State;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr unsigned long TARGET = 7, PROPERTY = 9, INCR = 11;
  std::span<const uint8_t> in(data, size);
  const auto start = c::SelectionRead::Clock::time_point{} + std::chrono::hours(1);
  auto now = start;
  c::SelectionRead read(TARGET, PROPERTY, INCR, start);
  std::vector<uint8_t> expected;
  bool incremental = false;
  for (int step = 0; step < 4096 && in.size() >= 4; ++step) {
    const uint8_t kind = in[0] % 5, arg = in[1];
    const size_t length = size_t(in[2] | in[3] << 8);
    in = in.subspan(4);
    const State before = read.state();
    switch (kind) {
      case 0: {  // a SelectionNotify: this read's, a refusal, or another read's
        const unsigned long target = (arg & 1) ? TARGET : TARGET + 1;
        const unsigned long property = (arg & 6) == 0 ? 0 : (arg & 6) == 2 ? PROPERTY : 10;
        const bool taken = read.notified(target, property);
        const bool answers =
            before == State::Asked && target == TARGET && (property == 0 || property == PROPERTY);
        if (taken != answers) std::abort();
        if (!taken && read.state() != before) std::abort();
        break;
      }
      case 1: {  // the property, taken whole or not readable
        if (before != State::Property && before != State::Chunks) break;
        const size_t n = std::min(length, in.size());
        std::vector<uint8_t> bytes(in.begin(), in.begin() + n);
        in = in.subspan(n);
        const unsigned long type = (arg & 1) ? INCR : 31;
        if (arg & 2) {
          read.property_taken(std::nullopt, type, now);
          if (read.state() != State::Failed) std::abort();
          break;
        }
        if (before == State::Property) {
          incremental = type == INCR;
          if (!incremental) expected = bytes;
        } else {
          expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        read.property_taken(std::move(bytes), type, now);
        break;
      }
      case 2:  // time passes with nothing for this read
        now += std::chrono::milliseconds(arg * 97 + length % 1000);
        read.waited(now);
        if (read.waiting() && now >= start + c::READ_TOTAL_LIMIT) std::abort();
        break;
      case 3:  // a new value of some property of our window
        if (read.chunk_ready((arg & 1) ? PROPERTY : PROPERTY + 1) !=
            (before == State::Chunks && (arg & 1)))
          std::abort();
        break;
      default:  // a read cannot end later than its total limit, whatever came
        if (read.deadline() > start + c::READ_TOTAL_LIMIT) std::abort();
        break;
    }
    if ((before == State::Whole || before == State::Failed) && read.state() != before) std::abort();
    if (read.state() == State::Whole) {
      const auto got = read.take();
      if (got.size() > tarnhollow::rdp::cliprdr::MAX_FORMAT_DATA) std::abort();
      // A whole incremental read ended with an empty chunk, which adds nothing.
      if (got != expected) std::abort();
      return 0;
    }
  }
  return 0;
}
