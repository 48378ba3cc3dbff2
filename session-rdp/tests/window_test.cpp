// The window's parts that need no display: key table, pointer mapping, resize quiet period,
// keyboard capture rule, timed notice and title, input state, the window's own shortcuts and
// the copy of the remote frame into the window's pixels.
#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include "rdp/input.hpp"
#include "session-rdp/window/connection_params.hpp"
#include "session-rdp/window/input_translator.hpp"
#include "session-rdp/window/keymap.hpp"
#include "session-rdp/window/view.hpp"

namespace sr = tarnhollow::session_rdp;
namespace in = tarnhollow::rdp::input;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(WindowKeys, SetOneScancodes) {
  struct Case {
    SDL_Scancode key;
    uint16_t code;
  };
  const Case cases[] = {
      {SDL_SCANCODE_A, 0x1E},
      {SDL_SCANCODE_ESCAPE, 0x01},
      {SDL_SCANCODE_RETURN, 0x1C},
      {SDL_SCANCODE_KP_ENTER, 0xE01C},
      {SDL_SCANCODE_NUMLOCKCLEAR, 0x45},  // not extended
      {SDL_SCANCODE_DELETE, 0xE053},
      {SDL_SCANCODE_KP_PERIOD, 0x53},
      {SDL_SCANCODE_RCTRL, 0xE01D},
      {SDL_SCANCODE_RALT, 0xE038},
      {SDL_SCANCODE_LGUI, 0xE05B},
      {SDL_SCANCODE_F12, 0x58},
      {SDL_SCANCODE_UP, 0xE048},
      {SDL_SCANCODE_NONUSBACKSLASH, 0x56},
      {SDL_SCANCODE_UNKNOWN, 0},
      {SDL_SCANCODE_F24, 0x76},
      {SDL_SCANCODE_PRINTSCREEN, 0xE037},
      {SDL_SCANCODE_PAUSE, sr::SET1_PAUSE},
  };
  for (const auto& c : cases) EXPECT_EQ(sr::set1_scancode(c.key), c.code) << int(c.key);
  EXPECT_EQ(sr::set1_scancode(-1), 0);
  EXPECT_EQ(sr::set1_scancode(SDL_NUM_SCANCODES), 0);
}

TEST(WindowSize, NormalizedDesktopSize) {
  struct Case {
    uint32_t w, h, want_w, want_h;
  };
  const Case cases[] = {
      {1366, 768, 1366, 768},   {1367, 150, 1366, 200},   {9000, 9000, 8192, 8192},
      {1, 1, 200, 200},         {201, 201, 200, 201},     {202, 200, 202, 200},
      {8191, 8191, 8190, 8191}, {8193, 8192, 8192, 8192}, {0xFFFFFFFF, 0, 8192, 200}};
  for (const auto& c : cases)
    EXPECT_EQ(sr::normalize_desktop_size(c.w, c.h), (sr::DesktopSize2{c.want_w, c.want_h}))
        << c.w << "x" << c.h;
  EXPECT_EQ(sr::scale_percent(1.5), 150u);
  EXPECT_EQ(sr::scale_percent(1.0), 100u);
  EXPECT_EQ(sr::scale_percent(1.254), 125u);
}

TEST(WindowSize, ResizeWaitsForQuietPeriodInVirtualTime) {
  sr::ResizeDebounce d;
  d.set_last_requested({1280, 800});
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  // A border dragged for two seconds: a resize every 16 ms.
  auto t = t0;
  for (int i = 0; t < t0 + std::chrono::seconds(2); ++i, t += milliseconds(16)) {
    d.resized(t, 1000 + uint32_t(i) * 2, 700);
    EXPECT_FALSE(d.due(t));
  }
  const auto last = t - milliseconds(16);
  EXPECT_EQ(*d.deadline(), last + milliseconds(400));
  EXPECT_FALSE(d.due(last + milliseconds(399)));
  auto sent = d.due(last + milliseconds(400));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->height, 700u);
  EXPECT_EQ(d.last_requested(), *sent);
  EXPECT_FALSE(d.deadline());
  EXPECT_FALSE(d.due(last + milliseconds(2000)));  // once only

  // Back to the last requested size within the quiet period: nothing is sent.
  d.resized(t0, 1500, 900);
  d.resized(t0 + milliseconds(100), sent->width, sent->height);
  EXPECT_FALSE(d.due(t0 + milliseconds(600)));
  EXPECT_FALSE(d.deadline());

  // A pending size can be dropped (the window's first size).
  d.resized(t0, 640, 480);
  d.cancel();
  EXPECT_FALSE(d.due(t0 + milliseconds(1000)));
}

