// The client end of one terminal connection: the WebSocket to the gateway (TLS for wss), the
// token and HELLO exchange, and the sealed frames of a session. Used only by the thread that
// opened it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "cli/terminal/protocol.hpp"

namespace tarnhollow::terminal {

inline constexpr std::string_view kTerminalOrigin = "tarnhollow-desktop://app";

class TerminalConnection {
 public:
  struct Impl;
  explicit TerminalConnection(std::unique_ptr<Impl> impl);
  TerminalConnection(TerminalConnection&&) noexcept;
  TerminalConnection& operator=(TerminalConnection&&) noexcept;
  // Releasing a connection without `close_terminal` drops the socket without the close
  // exchange.
  ~TerminalConnection();

  // Seals and sends the execution request; refuses, before anything is sealed, a request too
  // large for one frame.
  Status send_exec_request(const ExecRequest& request);
  Status send_data_frames(std::span<const uint8_t> bytes);
  Status send_terminal_resize(uint16_t cols, uint16_t rows);
  Status send_ping();
  Status send_stdin_eof();
  Status seal_frame(FrameType type, std::span<const uint8_t> payload);

  // The next event; `NoFrame` after about 200 ms without a complete frame.
  Result<TerminalEvent> terminal_frame_open();
  // The next event, waiting on the connection and on `wake` together: `NoFrame` as soon as one
  // of the `wake` descriptors is readable (or closed), or once `wait` has passed without a
  // complete frame. The descriptors stay the caller's.
  Result<TerminalEvent> terminal_frame_open(std::span<const int> wake,
                                            std::chrono::milliseconds wait);

  // Sends the close, waits a bounded time for the gateway's, and releases everything.
  void close_terminal();

  uint64_t send_counter() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the connection for one terminal token. The ephemeral secret is wiped in every outcome.
Result<TerminalConnection> terminal_connect(EphemeralKey& key, std::string_view proxy_address,
                                            std::string_view origin, const SecretString& token,
                                            std::string_view grant,
                                            std::string_view agent_public_key);

}  // namespace tarnhollow::terminal
