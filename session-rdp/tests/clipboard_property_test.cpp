// The clipboard's property reading without a display: turns put together at the offsets the
// server counts in, the refusals that keep a hostile property from growing or looping, and
// incremental transfers up to their empty chunk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rdp/cliprdr.hpp"
#include "session-rdp/clipboard/x11_property.hpp"

namespace tarnhollow::session_rdp::clipboard {
namespace {

using Next = PropertyPieces::Next;

struct Turn {
  unsigned long type;
  int format;
  unsigned long items;
  unsigned long after;
};

TEST(ClipboardProperty, TurnsArePutTogetherOrRefused) {
  constexpr unsigned long MAX = rdp::cliprdr::MAX_FORMAT_DATA;
  struct Case {
    const char* name;
    std::vector<Turn> turns;
    std::vector<Next> nexts;
    std::vector<long> offsets;  // after each turn
    size_t bytes;               // when whole
  };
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
      const size_t unit = t.format == 32 ? sizeof(long) : t.format == 16 ? 2 : 1;
      std::vector<unsigned char> data(t.items * unit);
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<unsigned char>(i * 16 + k);
      EXPECT_EQ(pieces.add(t.type, t.format, t.items, t.after, data.data()), c.nexts[i]);
      EXPECT_EQ(pieces.offset(), c.offsets[i]);
      expected.insert(expected.end(), data.begin(), data.end());
    }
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
  EXPECT_EQ(transfer.add({}), IncrementalTransfer::Next::Whole);
  const auto whole = transfer.take();
  EXPECT_EQ(std::string(whole.begin(), whole.end()), "primeiro segundo");

  IncrementalTransfer big;
  const std::vector<uint8_t> chunk(rdp::cliprdr::MAX_FORMAT_DATA / 2, 'x');
  EXPECT_EQ(big.add(chunk), IncrementalTransfer::Next::More);
  EXPECT_EQ(big.add(chunk), IncrementalTransfer::Next::More);
  EXPECT_EQ(big.add(std::vector<uint8_t>(1, 'y')), IncrementalTransfer::Next::TooLarge);
}

TEST(ClipboardProperty, TargetsAreTheLongsOfTheProperty) {
  const unsigned long atoms[] = {301, 31, 1u << 30};
  std::vector<uint8_t> bytes(sizeof atoms + 3);  // a trailing part of a long is dropped
  std::memcpy(bytes.data(), atoms, sizeof atoms);
  EXPECT_EQ(atoms_from_property(bytes),
            std::vector<unsigned long>(std::begin(atoms), std::end(atoms)));
  EXPECT_TRUE(atoms_from_property({}).empty());
}

}  // namespace
}  // namespace tarnhollow::session_rdp::clipboard
