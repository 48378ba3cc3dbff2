// The catalog as the desktop application drives it: through the C interface of the built
// library, with an observer that records every snapshot, event and release. The sign-in runs
// against the identity provider peer and the service peer; accesses open through the session
// stand-in next to this program.
#include <dlfcn.h>
#include <stdlib.h>

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "catalog-ffi/c_api.h"
#include "catalog-ffi/wire/wire.hpp"
#include "core/vault.hpp"
#include "platform/tests/keyring_support.hpp"
#include "tests/support/node_peer.hpp"
#include "tests/support/peer_control.hpp"

namespace fs = std::filesystem;
namespace th = tarnhollow;
namespace cat = tarnhollow::catalog;

namespace {

// ---- The library, loaded as the application loads it ----

struct Library {
  void* handle = ::dlopen(TARNHOLLOW_CATALOG_FFI_PATH, RTLD_NOW | RTLD_LOCAL);
  template <class F>
  F* fn(const char* name) const {
    auto* f = reinterpret_cast<F*>(::dlsym(handle, name));
    if (f == nullptr) throw std::runtime_error(name);
    return f;
  }
};
const Library& lib() {
  static Library l;
  return l;
}

ByteBuffer from_bytes(const std::vector<uint8_t>& bytes) {
  CallStatus st{};
  ForeignBytes fb{static_cast<int32_t>(bytes.size()), bytes.data()};
  return lib().fn<ByteBuffer(ForeignBytes, CallStatus*)>(
      "ffi_tarnhollow_catalog_ffi_buffer_from_bytes")(fb, &st);
}
void free_buffer(ByteBuffer b) {
  CallStatus st{};
  lib().fn<void(ByteBuffer, CallStatus*)>("ffi_tarnhollow_catalog_ffi_buffer_free")(b, &st);
}

// ---- The recording observer ----

struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<cat::Snapshot> snapshots;
  std::vector<cat::ShellEvent> events;
  std::vector<std::string> order;  // "snapshot", "event", "free"
  int freed = 0;
  bool fail = false;  // answer the next snapshot with a failure status
};
Record rec;

void observer_free(uint64_t) {
  std::lock_guard lock(rec.mutex);
  ++rec.freed;
  rec.order.push_back("free");
  rec.changed.notify_all();
}
uint64_t observer_clone(uint64_t h) {
  return h;
}
void observer_on_snapshot(uint64_t, ByteBuffer b, void*, CallStatus* status) {
  auto snapshot = cat::wire::read_strict<cat::Snapshot>(
      std::span<const uint8_t>(b.data, static_cast<size_t>(b.len)));
  free_buffer(b);
  std::lock_guard lock(rec.mutex);
  if (rec.fail) {
    status->code = CALL_ERROR;
    return;
  }
  EXPECT_TRUE(snapshot) << snapshot.error().message();
  if (snapshot) rec.snapshots.push_back(std::move(*snapshot));
  rec.order.push_back("snapshot");
  rec.changed.notify_all();
}
void observer_on_event(uint64_t, ByteBuffer b, void*, CallStatus*) {
  auto event = cat::wire::read_strict<cat::ShellEvent>(
      std::span<const uint8_t>(b.data, static_cast<size_t>(b.len)));
  free_buffer(b);
  std::lock_guard lock(rec.mutex);
  if (event) rec.events.push_back(*event);
  rec.order.push_back("event");
  rec.changed.notify_all();
}
const ObserverTable table = {observer_free, observer_clone, observer_on_snapshot,
                             observer_on_event};

