// The window's input as far as the server takes it.
#pragma once

#include <cstdint>
#include <vector>

#include "rdp/input.hpp"

namespace tarnhollow::session_rdp {

// Horizontal wheel turns and the X1/X2 buttons go only to a server whose input capabilities
// announced them (`server_input_flags`, INPUT_FLAG_*): the window does not know the server.
// The rest goes as it is.
std::vector<rdp::input::Event> for_server(std::vector<rdp::input::Event> events,
                                          uint16_t server_input_flags);

}  // namespace tarnhollow::session_rdp
