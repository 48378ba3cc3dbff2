// The catalog as the desktop application drives it: through the C interface of the built
// library, with an observer that records every snapshot, event and release. The sign-in runs
// against the identity provider peer and the service peer; accesses open through the session
// stand-in next to this program.
#include <dlfcn.h>
#include <stdlib.h>
#include <strings.h>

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

#include "base/base64.hpp"
#include "base/json.hpp"
#include "catalog-ffi/c_api.h"
#include "catalog-ffi/wire/wire.hpp"
#include "core/vault.hpp"
#include "core/version.hpp"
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
    // Unnamed threads carry the program's name; the libraries' own threads are named.
    auto threads = [] {
      const std::string own = read_file("/proc/self/comm");
      size_t n = 0;
      for (auto& e : fs::directory_iterator("/proc/self/task"))
        if (read_file(e.path() / "comm") == own) ++n;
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
  EXPECT_EQ(rec.snapshots[0].version, tarnhollow::kVersion);  // the build's own
  ASSERT_EQ(snapshot_count(), 3u);

  // Two actions, then the last release at once: both are handled, then the observer goes.
  dispatch(h, cat::action::SearchChanged{"fin"});
  dispatch(h, cat::action::SearchChanged{"financeiro"});
  // A link that does not parse is dropped without a snapshot.
  dispatch(h, cat::action::LinkOpened{"https://example.com/x"});
  // Choosing a workspace without a session records it and asks the service nothing.
  dispatch(h, cat::action::WorkspaceSelected{"acme"});
  close(h);
  EXPECT_NE(log_text().find("WARN tarnhollow_catalog_ffi::runtime: chamada à api sem sessão"),
            std::string::npos)
      << log_text();
  EXPECT_NE(read_file(data_ / "tarnhollow" / "state.json").find("acme"), std::string::npos);
  std::lock_guard lock(rec.mutex);
  ASSERT_EQ(rec.snapshots.size(), 6u);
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

namespace {

uint32_t pixel(const std::vector<uint8_t>& png_bytes, int x, int y, int* width, int* height) {
  struct Cursor {
    const std::vector<uint8_t>* data;
    size_t pos = 0;
  } cursor{&png_bytes};
  auto read = [](void* c, unsigned char* out, unsigned int n) -> cairo_status_t {
    auto* cur = static_cast<Cursor*>(c);
    if (cur->pos + n > cur->data->size()) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, cur->data->data() + cur->pos, n);
    cur->pos += n;
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read, &cursor);
  uint32_t v = 0;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    *width = cairo_image_surface_get_width(s);
    *height = cairo_image_surface_get_height(s);
    std::memcpy(&v, cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + x * 4,
                4);
  }
  cairo_surface_destroy(s);
  return v;
}

const cat::AccessItem* find_access(const cat::Snapshot& s, std::string_view id) {
  for (const auto& section : s.sections)
    for (const auto& item : section.items)
      if (item.id == id) return &item;
  return nullptr;
}

bool icons_loaded(const cat::Snapshot& s) {
  const auto* desk = find_access(s, "desk-01");
  const auto* app = find_access(s, "app-excel");
  return desk != nullptr && desk->icon && app != nullptr && app->icon;
}

}  // namespace

