// What the session window shows: the remote frame copied into the window's buffer and
// presented, and the remote pointer's shape as the window's cursor. Main thread only.
#pragma once

#include <SDL.h>

#include <memory>
#include <vector>

#include "session-rdp/messages.hpp"
#include "session-rdp/window/view.hpp"

namespace tarnhollow::session_rdp {

class Presenter {
 public:
  Presenter() = default;
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;
  ~Presenter() { release_cursor(); }

  // The next draw covers the whole window (exposed, or a new remote size).
  void redraw_all() { full_redraw_ = true; }
  // The window's buffer was replaced: the next draw covers it whole and it counts as never
  // shown until then.
  void resized() {
    surface_.presented = false;
    full_redraw_ = true;
  }
  // Presents what changed of `frame`; true when something reached the screen. The window's
  // buffer is lent to the frame when it can hold the picture as it is, so that the session
  // decodes into what is shown; otherwise the changes are copied into it.
  bool draw(SDL_Window* window, RemoteFrame& frame);
  // Takes the window's buffer back from the frame; called before the window, and with it the
  // buffer, goes away.
  void release(RemoteFrame& frame);

  // The remote pointer: the system's arrow, none, or the remote side's image.
  void pointer_default();
  void pointer_hidden();
  void pointer_image(const std::shared_ptr<const PointerImage>& image);
  // Frees the remote pointer's cursor; the window's end calls it before the window goes.
  void release_cursor();

 private:
  bool present(SDL_Window* window, const std::vector<Damage>& damage);

  Surface surface_;
  bool full_redraw_ = true;
  bool lent_ = false;  // the window's buffer is lent to the frame
  SDL_Cursor* cursor_ = nullptr;
};

}  // namespace tarnhollow::session_rdp
