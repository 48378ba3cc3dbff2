// The bindings against the stand-in library: handle lifetime, call statuses, texts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/bindings/catalog.hpp"
#include "app/bindings/library.hpp"
#include "app/tests/fixture.hpp"

namespace tarnhollow::app::test {
namespace {

namespace b = bindings;

// Ignores what it receives: these tests look only at calls going into the library.
struct NullObserver : b::CatalogObserver {
  void on_snapshot(catalog::Snapshot) override {}
  void on_event(catalog::ShellEvent) override {}
};

// Matches whole lines of the log, which is a file that outlives a single test. Tests that expect
// an exact count clear it first.
size_t count(const std::string& line) {
  auto log = standin_log();
  return static_cast<size_t>(std::count(log.begin(), log.end(), line));
}

TEST(Bindings, DestroyReleasesTheLibraryObjectOnceAndRefusesLaterCalls) {
  clear_standin_log();
  b::Catalog catalog(std::make_shared<NullObserver>(), std::nullopt);
  // An absent link travels as the single tag byte 0.
  ASSERT_FALSE(standin_log().empty());
  EXPECT_TRUE(standin_log().back().ends_with(" 00"));
  catalog.dispatch(catalog::action::RefreshPressed{});
  EXPECT_EQ(recorded_actions().size(), 1u);
  catalog.destroy();
  // The second call must be harmless: the count below stays at one "free".
  catalog.destroy();
  EXPECT_EQ(count("free"), 1u);
  try {
    catalog.dispatch(catalog::action::RefreshPressed{});
    FAIL() << "dispatch after destroy";
  } catch (const b::ObjectDisposedException& e) {
    EXPECT_STREQ(e.what(), "'Catalog' object has already been destroyed");
  }
  // Still one action: the refused dispatch threw before anything reached the library.
  EXPECT_EQ(recorded_actions().size(), 1u);
}

TEST(Bindings, ObserverHandlesAreOddAndCountUp) {
  auto& map = b::ObserverMap::instance();
  auto o = std::make_shared<NullObserver>();
  // The same observer is inserted twice on purpose. Handles belong to insertions, not to objects,
  // so each insertion gets its own, two apart, which keeps them odd.
  uint64_t h1 = map.insert(o), h2 = map.insert(o);
  EXPECT_EQ(h1 % 2, 1u);
  EXPECT_EQ(h2, h1 + 2);
  map.remove(h1);
  map.remove(h2);
  map.remove(h2);  // unknown: nothing happens
  EXPECT_EQ(map.find(h1), nullptr);
}

TEST(Bindings, FailureStatusesBecomeExceptions) {
  b::Catalog catalog(std::make_shared<NullObserver>(), std::string("tarnhollow://connect/w/a"));
  // The variable is process-wide, so both ways out of the try block unset it; otherwise later
  // dispatches in this process would fail too.
  setenv("TARNHOLLOW_STANDIN_DISPATCH_FAIL", "empty", 1);
  try {
    catalog.dispatch(catalog::action::RefreshPressed{});
    unsetenv("TARNHOLLOW_STANDIN_DISPATCH_FAIL");
    FAIL() << "no failure";
  } catch (const b::PanicException& e) {
    unsetenv("TARNHOLLOW_STANDIN_DISPATCH_FAIL");
    EXPECT_STREQ(e.what(), "the catalog library failed unexpectedly");
  }
  // The failed call still gave back its reference: destroying releases the object.
  clear_standin_log();
  // With the log just cleared, a "free" found now can come only from this destroy. A reference
  // still held by the failed dispatch would keep the object alive and the count at zero.
  catalog.destroy();
  EXPECT_EQ(count("free"), 1u);
}

TEST(Bindings, TextsAndLinksGoThroughTheLibrary) {
  EXPECT_EQ(b::t(catalog::Language::En, "catalog.toolbar.refresh"), "catalog.toolbar.refresh");
  EXPECT_EQ(b::t(catalog::Language::Pt, ""), "");
  EXPECT_EQ(b::t_with(catalog::Language::Pt, "k", {{"url", "https://x.test/"}}),
            "k url=https://x.test/");
  EXPECT_EQ(b::t_with(catalog::Language::Pt, "k", {}), "k");
  EXPECT_EQ(b::access_link("w", "a"), "tarnhollow://connect/w/a");
  EXPECT_EQ(b::access_link("", "a"), std::nullopt);
  EXPECT_FALSE(b::apply_pending_update());
}

}  // namespace
}  // namespace tarnhollow::app::test