TEST(WindowPointer, PositionsTakeThePicturesRatios) {
  struct Case {
    double x, y;
    uint32_t ww, wh;
    uint16_t rw, rh;
    uint16_t want_x, want_y;
  };
  const Case cases[] = {
      {100, 50, 1920, 1080, 1920, 1080, 100, 50},    // same size: one to one
      {5000, 10, 1920, 1080, 1920, 1080, 1919, 10},  // beyond the edge: the last pixel
      {300, 300, 1280, 800, 0, 0, 0, 0},             // remote size not known yet
      {640, 400, 1280, 800, 1024, 768, 512, 384},    // window larger than the picture
      {1279.9, 799.9, 1280, 800, 1024, 768, 1023, 767},
      {100, 100, 400, 300, 800, 600, 200, 200},  // window smaller than the picture
      {-5, -1, 400, 300, 800, 600, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sr::remote_position(c.x, c.y, c.ww, c.wh, c.rw, c.rh),
              (sr::RemotePoint{c.want_x, c.want_y}))
        << c.x << "," << c.y;
}

TEST(WindowInput, KeysButtonsWheelAndReleaseAll) {
  sr::InputState s;
  EXPECT_EQ(s.key(0x1D, false, true), (std::vector<in::Event>{in::Scancode{0x1D}}));
  EXPECT_EQ(s.key(0x53, true, true),
            (std::vector<in::Event>{in::Scancode{0x53, true, false, false}}));
  EXPECT_EQ(s.move({10, 20}), (std::vector<in::Event>{in::Mouse{in::PTRFLAGS_MOVE, 10, 20}}));
  EXPECT_EQ(s.button(sr::Button::Left, true),
            (std::vector<in::Event>{in::Mouse{in::PTRFLAGS_BUTTON1 | in::PTRFLAGS_DOWN, 10, 20}}));
  EXPECT_EQ(
      s.button(sr::Button::X2, true),
      (std::vector<in::Event>{in::MouseX{in::PTRXFLAGS_BUTTON2 | in::PTRXFLAGS_DOWN, 10, 20}}));

  // One notch up is 100 units; a pixel delta of 0.5 is dropped; a notch down is negative.
  EXPECT_EQ(s.wheel(0.5, 100),
            (std::vector<in::Event>{in::Mouse{uint16_t(in::PTRFLAGS_WHEEL | 100), 10, 20}}));
  EXPECT_EQ(s.wheel(0, -100),
            (std::vector<in::Event>{in::Mouse{
                uint16_t(in::PTRFLAGS_WHEEL | in::PTRFLAGS_WHEEL_NEGATIVE | 0x9C), 10, 20}}));
  EXPECT_EQ(s.wheel(300, 0).size(), 2u);  // more than nine bits carry: two events

  // Losing the focus releases what is held, so nothing stays pressed remotely.
  auto released = s.release_all();
  EXPECT_EQ(released.size(), 4u);
  EXPECT_NE(std::find(released.begin(), released.end(),
                      in::Event{in::Scancode{0x1D, false, false, true}}),
            released.end());
  EXPECT_NE(
      std::find(released.begin(), released.end(), in::Event{in::Scancode{0x53, true, false, true}}),
      released.end());
  EXPECT_TRUE(s.release_all().empty());
}

// Pause takes the road of every key (the key map's code, low byte and extended flag) and goes
// out as Control behind the E1 prefix and Num Lock; Num Lock itself stays plain.
TEST(WindowInput, PauseIsTheE1Sequence) {
  sr::InputState s;
  const uint16_t pause = sr::set1_scancode(SDL_SCANCODE_PAUSE);
  EXPECT_EQ(s.key(uint8_t(pause & 0xFF), pause >= 0xE000, true),
            (std::vector<in::Event>{in::Scancode{0x1D, false, true, false},
                                    in::Scancode{0x45, false, false, false}}));
  // Held when the focus goes: both halves are released.
  auto released = s.release_all();
  EXPECT_EQ(released.size(), 2u);
  EXPECT_NE(
      std::find(released.begin(), released.end(), in::Event{in::Scancode{0x1D, false, true, true}}),
      released.end());
  EXPECT_EQ(s.key(uint8_t(pause & 0xFF), true, false),
            (std::vector<in::Event>{in::Scancode{0x1D, false, true, true},
                                    in::Scancode{0x45, false, false, true}}));
  EXPECT_EQ(s.key(0x45, false, true), (std::vector<in::Event>{in::Scancode{0x45}}));
}

namespace {
SDL_KeyboardEvent key_event(SDL_Scancode key, uint16_t mod, bool pressed, bool repeat = false) {
  SDL_KeyboardEvent k{};
  k.type = pressed ? SDL_KEYDOWN : SDL_KEYUP;
  k.repeat = repeat ? 1 : 0;
  k.keysym.scancode = key;
  k.keysym.mod = mod;
  return k;
}
}  // namespace

// The window's own shortcuts never reach the remote side, and Ctrl+Alt+End stands for
// Ctrl+Alt+Delete, which the local system would keep for itself.
TEST(WindowInput, ShortcutsStayLocal) {
  using Shortcut = sr::InputTranslator::Shortcut;
  const uint16_t ctrl_alt = KMOD_LCTRL | KMOD_LALT;
  const std::vector<in::Event> none;
  struct Case {
    SDL_KeyboardEvent key;
    Shortcut shortcut;
    std::vector<in::Event> events;
  };
  const Case cases[] = {
      {key_event(SDL_SCANCODE_RETURN, ctrl_alt, true), Shortcut::ToggleFullscreen, none},
      {key_event(SDL_SCANCODE_RETURN, ctrl_alt, true, true), Shortcut::NoShortcut, none},
      {key_event(SDL_SCANCODE_RETURN, ctrl_alt, false), Shortcut::NoShortcut, none},
      {key_event(SDL_SCANCODE_HOME, KMOD_RCTRL | KMOD_RALT, true), Shortcut::RevealToolbar, none},
      {key_event(SDL_SCANCODE_HOME, ctrl_alt, false), Shortcut::NoShortcut, none},
      {key_event(SDL_SCANCODE_END, ctrl_alt, true),
       Shortcut::NoShortcut,
       {in::Scancode{0x53, true, false, false}, in::Scancode{0x53, true, false, true}}},
      {key_event(SDL_SCANCODE_END, ctrl_alt, false), Shortcut::NoShortcut, none},
      // With only one of the two modifiers the keys are the remote side's.
      {key_event(SDL_SCANCODE_RETURN, KMOD_LCTRL, true),
       Shortcut::NoShortcut,
       {in::Scancode{0x1C}}},
      {key_event(SDL_SCANCODE_END, KMOD_LALT, true),
       Shortcut::NoShortcut,
       {in::Scancode{0x4F, true, false, false}}},
      {key_event(SDL_SCANCODE_A, ctrl_alt, true), Shortcut::NoShortcut, {in::Scancode{0x1E}}},
      {key_event(SDL_SCANCODE_UNKNOWN, 0, true), Shortcut::NoShortcut, none},
  };
  for (const auto& c : cases) {
    sr::InputTranslator input;
    auto got = input.key(c.key);
    EXPECT_EQ(got.shortcut, c.shortcut) << SDL_GetScancodeName(c.key.keysym.scancode);
    EXPECT_EQ(got.events, c.events) << SDL_GetScancodeName(c.key.keysym.scancode);
  }
}

// A flipped wheel (natural scrolling) turns back; buttons SDL has no remote name for are kept.
TEST(WindowInput, FlippedWheelAndUnnamedButtons) {
  sr::InputTranslator input;
  SDL_MouseWheelEvent wheel{};
  wheel.preciseY = 1.0f;
  wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  EXPECT_EQ(input.wheel(wheel),
            (std::vector<in::Event>{in::Mouse{
                uint16_t(in::PTRFLAGS_WHEEL | in::PTRFLAGS_WHEEL_NEGATIVE | 0x9C), 0, 0}}));
  SDL_MouseButtonEvent button{};
  button.type = SDL_MOUSEBUTTONDOWN;
  button.button = 9;
  EXPECT_TRUE(input.button(button).empty());
  button.button = SDL_BUTTON_RIGHT;
  EXPECT_EQ(input.button(button),
            (std::vector<in::Event>{in::Mouse{in::PTRFLAGS_BUTTON2 | in::PTRFLAGS_DOWN, 0, 0}}));
}

namespace {
void fill(sr::RemoteFrame& f, uint16_t w, uint16_t h) {
  f.reset(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) f.at(x, y) = (x << 12) | y;
}
}  // namespace

TEST(WindowDraw, FullScaledAndDirtyCopies) {
  sr::RemoteFrame frame;
  sr::Surface surface{4, 3, {}, false};

  // Nothing from the session yet: black.
  auto d = sr::draw_frame(frame, surface, true);
  EXPECT_EQ(d, (std::vector<sr::Damage>{{0, 0, 4, 3}}));
  EXPECT_EQ(surface.pixels, std::vector<uint32_t>(12, 0));
  surface.presented = true;

  // A larger frame shrinks nearest-neighbour into the window.
  fill(frame, 8, 6);
  frame.full = true;
  d = sr::draw_frame(frame, surface, false);
  EXPECT_EQ(d, (std::vector<sr::Damage>{{0, 0, 4, 3}}));
  EXPECT_EQ(surface.pixels[0], frame.at(0, 0));
  EXPECT_EQ(surface.pixels[1 * 4 + 3], frame.at(6, 2));
  EXPECT_FALSE(frame.full);

  // Same width, other height: whole rows.
  sr::Surface tall{8, 12, {}, true};
  d = sr::draw_frame(frame, tall, false);
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(tall.pixels[11 * 8 + 7], frame.at(7, 5));

  // Equal sizes, presented before: only the dirty rectangles, clipped to the surface.
  sr::Surface same{8, 6, {}, false};
  sr::draw_frame(frame, same, false);
  same.presented = true;
  frame.at(3, 2) = 0xFFFFFF;
  frame.dirty = {{3, 2, 3, 2}, {6, 4, 20, 20}, {9, 9, 10, 10}};
  d = sr::draw_frame(frame, same, false);
  EXPECT_EQ(d, (std::vector<sr::Damage>{{3, 2, 1, 1}, {6, 4, 2, 2}}));
  EXPECT_EQ(same.pixels[2 * 8 + 3], 0xFFFFFFu);
  EXPECT_TRUE(frame.dirty.empty());

  // The window's full-redraw flag draws everything again.
  d = sr::draw_frame(frame, same, true);
  EXPECT_EQ(d, (std::vector<sr::Damage>{{0, 0, 8, 6}}));
}

// The window system's buffer may be wider than the window: rows keep their stride and the
// padding between them is never written.
TEST(WindowDraw, IntoAForeignBufferWithPaddedRows) {
  sr::RemoteFrame frame;
  fill(frame, 4, 3);
  constexpr uint32_t PAD = 0xDEADBEEF;
  std::vector<uint32_t> buffer(6 * 3, PAD);
  const sr::PixelTarget target{buffer.data(), 4, 3, 6};

  auto d = sr::draw_frame(frame, target, true);
  EXPECT_EQ(d, (std::vector<sr::Damage>{{0, 0, 4, 3}}));
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(buffer[y * 6 + x], frame.at(x, y));
    EXPECT_EQ(buffer[y * 6 + 4], PAD);
    EXPECT_EQ(buffer[y * 6 + 5], PAD);
  }

  // Only the dirty rectangle is written; the rest keeps what the buffer held.
  frame.at(2, 1) = 0x123456;
  buffer[0] = 0x777777;
  frame.dirty = {{2, 1, 2, 1}};
  d = sr::draw_frame(frame, target, false);
  EXPECT_EQ(d, (std::vector<sr::Damage>{{2, 1, 1, 1}}));
  EXPECT_EQ(buffer[1 * 6 + 2], 0x123456u);
  EXPECT_EQ(buffer[0], 0x777777u);

  // Other sizes scale the whole frame; no frame at all is black.
  const sr::PixelTarget wide{buffer.data(), 6, 3, 6};
  d = sr::draw_frame(frame, wide, false);
  EXPECT_EQ(d, (std::vector<sr::Damage>{{0, 0, 6, 3}}));
  EXPECT_EQ(buffer[2 * 6 + 5], frame.at(3, 2));
  sr::RemoteFrame none;
  sr::draw_frame(none, wide, false);
  EXPECT_EQ(buffer, std::vector<uint32_t>(18, 0));
}

