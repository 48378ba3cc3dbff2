// A scripted stand-in for the catalog library: the same C interface, no catalog behind it.
// It replays snapshots (raw interface bytes) to the registered observer and records every
// action it receives, hex-encoded, one per line, so tests see exactly what the window sent.
//
// Environment, read at each call:
//   TARNHOLLOW_STANDIN_DIR         folder of the script: "snapshots" (each snapshot as a u32
//                                  big-endian length and its bytes), replayed in order when a
//                                  catalog is created; "log" receives the record lines
//   TARNHOLLOW_STANDIN_BAD_CHECKSUM  name of one checksum export (without the common prefix)
//                                  that answers a wrong value
//   TARNHOLLOW_STANDIN_DISPATCH_FAIL "empty": dispatch fails with status 2 and no message
//   TARNHOLLOW_STANDIN_UPDATE      "1": apply_pending_update answers true
//   TARNHOLLOW_STANDIN_T_FAIL      "1": t fails with status 2 and a message
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

extern "C" {
struct ByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
};
struct CallStatus {
  int8_t code;
  ByteBuffer error_buf;
};
struct ObserverTable {
  void (*free)(uint64_t);
  uint64_t (*clone)(uint64_t);
  void (*on_snapshot)(uint64_t, ByteBuffer, void*, CallStatus*);
  void (*on_event)(uint64_t, ByteBuffer, void*, CallStatus*);
};
}

