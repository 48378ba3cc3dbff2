/*
 * Brings the remote frame's changes to the window by one of two paths, and turns remote pointer
 * shapes into SDL cursors. draw holds the frame's lock from start to end: it either lends the
 * window's buffer to the frame and presents the damaged rectangles in place, or collects them in
 * surface_.pixels and blits them across. lent_ records that the buffer is on loan, so that it is
 * taken back before a resize replaces it, before the copying path and in release.
 */
#include "session-rdp/window/presenter.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"

namespace tarnhollow::session_rdp {

namespace {

constexpr char LOG_TARGET[] = "tarnhollow_session_rdp::window";

}  // namespace

bool Presenter::draw(SDL_Window* window, RemoteFrame& frame) {
  std::lock_guard guard(frame.lock);
  // The window's buffer is replaced by the next SDL_GetWindowSurface once the window's size
  // changed (full screen included, which may come before its event): the picture leaves the
  // old buffer while it still exists.
  if (lent_) {
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    if (uint32_t(w) != surface_.width || uint32_t(h) != surface_.height) {
      frame.take_back();
      lent_ = false;
    }
  }
  SDL_Surface* target = SDL_GetWindowSurface(window);
  if (!target || target->w <= 0 || target->h <= 0) return false;
  // A new size counts as never shown, so this draw covers the whole window even if resized() was
  // not called yet.
  if (surface_.width != uint32_t(target->w) || surface_.height != uint32_t(target->h)) {
    surface_.width = uint32_t(target->w);
    surface_.height = uint32_t(target->h);
    surface_.presented = false;
  }
  // The stride is counted in pixels, so the pitch must divide by 4: 5120 bytes give 1280. A
  // surface that needs locking is not lent, as its pixels may be touched only while it is locked.
  if (target->format->format == SDL_PIXELFORMAT_RGB888 && target->pitch % 4 == 0 &&
      !SDL_MUSTLOCK(target)) {
    // The window's buffer has the frame's pixel layout and keeps its content between
    // presents: it is lent to the frame, so that the session decodes straight into it.
    PixelTarget direct{static_cast<uint32_t*>(target->pixels), surface_.width, surface_.height,
                       size_t(target->pitch / 4)};
    frame.lend(direct.pixels, direct.width, direct.height, direct.stride);
    lent_ = true;
    std::vector<uint32_t>().swap(surface_.pixels);  // its memory, not only its size
    auto damage = draw_frame_locked(frame, direct, full_redraw_ || !surface_.presented);
    full_redraw_ = false;
    if (damage.empty()) return false;
    // Presented under the lock: the session does not write into the buffer while it is read.
    return present(window, damage);
  }
  if (lent_) {
    frame.take_back();
    lent_ = false;
  }
  surface_.pixels.resize(size_t{surface_.width} * surface_.height);
  auto damage = draw_frame_locked(
      frame, PixelTarget{surface_.pixels.data(), surface_.width, surface_.height, surface_.width},
      full_redraw_ || !surface_.presented);
  full_redraw_ = false;
  if (damage.empty()) return false;
  // This surface borrows surface_.pixels without copying; freeing it below leaves the vector's
  // memory alone.
  SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(
      surface_.pixels.data(), int(surface_.width), int(surface_.height), 32,
      int(surface_.width * 4), SDL_PIXELFORMAT_RGB888);
  std::vector<SDL_Rect> rects;
  bool ok = source != nullptr;
  for (const auto& d : damage) {
    SDL_Rect r{int(d.x), int(d.y), int(d.width), int(d.height)};
    // Stored before the blit, because SDL writes the clipped rectangle back into r. After one
    // failed blit the rest are skipped and nothing is presented.
    rects.push_back(r);
    if (ok && SDL_BlitSurface(source, &r, target, &r) != 0) ok = false;
  }
  if (source) SDL_FreeSurface(source);
  if (ok && SDL_UpdateWindowSurfaceRects(window, rects.data(), int(rects.size())) == 0) {
    surface_.presented = true;
    return true;
  }
  log::warn(LOG_TARGET, std::string("present falhou: ") + SDL_GetError());
  return false;
}

void Presenter::release(RemoteFrame& frame) {
  std::lock_guard guard(frame.lock);
  if (lent_) frame.take_back();
  lent_ = false;
}

bool Presenter::present(SDL_Window* window, const std::vector<Damage>& damage) {
  std::vector<SDL_Rect> rects;
  for (const auto& d : damage) rects.push_back({int(d.x), int(d.y), int(d.width), int(d.height)});
  if (SDL_UpdateWindowSurfaceRects(window, rects.data(), int(rects.size())) == 0) {
    surface_.presented = true;
    return true;
  }
  log::warn(LOG_TARGET, std::string("present falhou: ") + SDL_GetError());
  return false;
}

void Presenter::pointer_default() {
  if (cursor_) {
    SDL_SetCursor(SDL_GetDefaultCursor());
    SDL_FreeCursor(std::exchange(cursor_, nullptr));
  }
  SDL_ShowCursor(SDL_ENABLE);
}

void Presenter::pointer_hidden() {
  SDL_ShowCursor(SDL_DISABLE);
}

void Presenter::pointer_image(const std::shared_ptr<const PointerImage>& image) {
  SDL_Surface* s = nullptr;
  // Four bytes per pixel: a 32x32 image needs at least 4096, or SDL would read past the end of the
  // vector.
  if (image && image->width > 0 && image->height > 0 &&
      image->rgba.size() >= size_t{image->width} * image->height * 4)
    s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(image->rgba.data()), image->width,
                                           image->height, 32, image->width * 4,
                                           SDL_PIXELFORMAT_RGBA32);
  SDL_Cursor* c = s ? SDL_CreateColorCursor(s, image->hotspot_x, image->hotspot_y) : nullptr;
  if (s) SDL_FreeSurface(s);
  if (!c) {
    log::warn(LOG_TARGET, std::string("cursor inválido: ") +
                              (s || !image ? SDL_GetError() : "imagem sem pixels suficientes"));
  } else {
    // The new cursor is set before the old one is freed, so the active cursor is never the one
    // destroyed. When creation fails, the previous cursor stays in use.
    SDL_SetCursor(c);
    if (cursor_) SDL_FreeCursor(cursor_);
    cursor_ = c;
  }
  SDL_ShowCursor(SDL_ENABLE);
}

void Presenter::release_cursor() {
  // The exchange leaves cursor_ null, so the destructor's second call does nothing.
  if (cursor_) SDL_FreeCursor(std::exchange(cursor_, nullptr));
}

}  // namespace tarnhollow::session_rdp
