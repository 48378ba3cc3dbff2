/*
 * Copies the plain settings of a session start and moves its connection token and credential, so
 * one start can supply them only once.
 */
#include "session-rdp/window/connection_params.hpp"

namespace tarnhollow::session_rdp {

ConnectionParams connection_params(SessionStart& start) {
  ConnectionParams p;
  p.proxy_address = start.gateway_address;
  p.token = std::move(start.connection_token);
  p.credential = std::move(start.credential);
  p.alternate_shell = start.alternate_shell;
  p.keyboard_layout = start.keyboard_layout;
  p.desktop_scale_factor = start.desktop_scale_factor;
  // Zero means no size was given, and the field keeps its default.
  if (start.desktop_width != 0) p.desktop_width = start.desktop_width;
  if (start.desktop_height != 0) p.desktop_height = start.desktop_height;
  p.printing = start.printing;
  return p;
}

}  // namespace tarnhollow::session_rdp