namespace {

ObserverTable* g_table = nullptr;
std::mutex g_log_mutex;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void record(const std::string& line) {
  std::string dir = env("TARNHOLLOW_STANDIN_DIR");
  if (dir.empty()) return;
  std::lock_guard lock(g_log_mutex);
  std::ofstream out(dir + "/log", std::ios::app);
  out << line << "\n";
}

std::string hex(const uint8_t* data, uint64_t len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint64_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

ByteBuffer make(const void* data, size_t len) {
  ByteBuffer b{len, len, static_cast<uint8_t*>(std::malloc(len ? len : 1))};
  if (len) std::memcpy(b.data, data, len);
  return b;
}
void release(ByteBuffer b) {
  std::free(b.data);
}

uint16_t checksum(const char* name, uint16_t value) {
  return env("TARNHOLLOW_STANDIN_BAD_CHECKSUM") == name ? static_cast<uint16_t>(value ^ 0x5a5a)
                                                        : value;
}

struct Catalog {
  uint64_t observer;
  std::atomic<int> refs{1};
  std::vector<std::jthread> threads;
};

// Calls back on a thread of its own, as the library's executor does, and records the status
// the application answered.
void deliver(uint64_t observer, const std::vector<uint8_t>& bytes, bool event) {
  CallStatus status{};
  ByteBuffer b = make(bytes.data(), bytes.size());
  (event ? g_table->on_event : g_table->on_snapshot)(observer, b, nullptr, &status);
  if (status.code != 0) {
    std::string text(reinterpret_cast<const char*>(status.error_buf.data),
                     status.error_buf.data ? status.error_buf.len : 0);
    release(status.error_buf);
    record("callback-failed " + std::to_string(status.code) + " " + text);
  }
}

std::vector<std::vector<uint8_t>> scripted_snapshots() {
  std::vector<std::vector<uint8_t>> out;
  std::string dir = env("TARNHOLLOW_STANDIN_DIR");
  if (dir.empty()) return out;
  std::ifstream in(dir + "/snapshots", std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  while (pos + 4 <= all.size()) {
    size_t n = (size_t(all[pos]) << 24) | (size_t(all[pos + 1]) << 16) |
               (size_t(all[pos + 2]) << 8) | all[pos + 3];
    pos += 4;
    if (pos + n > all.size()) break;
    out.emplace_back(all.begin() + pos, all.begin() + pos + n);
    pos += n;
  }
  return out;
}

void fail_empty(CallStatus* st) {
  st->code = 2;
  st->error_buf = ByteBuffer{0, 0, nullptr};
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT uint32_t ffi_tarnhollow_catalog_ffi_contract_version() {
  return 30;
}
#define CHECKSUM(name, value)                                \
  EXPORT uint16_t tarnhollow_catalog_ffi_checksum_##name() { \
    return checksum(#name, value);                           \
  }
CHECKSUM(constructor_catalog_new, 19939)
CHECKSUM(func_access_link, 31633)
CHECKSUM(func_agents_page_url, 10574)
CHECKSUM(func_apply_pending_update, 22310)
CHECKSUM(func_install_to_path, 54788)
CHECKSUM(func_t, 3696)
CHECKSUM(func_t_with, 9307)
CHECKSUM(method_catalog_dispatch, 19268)
CHECKSUM(method_catalogobserver_on_event, 53346)
CHECKSUM(method_catalogobserver_on_snapshot, 9537)

EXPORT ByteBuffer ffi_tarnhollow_catalog_ffi_buffer_alloc(uint64_t size, CallStatus*) {
  ByteBuffer b{size, size, static_cast<uint8_t*>(std::calloc(size ? size : 1, 1))};
  return b;
}
EXPORT void ffi_tarnhollow_catalog_ffi_buffer_free(ByteBuffer b, CallStatus*) {
  release(b);
}

EXPORT void tarnhollow_catalog_ffi_fn_init_callback_vtable_catalogobserver(ObserverTable* t) {
  g_table = t;
  record("register");
}

EXPORT uint64_t tarnhollow_catalog_ffi_fn_constructor_catalog_new(uint64_t observer,
                                                                  ByteBuffer link, CallStatus*) {
  record("new " + std::to_string(observer) + " " + hex(link.data, link.len));
  release(link);
  auto* c = new Catalog{observer, {1}, {}};
  auto snapshots = scripted_snapshots();
  if (!snapshots.empty())
    c->threads.emplace_back([observer, snapshots] {
      for (const auto& s : snapshots) deliver(observer, s, false);
    });
  return reinterpret_cast<uint64_t>(c);
}

EXPORT uint64_t tarnhollow_catalog_ffi_fn_clone_catalog(uint64_t handle, CallStatus*) {
  reinterpret_cast<Catalog*>(handle)->refs++;
  return handle;
}

EXPORT void tarnhollow_catalog_ffi_fn_free_catalog(uint64_t handle, CallStatus*) {
  auto* c = reinterpret_cast<Catalog*>(handle);
  if (--c->refs == 0) {
    record("free");
    for (auto& t : c->threads) t.join();
    g_table->free(c->observer);
    delete c;
  }
}

EXPORT void tarnhollow_catalog_ffi_fn_method_catalog_dispatch(uint64_t handle, ByteBuffer action,
                                                              CallStatus* st) {
  record("action " + hex(action.data, action.len));
  release(action);
  tarnhollow_catalog_ffi_fn_free_catalog(handle, st);
  if (env("TARNHOLLOW_STANDIN_DISPATCH_FAIL") == "empty") fail_empty(st);
}

// With TARNHOLLOW_STANDIN_TEXTS naming a text table (the library's own JSON file), texts are
// that table's, so tests can check how real texts fit; a key it lacks stays the key.
std::optional<std::string> table_text(
    const std::string& key, const std::vector<std::pair<std::string, std::string>>& params) {
  const std::string path = env("TARNHOLLOW_STANDIN_TEXTS");
  if (path.empty()) return std::nullopt;
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QJsonValue node = QJsonDocument::fromJson(file.readAll()).object();
  for (const QString& part : QString::fromStdString(key).split('.')) node = node.toObject()[part];
  if (!node.isString()) return std::nullopt;
  QString text = node.toString();
  for (const auto& [name, value] : params)
    text.replace("{" + QString::fromStdString(name) + "}", QString::fromStdString(value));
  return text.toStdString();
}

// Texts are their keys, parameters appended as " name=value", so tests can read them.
EXPORT ByteBuffer tarnhollow_catalog_ffi_fn_func_t(ByteBuffer language, ByteBuffer key,
                                                   CallStatus* st) {
  release(language);
  if (auto text = table_text(std::string(reinterpret_cast<char*>(key.data), key.len), {})) {
    release(key);
    return make(text->data(), text->size());
  }
  if (env("TARNHOLLOW_STANDIN_T_FAIL") == "1") {
    release(key);
    static const char text[] = "texts unavailable";
    st->code = 2;
    st->error_buf = make(text, sizeof text - 1);
    return ByteBuffer{0, 0, nullptr};
  }
  return key;
}

EXPORT ByteBuffer tarnhollow_catalog_ffi_fn_func_t_with(ByteBuffer language, ByteBuffer key,
                                                        ByteBuffer params, CallStatus*) {
  release(language);
  std::string text(reinterpret_cast<char*>(key.data), key.len);
  release(key);
  auto read_str = [&](size_t& pos) {
    uint32_t n = (uint32_t(params.data[pos]) << 24) | (uint32_t(params.data[pos + 1]) << 16) |
                 (uint32_t(params.data[pos + 2]) << 8) | params.data[pos + 3];
    pos += 4;
    std::string s(reinterpret_cast<char*>(params.data) + pos, n);
    pos += n;
    return s;
  };
  size_t pos = 4;
  uint32_t pairs = (uint32_t(params.data[0]) << 24) | (uint32_t(params.data[1]) << 16) |
                   (uint32_t(params.data[2]) << 8) | params.data[3];
  std::vector<std::pair<std::string, std::string>> given;
  for (uint32_t i = 0; i < pairs; ++i) {
    std::string name = read_str(pos);
    std::string value = read_str(pos);
    given.emplace_back(name, value);
  }
  release(params);
  if (auto table = table_text(text, given)) return make(table->data(), table->size());
  for (const auto& [name, value] : given) text += " " + name + "=" + value;
  return make(text.data(), text.size());
}

// A link for any workspace: "tarnhollow://connect/<workspace>/<id>"; none without one.
EXPORT ByteBuffer tarnhollow_catalog_ffi_fn_func_access_link(ByteBuffer w, ByteBuffer id,
                                                             CallStatus*) {
  std::string workspace(w.data ? reinterpret_cast<char*>(w.data) : "", w.len);
  std::string access(id.data ? reinterpret_cast<char*>(id.data) : "", id.len);
  release(w);
  release(id);
  if (workspace.empty()) {
    uint8_t absent = 0;
    return make(&absent, 1);
  }
  std::string link = "tarnhollow://connect/" + workspace + "/" + access;
  std::vector<uint8_t> out{1, uint8_t(link.size() >> 24), uint8_t(link.size() >> 16),
                           uint8_t(link.size() >> 8), uint8_t(link.size())};
  out.insert(out.end(), link.begin(), link.end());
  return make(out.data(), out.size());
}

EXPORT ByteBuffer tarnhollow_catalog_ffi_fn_func_agents_page_url(ByteBuffer w, ByteBuffer lang,
                                                                 CallStatus*) {
  release(w);
  release(lang);
  uint8_t absent = 0;
  return make(&absent, 1);
}

EXPORT int8_t tarnhollow_catalog_ffi_fn_func_apply_pending_update(CallStatus*) {
  record("apply_pending_update");
  return env("TARNHOLLOW_STANDIN_UPDATE") == "1" ? 1 : 0;
}

EXPORT void tarnhollow_catalog_ffi_fn_func_install_to_path(CallStatus* st) {
  fail_empty(st);
}

// Test hooks: deliver one snapshot or shell event (raw bytes) to an observer handle, on a
// thread of their own, and wait until the application has taken it.
EXPORT void standin_deliver(uint64_t observer, const uint8_t* data, size_t len, int event) {
  std::vector<uint8_t> bytes(data, data + len);
  std::jthread([&] { deliver(observer, bytes, event != 0); }).join();
}
