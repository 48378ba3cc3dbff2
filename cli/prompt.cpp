/*
 * Asks questions on a terminal: a choice from a list, a line of text, a hidden secret and a yes or
 * no. Each prompt first enters RawMode, which turns off the terminal's own echo and line editing,
 * then loops on read_key and draws its own feedback with escape sequences. Bytes become Key values
 * in read_key and read_escape, so the prompts deal with whole characters and named keys. The saved
 * terminal mode returns when the RawMode object is destroyed, and read or write failures end the
 * prompt as an error result.
 */
#include "cli/prompt.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "cli/display.hpp"
#include "cli/ending_signals.hpp"

namespace tarnhollow::cli::prompt {
namespace {

enum class KeyKind {
  Text,
  Enter,
  Backspace,
  Delete,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  KillLine,
  Other
};

struct Key {
  KeyKind kind = KeyKind::Other;
  std::string text;  // one UTF-8 character for Text
};

Error not_a_terminal() {
  return Error("not a terminal");
}

// A write may accept only part of the bytes, so the rest is sent again until nothing is left; an
// interrupted call is retried.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Raw keys for the life of the object; the previous mode comes back on every exit path.
class RawMode {
 public:
  // Both ends must be terminals: the output because frames are drawn there, the input because its
  // mode is saved and changed. Nothing has been altered when either check fails.
  static Result<RawMode> enter(const Terminal& t) {
    if (!is_terminal(t.out)) return fail(not_a_terminal());
    termios saved{};
    if (::tcgetattr(t.in, &saved) != 0) return fail(not_a_terminal());
    termios raw = saved;
    // Without ISIG, Ctrl-C arrives as byte 0x03 for read_key to handle. Without ICRNL, Enter
    // arrives as a carriage return, and without IXON, Ctrl-S and Ctrl-Q are ordinary input bytes.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    // A read blocks until at least one byte is there, with no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    auto ending = std::make_unique<EndingSignalGuard>();
    // Armed with the saved mode before the switch, so raw mode is never on with the guard unarmed.
    ending->arm(t.in, saved);
    if (::tcsetattr(t.in, TCSADRAIN, &raw) != 0) return fail(std::strerror(errno));
    return RawMode(t, saved, std::move(ending));
  }
  RawMode(RawMode&& o) noexcept
      : t_(o.t_), saved_(o.saved_), active_(o.active_), ending_(std::move(o.ending_)) {
    // The moved-from object must not restore the terminal when it is destroyed, or raw mode would
    // end while the new owner still reads keys.
    o.active_ = false;
  }
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode() { restore(); }
  // Can be called twice: read_key calls it before raising SIGINT, and the destructor calls it
  // again. The mode is put back before the guard is disarmed.
  void restore() {
    if (active_) ::tcsetattr(t_.in, TCSADRAIN, &saved_);
    active_ = false;
    if (ending_) ending_->disarm();
  }

  // The next key. Ctrl-C ends the process the default way, after the terminal is restored.
  Result<Key> read_key() {
    TH_TRY(unsigned char c, read_byte());
    if (c == 0x03) {
      // Must come before the raise, since a process ended by a signal runs no destructors.
      restore();
      (void)write_all(t_.out, "\n");
      ::signal(SIGINT, SIG_DFL);
      ::raise(SIGINT);
      return fail("interrompido");
    }
    if (c == '\r' || c == '\n') return Key{KeyKind::Enter, {}};
    if (c == 0x7F || c == 0x08) return Key{KeyKind::Backspace, {}};
    if (c == 0x15) return Key{KeyKind::KillLine, {}};
    if (c == 0x01) return Key{KeyKind::Home, {}};
    if (c == 0x05) return Key{KeyKind::End, {}};
    if (c == 0x1B) return read_escape();
    if (c < 0x20) return Key{KeyKind::Other, {}};
    std::string text(1, static_cast<char>(c));
    // The lead byte gives the character's length: 0xC3 shifted right by 5 is 0x6, so "é" (C3 A9)
    // takes one more byte. A stray continuation byte gets 0 and is reported as Other.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    if (len == 0) return Key{KeyKind::Other, {}};
    for (size_t i = 1; i < len; ++i) {
      TH_TRY(unsigned char more, read_byte());
      // A byte that does not continue the character has already been consumed, so it is dropped
      // along with the bytes before it.
      if ((more & 0xC0) != 0x80) return Key{KeyKind::Other, {}};
      text += static_cast<char>(more);
    }
    return Key{KeyKind::Text, std::move(text)};
  }

