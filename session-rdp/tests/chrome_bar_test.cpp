// The toolbar: its show/hide machine in virtual time, its modes, labels and slide.
#include <gtest/gtest.h>

#include "session-rdp/chrome/auto_hide.hpp"
#include "session-rdp/chrome/bar_model.hpp"

namespace tarnhollow::session_rdp::chrome {
namespace {

using std::chrono::milliseconds;
const Instant T0{std::chrono::seconds(1000)};

// Runs a script of events on the auto-hide machine and checks visibility at each step.
struct Step {
  int at_ms;
  AutoHideEvent event;
  bool value;
  PointerZone zone;
  bool visible;
};

void run(const std::vector<Step>& steps, BarAutoHide s = {}) {
  for (const auto& st : steps) {
    Instant now = T0 + milliseconds(st.at_ms);
    update_bar_visibility(s, now, st.event, st.value, st.zone);
    update_bar_visibility(s, now, AutoHideEvent::Tick);
    EXPECT_EQ(s.visible(), st.visible)
        << "at " << st.at_ms << " event " << static_cast<int>(st.event);
  }
}

constexpr auto E = PointerZone::Elsewhere;
constexpr auto Top = PointerZone::TopEdge;
constexpr auto Over = PointerZone::OverBar;
constexpr auto FS = AutoHideEvent::FullScreen;
constexpr auto Pin = AutoHideEvent::Pinned;
constexpr auto Ptr = AutoHideEvent::Pointer;
constexpr auto Tick = AutoHideEvent::Tick;
constexpr auto Reveal = AutoHideEvent::Reveal;

TEST(ChromeAutoHide, Table) {
  // Entering full screen with the pointer elsewhere: shown, hidden 1.6 s later.
  run({{0, FS, true, E, true}, {1599, Tick, false, E, true}, {1600, Tick, false, E, false}});
  // With the pointer at the top edge the hide is not scheduled.
  {
    BarAutoHide s;
    update_bar_visibility(s, T0, Ptr, false, Top);
    run({{0, FS, true, E, true}, {5000, Tick, false, E, true}}, s);
  }
  // A pin keeps it whatever the pointer does; unpinning with the pointer elsewhere hides 700 ms
  // later.
  run({{0, FS, true, E, true},
       {100, Pin, true, E, true},
       {2000, Ptr, false, Top, true},
       {2100, Ptr, false, E, true},
       {5000, Tick, false, E, true},
       {6000, Pin, false, E, true},
       {6699, Tick, false, E, true},
       {6700, Tick, false, E, false}});
  // Top edge shows after 120 ms; onto the bar keeps it; away from the bar hides 700 ms later.
  run({{0, FS, true, E, true},
       {1600, Tick, false, E, false},
       {2000, Ptr, false, Top, false},
       {2119, Tick, false, E, false},
       {2120, Tick, false, E, true},
       {2200, Ptr, false, Over, true},
       {9000, Tick, false, E, true},
       {9100, Ptr, false, E, true},
       {9799, Tick, false, E, true},
       {9800, Tick, false, E, false}});
  // Touching the top edge for less than 120 ms does not show the bar.
  run({{0, FS, true, E, true},
       {1600, Tick, false, E, false},
       {2000, Ptr, false, Top, false},
       {2100, Ptr, false, E, false},
       {3000, Tick, false, E, false}});
  // Reveal while windowed changes nothing; in full screen it shows for 1.6 s.
  {
    BarAutoHide s;
    EXPECT_FALSE(update_bar_visibility(s, T0, Reveal));
    EXPECT_FALSE(s.shown);
    EXPECT_FALSE(s.next_deadline());
  }
  run({{0, FS, true, E, true},
       {1600, Tick, false, E, false},
       {2000, Reveal, false, E, true},
       {3599, Tick, false, E, true},
       {3600, Tick, false, E, false},
       // Leaving full screen reports visible again.
       {4000, FS, false, E, true}});
}

TEST(ChromeAutoHide, PointerZone) {
  BarRect bar{100, 50, 800, 48, 10};
  EXPECT_EQ(pointer_zone(bar, 100, 60, 0, 10, 800, 1.0), Over);
  EXPECT_EQ(pointer_zone(bar, 899, 97, 799, 47, 800, 1.0), Over);
  EXPECT_EQ(pointer_zone(bar, 100, 59, 0, 9, 800, 1.0), E);     // in the clipped slice
  EXPECT_EQ(pointer_zone(bar, 900, 60, 800, 10, 800, 1.0), E);  // right of the bar
  EXPECT_EQ(pointer_zone(std::nullopt, 5, 5, 5, 5, 800, 1.0), Top);
  EXPECT_EQ(pointer_zone(std::nullopt, 5, 11, 5, 11, 800, 2.0), Top);
  EXPECT_EQ(pointer_zone(std::nullopt, 5, 6, 5, 6, 800, 1.0), E);
  EXPECT_EQ(pointer_zone(std::nullopt, -1, -1, -1, -1, 800, 1.0), E);
}

}  // namespace
}  // namespace tarnhollow::session_rdp::chrome

