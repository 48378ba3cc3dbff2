// What the test probes share: the secrets they read and how they print the end of an attempt.
#pragma once

#include <iostream>
#include <string>
#include <type_traits>
#include <variant>

#include "base/secret.hpp"
#include "session-rdp/session/run.hpp"

namespace tarnhollow::session_rdp::probe {

// The connection token and the password, one per line on standard input (never on the command
// line, where other processes could read them).
struct Secrets {
  SecretString token;
  SecretString password;
};
inline Secrets read_secrets() {
  std::string token, password;
  std::getline(std::cin, token);
  std::getline(std::cin, password);
  return {SecretString::adopt(std::move(token)), SecretString::adopt(std::move(password))};
}

// "end: dropped|reported|closed|ended" and, when the end has one, "reason: ..." on the next
// line. Flushed, since tests read it as it comes.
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