// The session decoded into the window's own buffer: drawing presents the changed rectangles
// without copying, and a frame of another size is still scaled into the buffer.
TEST(WindowDraw, InTheLentBufferOnlyDamageIsWorkedOut) {
  sr::RemoteFrame frame;
  fill(frame, 4, 3);
  std::vector<uint32_t> buffer(6 * 3, 0xdeadbeef);
  const sr::PixelTarget target{buffer.data(), 4, 3, 6};
  frame.lend(buffer.data(), 4, 3, 6);
  ASSERT_TRUE(frame.in_window_buffer());
  auto d = sr::draw_frame(frame, target, true);
  EXPECT_EQ(d, (std::vector<sr::Damage>{{0, 0, 4, 3}}));
  EXPECT_EQ(buffer[1 * 6 + 2], (2u << 12) | 1);
  EXPECT_EQ(buffer[1 * 6 + 4], 0xdeadbeefu);

  frame.at(3, 2) = 0xABCDEF;
  frame.dirty = {{3, 2, 3, 2}, {1, 0, 9, 9}};
  d = sr::draw_frame(frame, target, false);
  EXPECT_EQ(d, (std::vector<sr::Damage>{{3, 2, 1, 1}, {1, 0, 3, 3}}));
  EXPECT_EQ(buffer[2 * 6 + 3], 0xABCDEFu);
  EXPECT_TRUE(frame.dirty.empty());

  // The window grew: the buffer is taken back and the picture is scaled into the new one.
  frame.take_back();
  std::vector<uint32_t> bigger(8 * 6, 0);
  d = sr::draw_frame(frame, sr::PixelTarget{bigger.data(), 8, 6, 8}, false);
  EXPECT_EQ(d, (std::vector<sr::Damage>{{0, 0, 8, 6}}));
  EXPECT_EQ(bigger[5 * 8 + 7], 0xABCDEFu);
}

