#include "catalog-ffi/catalog.hpp"

#include <cstdlib>
#include <memory>

#include "base/text.hpp"
#include "core/config.hpp"

namespace tarnhollow::catalog {

namespace {

// An unset variable, or one that is not UTF-8, takes the built-in value; a set but empty one
// is used as it is (and then refused by the check).
std::string setting(const char* name, std::string_view built_in) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_utf8(value)) return std::string(built_in);
  return value;
}

}  // namespace

Observer::~Observer() {
  if (table_ != nullptr && table_->free != nullptr) table_->free(handle_);
}

Result<Catalog*> Catalog::create(Observer observer, std::optional<std::string> link) {
  // Owned from here on: every way out releases the observer.
  std::unique_ptr<Catalog, void (*)(Catalog*)> owned(new Catalog(std::move(observer)),
                                                     [](Catalog* c) { delete c; });
  (void)link;
  auto config = config::new_(setting("TARNHOLLOW_API_URL", TARNHOLLOW_DEFAULT_API_URL),
                             setting("TARNHOLLOW_ISSUER", TARNHOLLOW_DEFAULT_ISSUER));
  if (!config) return fail("configuração de api/issuer inválida: " + config.error().message());
  return owned.release();
}

void Catalog::dispatch(Action action) {
  // The executor that takes actions comes with the catalog's state machine; until then an
  // action is accepted and dropped, as it is once an executor has stopped.
  (void)action;
}

void Catalog::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace tarnhollow::catalog
