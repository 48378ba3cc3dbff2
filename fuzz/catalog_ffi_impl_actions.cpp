// The person's actions as the application sends them over the C interface: any sequence of
// Action buffers is read strictly, turned into the reducer's messages and reduced against a
// signed-in catalog, and the snapshot is built after each, never a crash.
// Input: records of a two-byte little-endian length and that many bytes of one Action.
#include <cstdint>
#include <span>
#include <vector>

#include "catalog-core/reduce.hpp"
#include "catalog-core/snapshot.hpp"
#include "catalog-ffi/runtime/executor.hpp"
#include "catalog-ffi/wire/wire.hpp"

namespace catalog = tarnhollow::catalog;
namespace api = tarnhollow::api;

namespace {

api::Access access(std::string id, std::string name, api::AccessKind kind, bool online) {
  api::Access a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.type = kind;
  a.online = online;
  return a;
}

// Signed in, workspace "a" of two: a desktop with a saved credential, an application, a
// terminal and an offline desktop.
catalog::CatalogState ready_state() {
  catalog::CatalogState s = catalog::initial_state(tarnhollow::Language::En);
  s.status.value = catalog::CatalogStatus::Ready{};
  s.user = api::User{"Ana Souza", "ana@example.com"};
  s.workspaces = {api::Workspace{"a", "Alpha", true}, api::Workspace{"b", std::nullopt, true}};
  s.current_workspace = "a";
  s.recent_workspaces = {"a"};
  auto desk = access("desk1", "Desk", api::AccessKind::Desktop, true);
  desk.credential = api::CredentialRef{"c1", "ana", "CORP"};
  for (auto& a : {desk, access("app2", "Mail", api::AccessKind::App, true),
                  access("term3", "Shell", api::AccessKind::Terminal, true),
                  access("off4", "Old", api::AccessKind::Desktop, false)})
    s.items.push_back(catalog::CatalogItem{a, std::nullopt});
  s.launch_seq = 2;
  s.load_generation = 5;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const catalog::CatalogState start = ready_state();
  catalog::CatalogState state = start;
  catalog::SnapshotCache cache;
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t n = size_t(data[at]) | size_t(data[at + 1]) << 8;
    at += 2;
    if (n > size - at) break;
    auto action =
        catalog::wire::read_strict<catalog::Action>(std::span<const uint8_t>(data + at, n));
    at += n;
    if (!action) continue;
    auto message = catalog::runtime::action_message(std::move(*action));
    if (!message) continue;
    (void)catalog::reduce(state, std::move(*message));
    (void)catalog::build_snapshot(state, cache);
  }
  return 0;
}