 private:
  RawMode(const Terminal& t, const termios& saved, std::unique_ptr<EndingSignalGuard> ending)
      : t_(t), saved_(saved), active_(true), ending_(std::move(ending)) {}

  Result<unsigned char> read_byte() {
    unsigned char c = 0;
    while (true) {
      ssize_t n = ::read(t_.in, &c, 1);
      if (n == 1) return c;
      // End of input is an error, not a key; otherwise the prompt loops would spin on a closed
      // terminal.
      if (n == 0) return fail("fim da entrada no terminal");
      if (errno != EINTR) return fail(std::strerror(errno));
    }
  }

  // Whether another byte follows soon: a lone Escape key has nothing after it.
  bool more_soon() {
    pollfd p{t_.in, POLLIN, 0};
    // Waits at most 50 milliseconds; a timeout or a failed poll counts as nothing following.
    return ::poll(&p, 1, 50) > 0;
  }

  Result<Key> read_escape() {
    if (!more_soon()) return Key{KeyKind::Other, {}};
    TH_TRY(unsigned char intro, read_byte());
    if (intro != '[' && intro != 'O') return Key{KeyKind::Other, {}};
    std::string params;
    while (true) {
      TH_TRY(unsigned char c, read_byte());
      // A byte in this range ends the sequence, and earlier ones collect in `params`. For Delete,
      // ESC [ 3 ~ leaves "3" in `params` when '~' arrives. Arrow keys ignore their parameters, so
      // ESC [ 1 ; 5 C is still Right.
      if (c >= 0x40 && c <= 0x7E) {
        switch (c) {
          case 'A':
            return Key{KeyKind::Up, {}};
          case 'B':
            return Key{KeyKind::Down, {}};
          case 'C':
            return Key{KeyKind::Right, {}};
          case 'D':
            return Key{KeyKind::Left, {}};
          case 'H':
            return Key{KeyKind::Home, {}};
          case 'F':
            return Key{KeyKind::End, {}};
          case '~':
            if (params == "3") return Key{KeyKind::Delete, {}};
            if (params == "1" || params == "7") return Key{KeyKind::Home, {}};
            if (params == "4" || params == "8") return Key{KeyKind::End, {}};
            return Key{KeyKind::Other, {}};
          default:
            return Key{KeyKind::Other, {}};
        }
      }
      // Bounds the memory an endless sequence can take.
      if (params.size() > 16) return Key{KeyKind::Other, {}};
      params += static_cast<char>(c);
    }
  }

  Terminal t_;
  termios saved_;
  bool active_;
  std::unique_ptr<EndingSignalGuard> ending_;
};

// Splits UTF-8 text into its characters.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // An invalid lead byte counts as one character here, so the loop always advances. The clamp
    // below keeps a character cut off at the end of the text within bounds.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    len = std::min(len, text.size() - i);
    out.emplace_back(text.substr(i, len));
    i += len;
  }
  return out;
}

// Falls back to 24 rows when the size is unavailable or reported as zero.
size_t terminal_rows(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 24;
}

}  // namespace

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

