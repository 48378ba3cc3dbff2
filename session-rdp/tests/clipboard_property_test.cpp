// The clipboard's property reading without a display: turns put together at the offsets the
// server counts in, the refusals that keep a hostile property from growing or looping, and
// incremental transfers up to their empty chunk, and one whole read in virtual time: only its own
// answer moves it on, and it ends within its limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rdp/cliprdr.hpp"
#include "session-rdp/clipboard/x11_property.hpp"

namespace tarnhollow::session_rdp::clipboard {
namespace {

using Next = PropertyPieces::Next;

// One answer of the X server to a property read: actual type, bits per item, number of items, and
// bytes still unread on the server.
struct Turn {
  unsigned long type;
  int format;
  unsigned long items;
  unsigned long after;
};

// The offset counts 4-byte units as the server stores them, not bytes in memory. Six 16-bit items
// are 12 bytes and move it to 3; four format-32 items move it to 4 even where a long takes 8
// bytes. The turn that completes the property leaves it as it was.
TEST(ClipboardProperty, TurnsArePutTogetherOrRefused) {
  constexpr unsigned long MAX = rdp::cliprdr::MAX_FORMAT_DATA;
  struct Case {
    const char* name;
    std::vector<Turn> turns;
    std::vector<Next> nexts;
    std::vector<long> offsets;  // after each turn
    size_t bytes;               // when whole
  };
  // The bound covers what has been read plus what is announced: 4 bytes with MAX - 4 to come is
  // exactly MAX and goes on, while 4 with MAX to come is refused at the first turn, before more is
  // fetched.
  const Case cases[] = {
      {"one turn of text", {{1, 8, 5, 0}}, {Next::Whole}, {0}, 5},
      // Format-32 items are longs here and 4 bytes on the server.
      {"longs in two turns",
       {{1, 32, 4, 8}, {1, 32, 2, 0}},
       {Next::More, Next::Whole},
       {4, 4},
       6 * sizeof(long)},
      {"16-bit items", {{1, 16, 6, 4}, {1, 16, 2, 0}}, {Next::More, Next::Whole}, {3, 3}, 16},
      {"no property", {{0, 0, 0, 0}}, {Next::Failed}, {0}, 0},
      {"format the protocol has not", {{1, 24, 3, 0}}, {Next::Failed}, {0}, 0},
      {"a turn that moves nothing", {{1, 8, 0, 100}}, {Next::Failed}, {0}, 0},
      {"announced past the bound", {{1, 8, 4, MAX}}, {Next::Failed}, {0}, 0},
      {"just within the bound", {{1, 8, 4, MAX - 4}}, {Next::More}, {1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PropertyPieces pieces;
    std::vector<unsigned char> expected;
    for (size_t i = 0; i < c.turns.size(); ++i) {
      const Turn& t = c.turns[i];
      // Xlib hands out format-32 items as longs, so the buffer must be sized by long. The invalid
      // format 24 falls to one byte an item, which is enough as it is refused by its format.
      const size_t unit = t.format == 32 ? sizeof(long) : t.format == 16 ? 2 : 1;
      std::vector<unsigned char> data(t.items * unit);
      // Each turn starts its pattern 16 higher than the one before, so turns lost or joined in the
      // wrong order show in the comparison.
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<unsigned char>(i * 16 + k);
      EXPECT_EQ(pieces.add(t.type, t.format, t.items, t.after, data.data()), c.nexts[i]);
      EXPECT_EQ(pieces.offset(), c.offsets[i]);
      expected.insert(expected.end(), data.begin(), data.end());
    }
    // Only a completed property is taken; for the other cases the bytes column means nothing.
    if (c.nexts.back() == Next::Whole) {
      const auto bytes = pieces.take();
      EXPECT_EQ(bytes.size(), c.bytes);
      EXPECT_EQ(bytes, std::vector<uint8_t>(expected.begin(), expected.end()));
    }
  }
}

TEST(ClipboardProperty, AnIncrementalTransferEndsAtItsEmptyChunkOrAtTheBound) {
  IncrementalTransfer transfer;
  const std::string a = "primeiro ", b = "segundo";
  EXPECT_EQ(transfer.add({reinterpret_cast<const uint8_t*>(a.data()), a.size()}),
            IncrementalTransfer::Next::More);
  EXPECT_EQ(transfer.add({reinterpret_cast<const uint8_t*>(b.data()), b.size()}),
            IncrementalTransfer::Next::More);
  // An empty chunk is the end mark of an incremental transfer, so it completes the data and adds
  // nothing to it.
  EXPECT_EQ(transfer.add({}), IncrementalTransfer::Next::Whole);
  const auto whole = transfer.take();
  EXPECT_EQ(std::string(whole.begin(), whole.end()), "primeiro segundo");

  IncrementalTransfer big;
  // Two halves fill the bound and are still accepted; the single byte after them is what goes
  // over.
  const std::vector<uint8_t> chunk(rdp::cliprdr::MAX_FORMAT_DATA / 2, 'x');
  EXPECT_EQ(big.add(chunk), IncrementalTransfer::Next::More);
  EXPECT_EQ(big.add(chunk), IncrementalTransfer::Next::More);
  EXPECT_EQ(big.add(std::vector<uint8_t>(1, 'y')), IncrementalTransfer::Next::TooLarge);
}

TEST(ClipboardProperty, TargetsAreTheLongsOfTheProperty) {
  const unsigned long atoms[] = {301, 31, 1u << 30};
  // With 8-byte longs this is 27 bytes, which hold three whole atoms and a rest of 3.
  std::vector<uint8_t> bytes(sizeof atoms + 3);  // a trailing part of a long is dropped
  std::memcpy(bytes.data(), atoms, sizeof atoms);
  EXPECT_EQ(atoms_from_property(bytes),
            std::vector<unsigned long>(std::begin(atoms), std::end(atoms)));
  EXPECT_TRUE(atoms_from_property({}).empty());
}

// One step of a read, at a time in milliseconds from its request.
struct ReadStep {
  // Notify is the owner's answer, Take a property read with its bytes and type, Unreadable a
  // property read that failed, and Wait time passing without an event.
  enum Kind { Notify, Take, Unreadable, Wait } kind;
  // Counted from the start of the read, not from the step before, so the times within a case only
  // grow.
  long at_ms;
  unsigned long target, property;  // Notify
  std::string bytes;               // Take
  unsigned long type;              // Take
};
// A property of 0 is the X protocol's None, by which an owner refuses the conversion.
ReadStep notify(long at, unsigned long target, unsigned long property) {
  return {ReadStep::Notify, at, target, property, "", 0};
}
ReadStep take(long at, std::string bytes, unsigned long type) {
  return {ReadStep::Take, at, 0, 0, std::move(bytes), type};
}
ReadStep unreadable(long at) {
  return {ReadStep::Unreadable, at, 0, 0, "", 0};
}
ReadStep wait(long at) {
  return {ReadStep::Wait, at, 0, 0, "", 0};
}

// Each case plays its steps against one SelectionRead. The limit for a step starts anew whenever a
// chunk arrives, while the total limit runs from the request and is not extended.
TEST(ClipboardProperty, AReadTakesOnlyItsOwnAnswerAndEndsWithinItsLimits) {
  constexpr unsigned long T = 10, P = 20, OTHER_P = 21, INCR = 30, TEXT = 31;
  using S = SelectionRead::State;
  using F = SelectionRead::Failure;
  using K = ReadStep::Kind;
  // The cases are built from the limits themselves. At step - 1 a read is still waiting and at
  // step it has timed out, so the deadline itself is already too late; after a chunk at 1 ms, the
  // same moment is step + 1.
  const long step = READ_STEP_LIMIT.count(), total = READ_TOTAL_LIMIT.count();
  struct Case {
    const char* name;
    std::vector<ReadStep> steps;
    S state;
    F failure;
    std::string bytes;
  };
  // The property of type INCR only announces the transfer. Its "\x10" is a size hint and not
  // content, which is why the chunks "ab" and "cd" give "abcd" with nothing before them.
  const Case cases[] = {
      {"answered at once", {notify(0, T, P), take(1, "abc", TEXT)}, S::Whole, F::Nothing, "abc"},
      {"a late answer of another target or property is ignored",
       {notify(100, T + 1, P), notify(200, T, OTHER_P), notify(300, T, P), take(301, "mine", TEXT)},
       S::Whole,
       F::Nothing,
       "mine"},
      {"refused", {notify(50, T, 0)}, S::Failed, F::Refused, ""},
      {"a refusal for another target is ignored",
       {notify(50, T + 1, 0), wait(step - 1)},
       S::Asked,
       F::Nothing,
       ""},
      {"no answer within the step limit", {wait(step - 1), wait(step)}, S::Failed, F::TimedOut, ""},
      {"incremental, in chunks, up to the empty one",
       {notify(0, T, P), take(1, "\x10", INCR), take(2000, "ab", TEXT), take(4000, "cd", TEXT),
        take(5000, "", TEXT)},
       S::Whole,
       F::Nothing,
       "abcd"},
      {"a trickle is cut at the total limit although each chunk came in time",
       {notify(0, T, P), take(1, "\x10", INCR), take(3000, "ab", TEXT), take(6000, "cd", TEXT),
        take(9000, "ef", TEXT), wait(total)},
       S::Failed,
       F::TimedOut,
       ""},
      {"a chunk later than the step limit",
       {notify(0, T, P), take(1, "\x10", INCR), wait(step + 1)},
       S::Failed,
       F::TimedOut,
       ""},
      {"a property that cannot be read",
       {notify(0, T, P), unreadable(1)},
       S::Failed,
       F::Unreadable,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed starting point of the clock; every later time is computed from it, so the limits are
    // tested without sleeping.
    const SelectionRead::Clock::time_point start{};
    SelectionRead read(T, P, INCR, start);
    for (const auto& s : c.steps) {
      const auto now = start + std::chrono::milliseconds(s.at_ms);
      switch (s.kind) {
        case K::Notify:
          (void)read.notified(s.target, s.property);
          break;
        case K::Take:
          read.property_taken(std::vector<uint8_t>(s.bytes.begin(), s.bytes.end()), s.type, now);
          break;
        // No value means the read failed, whereas an empty vector would be a chunk that ends an
        // incremental transfer.
        case K::Unreadable:
          read.property_taken(std::nullopt, TEXT, now);
          break;
        case K::Wait:
          read.waited(now);
          break;
      }
      // Checked after every step, because the new step limit given by a late chunk must be cut
      // short at the total limit.
      EXPECT_LE(read.deadline(), start + READ_TOTAL_LIMIT);
    }
    EXPECT_EQ(read.state(), c.state);
    EXPECT_EQ(read.failure(), c.failure);
    // Taken after failures too: a read that timed out gives nothing, even when chunks such as
    // "ab", "cd" and "ef" had already arrived.
    const auto got = read.take();
    EXPECT_EQ(std::string(got.begin(), got.end()), c.bytes);
  }
}

}  // namespace
}  // namespace tarnhollow::session_rdp::clipboard