TEST_F(CatalogRun, SignedInCatalogRenewsLaunchesLearnsAndSignsOut) {
  TH_REQUIRE_KEYRING();
  th::test::KeyringTestLock keyring;
  ASSERT_TRUE(th::vault::clear());
  th::testing::NodePeer idp("tests/peers/idp.mjs");
  const std::string issuer = idp.base_url() + "/realms/tarnhollow";
  th::testing::NodePeer service("tests/peers/service.mjs", {"--issuer", issuer});
  auto control = [&](const std::string& method, const std::string& path, const std::string& body) {
    return th::testing::control_peer(service.base_url(), method, path, body);
  };
  const fs::path session = data_ / "session";
  fs::create_directories(session);
  ::setenv("TARNHOLLOW_API_URL", service.base_url().c_str(), 1);
  ::setenv("TARNHOLLOW_ISSUER", issuer.c_str(), 1);
  ::setenv("BROWSER", (std::string(TARNHOLLOW_SOURCE_DIR) + "/tests/peers/test-browser.sh").c_str(),
           1);
  ::setenv("TARNHOLLOW_TEST_BROWSER_LOG", (data_ / "browser.log").c_str(), 1);
  ::setenv("TH_SESSION_DIR", session.c_str(), 1);

  // The first catalog request is refused as unauthorised: renewed once and repeated.
  control("POST", "/__control/respond",
          R"({"method":"GET","path":"/api/v1/workspaces/acme/catalog","status":401,"times":1})");

  uint64_t h = create();
  ASSERT_NE(h, 0u);
  // Nothing saved: the restore ends signed out.
  ASSERT_TRUE(wait_for([](const Record& r) {
    return !r.snapshots.empty() && status_is<cat::status::LoggedOut>(r.snapshots.back());
  }));
  dispatch(h, cat::action::LoginPressed{});
  ASSERT_TRUE(wait_for([](const Record& r) {
    return !r.snapshots.empty() && status_is<cat::status::Ready>(r.snapshots.back()) &&
           icons_loaded(r.snapshots.back());
  })) << read_file(data_ / "browser.log");
  cat::Snapshot ready = last_snapshot();
  EXPECT_EQ(ready.user.name, "Ana Souza");
  ASSERT_TRUE(ready.current_workspace);
  EXPECT_EQ(ready.current_workspace->alias, "acme");

  // The SVG icon arrives as a 128 x 128 PNG filled with its colour; the PNG one unchanged.
  const auto* desk = find_access(ready, "desk-01");
  EXPECT_EQ(desk->icon->mime, "image/png");
  int w = 0, hgt = 0;
  EXPECT_EQ(pixel(desk->icon->data.vector(), 64, 64, &w, &hgt), 0xff3366ccu);
  EXPECT_EQ(pixel(desk->icon->data.vector(), 0, 127, &w, &hgt), 0xff3366ccu);
  EXPECT_EQ(w, 128);
  EXPECT_EQ(hgt, 128);
  EXPECT_EQ(find_access(ready, "app-excel")->icon->mime, "image/png");

  // Two catalog requests, the second with the renewed token.
  auto requests = th::json::parse(control("GET", "/__control/requests", ""));
  ASSERT_TRUE(requests);
  std::vector<std::string> catalog_auth;
  for (const auto& r : requests->as_array()) {
    if (r.find("path")->as_string() != "/api/v1/workspaces/acme/catalog") continue;
    for (const auto& pair : r.find("headers")->as_array())
      if (strcasecmp(pair.as_array()[0].as_string().c_str(), "authorization") == 0)
        catalog_auth.push_back(pair.as_array()[1].as_string());
  }
  ASSERT_EQ(catalog_auth.size(), 2u);
  EXPECT_NE(catalog_auth[0], catalog_auth[1]);

  // Opening the access: the launch request on the stand-in's input, the first report, then a
  // later report that teaches the access a new credential.
  std::ofstream(session / "reply")
      << "{\"logon\":\"ok\"}\n"
      << R"({"logon":"ok","credential":{"id":"cred-new","username":"bia","domain":"ACME"}})"
      << "\n";
  dispatch(h, cat::action::AccessClicked{"desk-01"});
  ASSERT_TRUE(wait_for([&](const Record&) { return fs::exists(session / "stdin"); }));
  auto opening = th::json::parse(read_file(session / "stdin"));
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->find("kind")->as_string(), "rdp");
  EXPECT_EQ(opening->find("name")->as_string(), "Financeiro");
  EXPECT_EQ(opening->find("icon")->as_string(), th::base64::encode(desk->icon->data));
  EXPECT_EQ(opening->find("credentialId")->as_string(), "cred-pw-1");
  EXPECT_NE(opening->find("grant"), nullptr);
  // OpenFinished clears the "connecting as" line.
  ASSERT_TRUE(wait_for([](const Record& r) { return !r.snapshots.back().connecting_as; }));
  size_t before = snapshot_count();
  std::ofstream(session / "go-2") << "";
  ASSERT_TRUE(wait_for([&](const Record& r) { return r.snapshots.size() > before; }));
  // The next launch uses the learned credential.
  fs::remove(session / "stdin");
  fs::remove(session / "go-2");
  std::ofstream(session / "reply") << "{\"logon\":\"ok\"}\n";
  dispatch(h, cat::action::AccessClicked{"desk-01"});
  ASSERT_TRUE(wait_for([&](const Record&) { return fs::exists(session / "stdin"); }));
  auto second = th::json::parse(read_file(session / "stdin"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->find("credentialId")->as_string(), "cred-new");

  // A refused renewal signs out.
  th::testing::control_peer(idp.base_url(), "POST", "/_test/switches", R"({"refuseRefresh":true})");
  control("POST", "/__control/respond",
          R"({"method":"GET","path":"/api/v1/workspaces/acme/catalog","status":401})");
  dispatch(h, cat::action::RefreshPressed{});
  ASSERT_TRUE(wait_for(
      [](const Record& r) { return status_is<cat::status::LoggedOut>(r.snapshots.back()); }));
  close(h);
  (void)th::vault::clear();
}

namespace {

size_t refresh_grants(const std::string& idp_base) {
  auto events = th::json::parse(th::testing::control_peer(idp_base, "GET", "/_test/events", ""));
  size_t n = 0;
  if (!events) return n;
  for (const auto& e : events->as_array()) {
    const auto* grant = e.find("grant_type");
    if (grant != nullptr && grant->is_string() && grant->as_string() == "refresh_token") ++n;
  }
  return n;
}

// The Authorization header of every recorded request to `path`, in order.
std::vector<std::string> authorizations(const std::string& requests_json, std::string_view path) {
  std::vector<std::string> out;
  auto requests = th::json::parse(requests_json);
  if (!requests) return out;
  for (const auto& r : requests->as_array()) {
    if (r.find("path")->as_string() != path) continue;
    for (const auto& pair : r.find("headers")->as_array())
      if (strcasecmp(pair.as_array()[0].as_string().c_str(), "authorization") == 0)
        out.push_back(pair.as_array()[1].as_string());
  }
  return out;
}

}  // namespace