// Returns the index into `items`. Up and Down wrap around, k and j do the same, and Enter is
// ignored until a first move has set the cursor.
Result<size_t> select(const Terminal& t, std::string_view prompt,
                      const std::vector<std::string>& items) {
  if (items.empty()) return fail("lista de escolha vazia");
  TH_TRY(RawMode raw, RawMode::enter(t));
  const std::string title = safe_text(prompt);
  std::vector<std::string> labels;
  for (const auto& item : items) labels.push_back(safe_text(item));

  // Long lists show a window of them that follows the cursor.
  const size_t rows = terminal_rows(t.out);
  // Two rows are held back, one of them for the prompt line: 30 labels on 24 rows give a page of
  // 22. The page is at least one label, even on a tiny terminal.
  const size_t page = std::max<size_t>(1, std::min(labels.size(), rows > 2 ? rows - 2 : 1));
  std::optional<size_t> cursor;  // nothing is preselected
  size_t top = 0;
  size_t drawn = 0;  // lines below the prompt line drawn last time

  auto draw = [&]() -> Status {
    std::string frame;
    // The last frame left the terminal cursor on its bottom label, `drawn` lines below the prompt,
    // so moving up that far and clearing downwards replaces the whole frame.
    if (drawn > 0) frame += "\x1b[" + std::to_string(drawn) + "A";
    frame += "\r\x1b[J";
    frame += title + ":";
    if (cursor) {
      // Scrolls just enough to show the cursor: with a page of 22, moving to index 22 sets `top`
      // to 1, and End in a list of 30 sets it to 8.
      if (*cursor < top) top = *cursor;
      if (*cursor >= top + page) top = *cursor - page + 1;
    }
    size_t end = std::min(labels.size(), top + page);
    for (size_t i = top; i < end; ++i) {
      frame += "\r\n";
      frame += (cursor && *cursor == i) ? "> " : "  ";
      frame += labels[i];
    }
    drawn = end - top;
    return write_all(t.out, frame);
  };

  // No wrapping while the list is shown, so that every label takes exactly one line.
  TH_TRY_VOID(write_all(t.out, "\x1b[?7l\x1b[?25l"));
  // Turns the cursor and wrapping back on. It is not tied to a destructor, so each return below
  // has to call it first.
  auto leave = [&]() { (void)write_all(t.out, "\x1b[?25h\x1b[?7h"); };
  if (auto s = draw(); !s) {
    leave();
    return fail(std::move(s).error());
  }
  while (true) {
    auto key = raw.read_key();
    if (!key) {
      leave();
      return fail(std::move(key).error());
    }
    bool moved = false;
    if (key->kind == KeyKind::Up || (key->kind == KeyKind::Text && key->text == "k")) {
      // Adding the size before subtracting avoids unsigned underflow: from 0 in a list of 30, 29 %
      // 30 gives the last index. With no cursor yet, Up starts at the last label and Down at the
      // first.
      cursor = !cursor ? labels.size() - 1 : (*cursor + labels.size() - 1) % labels.size();
      moved = true;
    } else if (key->kind == KeyKind::Down || (key->kind == KeyKind::Text && key->text == "j")) {
      cursor = !cursor ? 0 : (*cursor + 1) % labels.size();
      moved = true;
    } else if (key->kind == KeyKind::Home) {
      cursor = 0;
      moved = true;
    } else if (key->kind == KeyKind::End) {
      cursor = labels.size() - 1;
      moved = true;
    } else if (key->kind == KeyKind::Enter && cursor) {
      // Replaces the list with one line holding the prompt and the chosen label.
      std::string done;
      if (drawn > 0) done += "\x1b[" + std::to_string(drawn) + "A";
      done += "\r\x1b[J" + title + ": " + labels[*cursor] + "\r\n";
      auto s = write_all(t.out, done);
      leave();
      if (!s) return fail(std::move(s).error());
      return *cursor;
    }
    if (moved) {
      if (auto s = draw(); !s) {
        leave();
        return fail(std::move(s).error());
      }
    }
  }
}

