// What the program does when its X server goes away. Xlib's own answer to a broken connection is
// exit() from whichever thread noticed it: the window thread and the clipboard thread, each on
// its own connection, both run the process's exit handlers at once while the session thread
// still logs. Here the handler is the program's: the window thread carries out one orderly end
// (its texts, the RDP connection closed, a bounded wait) and leaves with _exit; any other thread
// tells the window thread and waits there for the process to end.
#pragma once

#include <functional>
#include <string>

namespace tarnhollow::session_rdp::display_guard {

// Takes over Xlib's connection-error and protocol-error handlers for the whole process and
// remembers the calling thread as the window thread. Called again after a library (GTK)
// installed its own. Protocol errors are logged (the first few) and otherwise ignored.
void install();

// The session window's X id: an error saying it no longer exists marks the window gone and
// wakes the window thread.
void set_window(unsigned long window);

// Whether another program destroyed the session window.
bool window_gone();

// The window's orderly end after a lost display, run on the window thread from inside Xlib or
// from the loop, or on the thread that found the display silent; it gets the text of the end
// and must not touch the display. It returns nothing: the process ends after it with exit code
// 1. Cleared with an empty function.
void set_end(std::function<void(const std::string& text)> end);

// Whether a connection of this process to the X server broke.
bool lost();

// The text of a lost display: "sem janela: a conexão com o display X foi perdida".
extern const char LOST_TEXT[];

// Runs the window's end with `text` (or, without one, logs the text and exits): for the window
// loop when another thread reported the loss, and for a display that stopped answering. The
// first caller's end runs; any later one exits at once. Does not return.
[[noreturn]] void end_now(const std::string& text = LOST_TEXT);

// Called by a thread other than the window thread when it wants the window thread woken (the
// loop's wake); the guard calls it after a loss seen on such a thread.
void set_waker(std::function<void()> wake);

}  // namespace tarnhollow::session_rdp::display_guard
