// Window identity: the title, the icon drawn from the access's own image on the product tile
// (or a built-in desktop or application icon), the _NET_WM_ICON data and WM_CLASS that stand
// for the taskbar identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api_records.hpp"

namespace tarnhollow::session_rdp::chrome {

inline constexpr std::string_view DEFAULT_TITLE = "Tarn Hollow";
// The product's reversed-domain application id.
inline constexpr std::string_view APPLICATION_ID = "org.tarnhollow";

// The trimmed name, or "Tarn Hollow" when it is absent or blank.
std::string base_title(const std::optional<std::string>& name);
// Standard base64 with canonical padding; anything else is no icon.
std::optional<std::vector<uint8_t>> decode_identity_icon(const std::optional<std::string>& icon);

// S x S pixels, row-major RGBA bytes.
struct IconImage {
  int size = 0;
  std::vector<uint8_t> rgba;
};

// Premultiplied RGBA, drawn by the renderer program. `size` below 1 is taken as 1; the pixels
// are empty (with one WARN line) when no renderer could draw them.
IconImage render_icon(const std::vector<uint8_t>* icon, std::optional<api::AccessKind> kind,
                      int size);
// Straight alpha, for the window shell.
IconImage window_icon(const std::vector<uint8_t>* icon, std::optional<api::AccessKind> kind,
                      int size);
// PNG bytes (straight alpha) of render_icon; empty when encoding fails.
std::vector<uint8_t> icon_png(const std::vector<uint8_t>* icon, std::optional<api::AccessKind> kind,
                              int size);

// _NET_WM_ICON CARDINAL values: for 32 and then 64 pixels, width, height and the ARGB pixels
// (a size that could not be drawn is left out).
std::vector<uint32_t> net_wm_icon(const std::vector<uint8_t>* icon,
                                  std::optional<api::AccessKind> kind);

// WM_CLASS class: applications each get their own (by process id), desktops share one.
std::string wm_class_name(bool is_application, uint32_t pid);
inline constexpr std::string_view WM_INSTANCE_NAME = "tarnhollow-session";

// Sets title (_NET_WM_NAME and WM_NAME), _NET_WM_ICON and WM_CLASS on an X11 window; call it
// before the window is mapped so the shell groups it right. `display` is an Xlib Display*.
void set_window_identity(void* display, unsigned long window, const std::string& title,
                         const std::vector<uint32_t>& icon, const std::string& wm_class);
// Sets _NET_WM_ICON alone; shells follow a change of it on a mapped window. No icon: nothing.
void set_window_icon(void* display, unsigned long window, const std::vector<uint32_t>& icon);

}  // namespace tarnhollow::session_rdp::chrome
