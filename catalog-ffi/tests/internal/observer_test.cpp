// Calls into the application's observer: the value arrives in a buffer of its own, a failure
// status becomes the library's failure text, and the handle is released exactly once.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog-ffi/call.hpp"
#include "catalog-ffi/catalog.hpp"

namespace catalog = tarnhollow::catalog;
namespace ffi = tarnhollow::catalog::ffi;
namespace wire = tarnhollow::catalog::wire;

namespace {

// What the observer answers next, and what it saw.
struct Script {
  // Zero is success, so a freshly reset script accepts every call.
  int8_t code = 0;
  std::string text;
  std::vector<catalog::Snapshot> snapshots;
  std::vector<catalog::ShellEvent> events;
  // Releases counted per handle. Looking up a handle that was never released adds it with 0, so
  // the tests can compare without checking for it first.
  std::map<uint64_t, int> freed;
};
// Global because the table's entries capture nothing and have no other place to keep what they
// saw.
Script script;

// Empty text leaves `error_buf` as the caller set it up, which is how the case with code 2 and no
// text is made.
void answer(CallStatus* status) {
  status->code = script.code;
  if (!script.text.empty()) status->error_buf = *ffi::string_buffer(script.text);
}

// The entries stand in this order: release, clone, snapshot, event.
const ObserverTable table = {
    [](uint64_t handle) { ++script.freed[handle]; },
    [](uint64_t) -> uint64_t { return 0; },
    [](uint64_t, ByteBuffer b, void* out, CallStatus* status) {
      // Decoded before the release, because the reader works directly on the buffer's memory. A
      // value that cannot be read is not recorded, and the size checks in the test then fail.
      auto s = wire::read_lenient<catalog::Snapshot>({b.data, static_cast<size_t>(b.len)});
      ffi::release(b);
      if (s) script.snapshots.push_back(*s);
      answer(status);
    },
    [](uint64_t, ByteBuffer b, void* out, CallStatus* status) {
      auto e = wire::read_lenient<catalog::ShellEvent>({b.data, static_cast<size_t>(b.len)});
      ffi::release(b);
      if (e) script.events.push_back(*e);
      answer(status);
    },
};

TEST(Observer, DeliversValuesAndReportsFailureStatuses) {
  script = {};
  {
    catalog::Observer observer(9, &table);
    catalog::Snapshot snapshot;
    snapshot.search = "srv";
    snapshot.status = catalog::status::Loading{};
    ASSERT_TRUE(observer.on_snapshot(snapshot).has_value());
    ASSERT_TRUE(observer.on_event(catalog::ShellEvent::Quit).has_value());
    ASSERT_EQ(script.snapshots.size(), 1u);
    EXPECT_TRUE(script.snapshots[0] == snapshot);
    ASSERT_EQ(script.events.size(), 1u);
    EXPECT_EQ(script.events[0], catalog::ShellEvent::Quit);

    struct Case {
      int8_t code;
      std::string text;
      std::string failure;
    };
    // Code 1 gives a fixed message and ignores the text sent with it. Codes 2 and 7 both give the
    // general failure with the text appended, even when it is empty.
    const Case cases[] = {
        {1, "declared", "Callback interface method returned unexpected error"},
        {2, "boom", "Callback interface failure: boom"},
        {2, "", "Callback interface failure: "},
        {7, "odd", "Callback interface failure: odd"},
    };
    for (const Case& c : cases) {
      script.code = c.code;
      script.text = c.text;
      auto r = observer.on_event(catalog::ShellEvent::FocusWorkspaceSearch);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.failure);
      auto s = observer.on_snapshot(catalog::Snapshot{});
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.failure);
    }
    // Ten calls have been made by now, eight of them failed, and none may have released the
    // handle; that waits for the end of the scope.
    EXPECT_EQ(script.freed[9], 0);
  }
  EXPECT_EQ(script.freed[9], 1);

  // A moved-from observer releases nothing; the new owner releases once.
  {
    catalog::Observer a(11, &table);
    catalog::Observer b(std::move(a));
  }
  // Both observers are destroyed by now, so a count of 2 would mean the moved-from one released
  // the handle as well.
  EXPECT_EQ(script.freed[11], 1);
}

}  // namespace