// Waits (with a deadline) until `pred` holds for the record; returns whether it did.
bool wait_for(const std::function<bool(const Record&)>& pred,
              std::chrono::seconds deadline = std::chrono::seconds(60)) {
  std::unique_lock lock(rec.mutex);
  return rec.changed.wait_for(lock, deadline, [&] { return pred(rec); });
}
size_t snapshot_count() {
  std::lock_guard lock(rec.mutex);
  return rec.snapshots.size();
}
cat::Snapshot last_snapshot() {
  std::lock_guard lock(rec.mutex);
  return rec.snapshots.back();
}
template <class S>
bool status_is(const cat::Snapshot& s) {
  return std::holds_alternative<S>(s.status);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- Fixture ----

class CatalogRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib().fn<void(const ObserverTable*)>(
        "tarnhollow_catalog_ffi_fn_init_callback_vtable_catalogobserver")(&table);
    // The first catalog of the process opens the log in the data folder: a private one.
    data_ = fs::temp_directory_path() / ("th-catalog-run-" + std::to_string(::getpid()));
    fs::remove_all(data_);
    fs::create_directories(data_);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  // Job threads outlive their catalog and must not be cut off by the end of the process; the
  // tickers (one per catalog) sleep until their next tick and touch nothing on the way out.
  static void TearDownTestSuite() {
    auto threads = [] {
      size_t n = 0;
      for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
      return n;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (threads() > 1 + catalogs_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::remove_all(data_);
  }

  void SetUp() override {
    std::lock_guard lock(rec.mutex);
    rec.snapshots.clear();
    rec.events.clear();
    rec.order.clear();
    rec.freed = 0;
    rec.fail = false;
  }

  uint64_t create() {
    CallStatus st{};
    uint64_t h = lib().fn<uint64_t(uint64_t, ByteBuffer, CallStatus*)>(
        "tarnhollow_catalog_ffi_fn_constructor_catalog_new")(1, from_bytes({0}), &st);
    EXPECT_EQ(st.code, CALL_SUCCESS);
    if (h != 0) ++catalogs_;
    return h;
  }
  void dispatch(uint64_t handle, const cat::Action& action) {
    auto size = cat::wire::encoded_size(action);
    ASSERT_TRUE(size);
    std::vector<uint8_t> bytes(*size);
    cat::wire::encode_into(action, bytes.data());
    CallStatus st{};
    // Each call consumes one reference: the caller clones first, as the application does.
    lib().fn<uint64_t(uint64_t, CallStatus*)>("tarnhollow_catalog_ffi_fn_clone_catalog")(handle,
                                                                                         &st);
    lib().fn<void(uint64_t, ByteBuffer, CallStatus*)>(
        "tarnhollow_catalog_ffi_fn_method_catalog_dispatch")(handle, from_bytes(bytes), &st);
    EXPECT_EQ(st.code, CALL_SUCCESS);
  }
  void release(uint64_t handle) {
    CallStatus st{};
    lib().fn<void(uint64_t, CallStatus*)>("tarnhollow_catalog_ffi_fn_free_catalog")(handle, &st);
    EXPECT_EQ(st.code, CALL_SUCCESS);
  }
  // Releases and waits for the executor to let the observer go.
  void close(uint64_t handle) {
    release(handle);
    EXPECT_TRUE(wait_for([](const Record& r) { return r.freed == 1; }));
  }
  static std::string log_text() { return read_file(data_ / "tarnhollow" / "tarnhollow.log"); }

  static fs::path data_;
  static size_t catalogs_;
};
fs::path CatalogRun::data_;
size_t CatalogRun::catalogs_ = 0;

// An endpoint where nothing answers: every job fails at once.
struct Unreachable {
  Unreachable() {
    ::setenv("TARNHOLLOW_API_URL", "http://127.0.0.1:9", 1);
    ::setenv("TARNHOLLOW_ISSUER", "http://127.0.0.1:9/realms/none", 1);
  }
};

}  // namespace

TEST_F(CatalogRun, StartsLoadingAndReleaseHandlesQueuedActionsThenFreesOnce) {
  Unreachable env;
  uint64_t h = create();
  ASSERT_NE(h, 0u);
  // The first snapshot shows the catalog loading; the restore and the update check each give
  // one more.
  ASSERT_TRUE(wait_for([](const Record& r) { return r.snapshots.size() >= 3; }));
  EXPECT_TRUE(status_is<cat::status::Loading>(rec.snapshots[0]));
  EXPECT_EQ(rec.snapshots[0].version, "0.7.2");
  ASSERT_EQ(snapshot_count(), 3u);

  // Two actions, then the last release at once: both are handled, then the observer goes.
  dispatch(h, cat::action::SearchChanged{"fin"});
  dispatch(h, cat::action::SearchChanged{"financeiro"});
  // A link that does not parse is dropped without a snapshot.
  dispatch(h, cat::action::LinkOpened{"https://example.com/x"});
  close(h);
  std::lock_guard lock(rec.mutex);
  ASSERT_EQ(rec.snapshots.size(), 5u);
  EXPECT_EQ(rec.snapshots[3].search, "fin");
  EXPECT_EQ(rec.snapshots[4].search, "financeiro");
  EXPECT_EQ(rec.order.back(), "free");
  EXPECT_EQ(rec.freed, 1);
}

TEST_F(CatalogRun, FailingObserverEndsTheExecutorVisibly) {
  Unreachable env;
  {
    std::lock_guard lock(rec.mutex);
    rec.fail = true;
  }
  uint64_t h = create();
  ASSERT_NE(h, 0u);
  // The executor ends at the failed call and releases the observer.
  ASSERT_TRUE(wait_for([](const Record& r) { return r.freed == 1; }));
  // Later actions are accepted and dropped.
  dispatch(h, cat::action::PanelToggled{});
  release(h);
  EXPECT_NE(log_text().find("ERROR tarnhollow_catalog_ffi::runtime: observador falhou: Callback "
                            "interface method returned unexpected error"),
            std::string::npos)
      << log_text();
  std::lock_guard lock(rec.mutex);
  EXPECT_TRUE(rec.snapshots.empty());
  EXPECT_EQ(rec.freed, 1);
}
