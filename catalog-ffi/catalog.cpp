#include "catalog-ffi/catalog.hpp"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "catalog-ffi/call.hpp"
#include "catalog-ffi/runtime/executor.hpp"
#include "core/config.hpp"
#include "core/session_launch.hpp"
#include "core/state.hpp"

namespace tarnhollow::catalog {

namespace {

// An unset variable, or one that is not UTF-8, takes the built-in value; a set but empty one
// is used as it is (and then refused by the check).
std::string setting(const char* name, std::string_view built_in) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_utf8(value)) return std::string(built_in);
  return value;
}

// The shared log file in the data folder, set up by the first catalog of the process and never
// again; without a data folder, or when a log is already open, the library logs nowhere new.
void init_library_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (log::enabled()) return;
    auto dir = state::data_dir();
    if (!dir) return;
    log::init(*dir / "tarnhollow.log");
  });
}

}  // namespace

Observer::~Observer() {
  release();
}

void Observer::release() {
  const ObserverTable* table = std::exchange(table_, nullptr);
  if (table != nullptr && table->free != nullptr) table->free(handle_);
}

namespace {

using Slot = void (*)(uint64_t, ByteBuffer, void*, CallStatus*);

template <class T>
Result<void> call_observer(uint64_t handle, Slot slot, const T& value) {
  if (slot == nullptr) return fail("Callback interface failure: no CatalogObserver table");
  ByteBuffer buffer;
  try {
    buffer = ffi::encode_buffer(value);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  uint8_t out_return = 0;  // both methods return nothing: never written
  CallStatus status{};
  slot(handle, buffer, &out_return, &status);
  if (status.code == CALL_SUCCESS) return {};
  // The error buffer is ours now, whatever the code.
  std::string text;
  if (ffi::well_formed(status.error_buf) && status.error_buf.len > 0)
    text.assign(reinterpret_cast<const char*>(status.error_buf.data),
                static_cast<size_t>(status.error_buf.len));
  if (ffi::well_formed(status.error_buf)) ffi::release(status.error_buf);
  if (status.code == CALL_ERROR) return fail("Callback interface method returned unexpected error");
  return fail("Callback interface failure: " + text);
}

}  // namespace

Result<void> Observer::on_snapshot(const Snapshot& snapshot) const {
  return call_observer(handle_, table_ ? table_->on_snapshot : nullptr, snapshot);
}

Result<void> Observer::on_event(ShellEvent event) const {
  return call_observer(handle_, table_ ? table_->on_event : nullptr, event);
}

Catalog::Catalog(std::unique_ptr<runtime::CatalogSender> sender) : sender_(std::move(sender)) {}

// The last release stops the executor after what is already queued; it does not wait.
Catalog::~Catalog() {
  sender_->sender.send(runtime::exec::Shutdown{});
}

Result<Catalog*> Catalog::create(Observer observer, std::optional<std::string> link) {
  init_library_logging();
  auto config = config::new_(setting("TARNHOLLOW_API_URL", TARNHOLLOW_DEFAULT_API_URL),
                             setting("TARNHOLLOW_ISSUER", TARNHOLLOW_DEFAULT_ISSUER));
  if (!config) return fail("configuração de api/issuer inválida: " + config.error().message());
  // Only the program beside the host program is ever run (it receives the saved login); when
  // its folder is unknown, launches fail with a clear text instead of searching for the name.
  std::filesystem::path program;
  if (auto sibling = sibling_exe_path("tarnhollow-session")) program = std::move(*sibling);
  TH_TRY(auto sender, runtime::start_executor(*config, std::move(program), std::move(observer),
                                              std::move(link)));
  return new Catalog(std::make_unique<runtime::CatalogSender>(std::move(sender)));
}

void Catalog::dispatch(Action action) {
  auto message = runtime::action_message(std::move(action));
  if (!message) return;  // a link that does not parse
  // Dropped when the executor is gone: the call still succeeds.
  sender_->sender.send(runtime::exec::Core{std::move(*message)});
}

void Catalog::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace tarnhollow::catalog