TEST(WindowTitle, StatusAfterAnEmDash) {
  EXPECT_EQ(sr::window_title("Financeiro", std::nullopt), "Financeiro");
  EXPECT_EQ(sr::window_title("Financeiro", "Não foi possível reconectar."),
            "Financeiro \u2014 Não foi possível reconectar.");
}

TEST(WindowTitle, NoticeLastsThreeSecondsAndASecondOneStartsAgain) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  sr::TimedNotice n;
  EXPECT_FALSE(n.expired(t0 + std::chrono::hours(1)));  // none shown: nothing ends
  EXPECT_EQ(n.show("Não foi possível reconectar.", t0), t0 + std::chrono::seconds(3));
  EXPECT_FALSE(n.expired(t0 + milliseconds(2999)));
  EXPECT_EQ(n.show("segunda", t0 + milliseconds(2500)), t0 + milliseconds(5500));
  EXPECT_EQ(n.text, "segunda");
  EXPECT_FALSE(n.expired(t0 + milliseconds(5499)));
  EXPECT_TRUE(n.expired(t0 + milliseconds(5500)));
}

TEST(WindowCapture, OnlyFullScreenFocusedAndNotSuspended) {
  struct Case {
    bool full_screen, focused, suspended, want;
  };
  const Case cases[] = {{true, true, false, true},
                        {true, false, false, false},
                        {false, true, false, false},
                        {false, false, false, false},
                        {true, true, true, false}};
  for (const auto& c : cases)
    EXPECT_EQ(sr::keyboard_capture_wanted(c.full_screen, c.focused, c.suspended), c.want)
        << c.full_screen << c.focused << c.suspended;
}

TEST(WindowStart, ConnectionParametersFromTheStart) {
  sr::SessionStart start;
  start.gateway_address = "wss://gw.test/rdp";
  start.connection_token = tarnhollow::SecretString("tok");
  start.credential = sr::Credential{"ana", "ACME", tarnhollow::SecretString("pw")};
  start.alternate_shell = "app.exe";
  start.keyboard_layout = 0x416;
  start.printing = true;
  auto p = sr::connection_params(start);
  EXPECT_EQ(p.proxy_address, "wss://gw.test/rdp");
  EXPECT_EQ(p.token.view(), "tok");
  EXPECT_EQ(p.credential.username, "ana");
  EXPECT_EQ(p.credential.domain, "ACME");
  EXPECT_EQ(p.credential.password.view(), "pw");
  EXPECT_EQ(p.alternate_shell, "app.exe");
  EXPECT_EQ(p.keyboard_layout, 0x416u);
  EXPECT_TRUE(p.printing);
  EXPECT_TRUE(start.connection_token.view().empty());  // moved out, not copied
}
