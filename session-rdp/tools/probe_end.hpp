// How the probes print the end of an attempt: "end: dropped|reported|closed|ended" and, when the
// end has one, "reason: ..." on the next line. Flushed, since tests read it as it comes.
#pragma once

#include <iostream>
#include <type_traits>
#include <variant>

#include "session-rdp/src/session/run.hpp"

namespace tarnhollow::session_rdp::probe {

inline void print_end(const SessionEnd& end) {
  std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, session_end::Dropped>)
          std::cout << "end: dropped\nreason: " << v.reason << std::endl;
        if constexpr (std::is_same_v<T, session_end::Reported>)
          std::cout << "end: reported" << std::endl;
        if constexpr (std::is_same_v<T, session_end::Closed>)
          std::cout << "end: closed" << std::endl;
        if constexpr (std::is_same_v<T, session_end::Ended>)
          std::cout << "end: ended\nreason: " << v.reason << std::endl;
      },
      end);
}

}  // namespace tarnhollow::session_rdp::probe