namespace tarnhollow::session_rdp::chrome {
namespace {

TEST(ChromeBarModel, ModesAndLabels) {
  EXPECT_EQ(bar_mode(true, true, true), BarMode::NoticeMode);
  EXPECT_EQ(bar_mode(false, true, true), BarMode::ReconnectingMode);
  EXPECT_EQ(bar_mode(false, false, true), BarMode::FullScreenMode);
  EXPECT_EQ(bar_mode(false, false, false), BarMode::WindowedMode);
  auto fs = bar_action_labels(BarMode::FullScreenMode, Language::En);
  EXPECT_EQ(fs.codes, (std::vector<uint32_t>{2, 1, 3}));
  EXPECT_EQ(fs.labels, "Minimize\nExit full screen\nClose");
  auto rc = bar_action_labels(BarMode::ReconnectingMode, Language::Pt);
  EXPECT_EQ(rc.codes, (std::vector<uint32_t>{3}));
  EXPECT_EQ(rc.labels, "Fechar");
  EXPECT_TRUE(bar_action_labels(BarMode::NoticeMode, Language::En).codes.empty());
  EXPECT_TRUE(bar_action_labels(BarMode::WindowedMode, Language::En).labels.empty());
}

TEST(ChromeBarModel, SlideInVirtualTime) {
  BarSlide slide;
  BarPlacement placed{0, 0, 1, 1, false, 0};
  bool shown = false;
  BarWindow win{true, false, 0, 0, 1920, 1.0};
  // Entering full screen: shown at once, without a slide.
  auto s = place_bar(slide, placed, shown, win, 0);
  ASSERT_TRUE(s.move);
  EXPECT_EQ(s.move->y, 0);
  EXPECT_EQ(s.move->height, 48);
  EXPECT_EQ(s.resize, (std::pair<int32_t, int32_t>{1920, 48}));
  EXPECT_TRUE(s.show);
  EXPECT_FALSE(s.animating);
  // Nothing to do until something changes.
  EXPECT_FALSE(place_bar(slide, placed, shown, win, 10).move);
  // Hide: a 250 ms cubic ease-out slide upwards, drawn in steps, clipped from the top.
  slide.revealed = false;
  int last_y = 0;
  int hides = 0;
  for (double t = 1000; t < 1250; t += 16) {
    auto st = place_bar(slide, placed, shown, win, t);
    EXPECT_TRUE(st.animating);
    hides += st.hide;
    if (st.move) {
      EXPECT_LE(st.move->y, last_y);
      EXPECT_EQ(st.move->clip_top, -st.move->y);
      EXPECT_FALSE(st.resize);
      last_y = st.move->y;
    }
  }
  // Halfway the ease-out has gone 87.5 %.
  EXPECT_EQ(bar_anchor(slide, win, 1125)->y, -42);
  // Fully up (offset -48) before the 250 ms end: hidden once; then nothing is animating.
  EXPECT_EQ(hides, 1);
  EXPECT_FALSE(shown);
  auto end = place_bar(slide, placed, shown, win, 1250);
  EXPECT_FALSE(end.animating);
  EXPECT_FALSE(end.move);
  // Leaving full screen jumps; the popup is never shown outside full screen.
  slide.revealed = true;
  win.full_screen = false;
  auto out = place_bar(slide, placed, shown, win, 2000);
  EXPECT_FALSE(out.show);
  EXPECT_FALSE(out.move);
  // Minimised: no placement; it resumes after restoring.
  win.full_screen = true;
  win.minimised = true;
  EXPECT_FALSE(place_bar(slide, placed, shown, win, 3000).move);
  win.minimised = false;
  slide.force = true;
  EXPECT_TRUE(place_bar(slide, placed, shown, win, 3016).show);
}

// A loaded machine wakes the loop late: whichever passes the slide gets, the last one after
// its end still puts the bar where the slide ends, hidden or fully shown.
TEST(ChromeBarModel, LatePassesStillEndTheSlide) {
  // The passes, in milliseconds after the slide's start.
  const std::vector<std::vector<double>> cases = {
      {0, 16, 32, 190, 400},  // the wake-up due at 206 came after the end
      {0, 300},               // nothing between the start and the end
      {0, 250},               // exactly at the end
      {0, 100, 251, 600},     // ended at 251; the pass at 600 has nothing left to do
  };
  for (const auto& passes : cases) {
    for (const bool revealed : {false, true}) {
      BarSlide slide;
      BarPlacement placed{0, 0, 1, 1, false, 0};
      bool shown = false;
      BarWindow win{true, false, 0, 0, 1920, 1.0};
      slide.revealed = !revealed;
      (void)place_bar(slide, placed, shown, win, 0);
      slide.revealed = revealed;
      BarPlaceSteps last;
      for (double t : passes) last = place_bar(slide, placed, shown, win, 1000 + t);
      SCOPED_TRACE(::testing::Message()
                   << "revealed " << revealed << " last pass at " << passes.back());
      EXPECT_EQ(shown, revealed);
      if (revealed) {
        EXPECT_EQ(placed.y, 0);
        EXPECT_EQ(placed.clip_top, 0);
      }
      EXPECT_FALSE(last.animating);
      // Settled: later passes have nothing to do.
      const auto after = place_bar(slide, placed, shown, win, 5000);
      EXPECT_FALSE(after.move || after.show || after.hide);
    }
  }
}

}  // namespace
}  // namespace tarnhollow::session_rdp::chrome
