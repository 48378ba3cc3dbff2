// The complete picture of the window, built from the state after every message. Reads the
// state and changes nothing in it; equal states give equal snapshots, whatever a cache holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog-core/interface.hpp"
#include "catalog-core/state.hpp"

namespace tarnhollow::catalog {

// What the sections derive from the accesses' ids, names and categories alone (the folded
// names, the name order, the category order), kept from one snapshot to the next so that a
// message that leaves the catalog as it is costs one walk over it rather than a fold of every
// name and two sorts. Every use checks the kept ids, names and categories against the state's
// and derives again on any difference, so a kept derivation is never stale, only cold.
class SnapshotCache {
 public:
  SnapshotCache();
  ~SnapshotCache();
  SnapshotCache(SnapshotCache&&) noexcept;
  SnapshotCache& operator=(SnapshotCache&&) noexcept;

  // The snapshot of `state`, equal to build_snapshot's, kept here and valid until the next
  // call, which brings it up to date in place: a section whose accesses are all as they were
  // keeps its rows instead of building them again, so that a message that changes one access
  // costs the sections that show it (its own and the favourites), not every row of the
  // catalog. The kept rows are checked against the state like the derivation, never trusted.
  const Snapshot& update(const CatalogState& state);

  struct Derived;
  struct Shown;

 private:
  friend struct SnapshotBuilder;
  std::unique_ptr<Derived> derived_;
  std::unique_ptr<Shown> shown_;  // what update() last gave
  uint64_t derivations_ = 0;      // how many times the derivation was made
};

Snapshot build_snapshot(const CatalogState& state, SnapshotCache& cache);
// With a cache of the calling thread's own: the executor builds every snapshot of a catalog on
// its one thread.
Snapshot build_snapshot(const CatalogState& state);

// The parts of the snapshot with rules of their own.
std::vector<SectionSnapshot> catalog_sections(const CatalogState& state, SnapshotCache& cache);
std::vector<SectionSnapshot> catalog_sections(const CatalogState& state);
// A workspace's name when it has one (even an empty one), else its alias.
std::string workspace_label(const api::Workspace& workspace);
// The first letters of the first and last words of the name, upper-cased; the e-mail's first
// letter when the name has no word.
std::string user_initials(std::string_view name, std::string_view email);

}  // namespace tarnhollow::catalog