// Edits a line that starts as `initial`, with the cursor at its end. An empty answer is not
// accepted: Enter on an empty line starts the outer loop again on the same row.
Result<std::string> line(const Terminal& t, std::string_view prompt, std::string_view initial) {
  TH_TRY(RawMode raw, RawMode::enter(t));
  const std::string head = safe_text(prompt) + ": ";
  std::vector<std::string> chars = characters(safe_text(initial));
  while (true) {
    // Counts characters, not bytes, and stays between 0 and chars.size(), which the insert and
    // erase calls below rely on.
    size_t pos = chars.size();
    auto draw = [&]() -> Status {
      std::string frame = "\r\x1b[K" + head;
      for (const auto& c : chars) frame += c;
      // Printing leaves the cursor after the last character, so it steps back: 5 characters with
      // `pos` 3 move it 2 left. At the end the sequence is skipped, because terminals treat a
      // count of 0 as 1.
      if (pos < chars.size()) frame += "\x1b[" + std::to_string(chars.size() - pos) + "D";
      return write_all(t.out, frame);
    };
    TH_TRY_VOID(draw());
    while (true) {
      TH_TRY(Key key, raw.read_key());
      switch (key.kind) {
        case KeyKind::Text:
          chars.insert(chars.begin() + static_cast<long>(pos++), key.text);
          break;
        case KeyKind::Backspace:
          if (pos > 0) chars.erase(chars.begin() + static_cast<long>(--pos));
          break;
        case KeyKind::Delete:
          if (pos < chars.size()) chars.erase(chars.begin() + static_cast<long>(pos));
          break;
        case KeyKind::Left:
          pos = pos > 0 ? pos - 1 : 0;
          break;
        case KeyKind::Right:
          pos = std::min(pos + 1, chars.size());
          break;
        case KeyKind::Home:
          pos = 0;
          break;
        case KeyKind::End:
          pos = chars.size();
          break;
        case KeyKind::KillLine:
          // Removes only what lies before the cursor; the text after it stays.
          chars.erase(chars.begin(), chars.begin() + static_cast<long>(pos));
          pos = 0;
          break;
        default:
          break;
      }
      if (key.kind == KeyKind::Enter) break;
      TH_TRY_VOID(draw());
    }
    std::string answer;
    for (const auto& c : chars) answer += c;
    if (!answer.empty()) {
      TH_TRY_VOID(write_all(t.out, "\r\n"));
      return answer;
    }
  }
}

// Typed keys draw nothing, so neither the text nor its length shows. Unless `allow_empty` is set,
// Enter on an empty entry asks again.
Result<SecretString> hidden(const Terminal& t, std::string_view prompt, bool allow_empty) {
  TH_TRY(RawMode raw, RawMode::enter(t));
  const std::string head = "\r\x1b[K" + safe_text(prompt) + ": ";
  while (true) {
    TH_TRY_VOID(write_all(t.out, head));
    SecretString typed;
    while (true) {
      TH_TRY(Key key, raw.read_key());
      if (key.kind == KeyKind::Enter) break;
      if (key.kind == KeyKind::Text) {
        typed.append(key.text);
        // The key holds its own copy of the typed character, so it is wiped once appended.
        wipe(key.text);
      } else if (key.kind == KeyKind::Backspace && !typed.empty()) {
        // Drop the last whole character.
        std::string_view v = typed.view();
        // Steps back over continuation bytes to the lead byte: for "é" (C3 A9), `cut` goes from 1
        // to 0 and both bytes go.
        size_t cut = v.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
        // Built before the assignment because `v` still points into `typed`.
        SecretString shorter(v.substr(0, cut));
        typed = std::move(shorter);
      } else if (key.kind == KeyKind::KillLine) {
        typed.clear();
      }
    }
    if (!typed.empty() || allow_empty) {
      // The marker is the same whatever was typed, even for an accepted empty entry.
      TH_TRY_VOID(write_all(t.out, head + "[hidden]\r\n"));
      return typed;
    }
  }
}

Result<bool> confirm(const Terminal& t, std::string_view prompt, bool default_yes) {
  TH_TRY(RawMode raw, RawMode::enter(t));
  const std::string text = safe_text(prompt);
  // The capital letter marks the answer that Enter gives.
  TH_TRY_VOID(write_all(t.out, text + (default_yes ? " [Y/n] " : " [y/N] ")));
  while (true) {
    TH_TRY(Key key, raw.read_key());
    // Stays unset for any other key, which is ignored without redrawing.
    std::optional<bool> answer;
    if (key.kind == KeyKind::Enter) answer = default_yes;
    if (key.kind == KeyKind::Text && (key.text == "y" || key.text == "Y")) answer = true;
    if (key.kind == KeyKind::Text && (key.text == "n" || key.text == "N")) answer = false;
    if (answer) {
      // The answered question keeps only the answer.
      TH_TRY_VOID(write_all(t.out, "\r\x1b[K" + text + (*answer ? " yes\r\n" : " no\r\n")));
      return *answer;
    }
  }
}

}  // namespace tarnhollow::cli::prompt