// Jobs whose calls are refused at the same moment cost the provider one renewal and retry with
// its token. A session window that finds the sign-in ended gets the window's own words, and
// when the saved login does not renew here either the catalog shows its sign-in.
TEST_F(CatalogRun, RefusedJobsShareOneRenewalAndAnEndedSignInIsOfferedHere) {
  TH_REQUIRE_KEYRING();
  th::test::KeyringTestLock keyring;
  ASSERT_TRUE(th::vault::clear());
  th::testing::NodePeer idp("tests/peers/idp.mjs");
  const std::string issuer = idp.base_url() + "/realms/tarnhollow";
  th::testing::NodePeer service("tests/peers/service.mjs", {"--issuer", issuer});
  auto control = [&](const std::string& method, const std::string& path, const std::string& body) {
    return th::testing::control_peer(service.base_url(), method, path, body);
  };
  const fs::path session = data_ / "session-2";
  fs::create_directories(session);
  ::setenv("TARNHOLLOW_API_URL", service.base_url().c_str(), 1);
  ::setenv("TARNHOLLOW_ISSUER", issuer.c_str(), 1);
  ::setenv("BROWSER", (std::string(TARNHOLLOW_SOURCE_DIR) + "/tests/peers/test-browser.sh").c_str(),
           1);
  ::setenv("TARNHOLLOW_TEST_BROWSER_LOG", (data_ / "browser-2.log").c_str(), 1);
  ::setenv("TH_SESSION_DIR", session.c_str(), 1);

  // Both icons are refused once with the sign-in's token; a slow provider keeps the first
  // renewal under way while the other job asks.
  const std::string desk_icon = "/api/v1/workspaces/acme/connections/desk-01/icon";
  const std::string app_icon = "/api/v1/workspaces/acme/connections/app-excel/icon";
  for (const auto& path : {desk_icon, app_icon})
    control("POST", "/__control/respond",
            R"({"method":"GET","path":")" + path + R"(","status":401,"times":1})");
  th::testing::control_peer(idp.base_url(), "POST", "/_test/switches", R"({"tokenDelayMs":1000})");

  uint64_t h = create();
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(wait_for([](const Record& r) {
    return !r.snapshots.empty() && status_is<cat::status::LoggedOut>(r.snapshots.back());
  }));
  dispatch(h, cat::action::LoginPressed{});
  ASSERT_TRUE(wait_for([](const Record& r) {
    return !r.snapshots.empty() && status_is<cat::status::Ready>(r.snapshots.back()) &&
           icons_loaded(r.snapshots.back());
  })) << read_file(data_ / "browser-2.log");

  EXPECT_EQ(refresh_grants(idp.base_url()), 1u);
  const std::string requests = control("GET", "/__control/requests", "");
  auto desk = authorizations(requests, desk_icon);
  auto app = authorizations(requests, app_icon);
  ASSERT_EQ(desk.size(), 2u);
  ASSERT_EQ(app.size(), 2u);
  EXPECT_EQ(desk[0], app[0]);
  EXPECT_NE(desk[1], desk[0]);
  EXPECT_EQ(desk[1], app[1]);

  // The session window could not start for want of a usable sign-in: its "error" line shows as
  // the warning, and the catalog renews its own saved login to learn whether it has ended too.
  const std::string program_text =
      "Sua sessão expirou ou foi encerrada. Rode `tarnhollow login` para entrar de novo.";
  auto warned = [&](const Record& r) {
    const auto& w = r.snapshots.back().warning;
    return w && *w == program_text;
  };
  std::ofstream(session / "reply") << R"({"logon":"error","message":")" << program_text << "\"}\n";
  th::testing::control_peer(idp.base_url(), "POST", "/_test/switches", R"({"tokenDelayMs":0})");
  dispatch(h, cat::action::AccessClicked{"desk-01"});
  ASSERT_TRUE(wait_for(warned));
  // The saved login still renews here: the catalog stays signed in.
  ASSERT_TRUE(wait_for([&](const Record&) { return refresh_grants(idp.base_url()) == 2u; }));
  dispatch(h, cat::action::WarningDismissed{});
  ASSERT_TRUE(wait_for([](const Record& r) { return !r.snapshots.back().warning; }));
  EXPECT_TRUE(status_is<cat::status::Ready>(last_snapshot()));

  // Ended here too: the catalog shows its sign-in.
  th::testing::control_peer(idp.base_url(), "POST", "/_test/switches", R"({"refuseRefresh":true})");
  fs::remove(session / "stdin");
  dispatch(h, cat::action::AccessClicked{"desk-01"});
  ASSERT_TRUE(wait_for(
      [](const Record& r) { return status_is<cat::status::LoggedOut>(r.snapshots.back()); }));
  close(h);
  (void)th::vault::clear();
}
