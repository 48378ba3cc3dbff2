// The test RDP server's extension points. The server itself accepts one client at a time through
// FreeRDP's server library (TLS and NLA against a SAM file), runs the activation and the virtual
// channel manager, and writes what it sees as lines to the record file. Everything a test needs
// on top of that is a Feature: a class in a file of its own, listed once in features.cpp.
//
// Threads: every hook runs on the server's one loop thread. FreeRDP's channel server contexts
// (cliprdr, rdpsnd, disp...) call their callbacks on threads of their own; Record is safe from any
// thread, the Peer is not (hand work back to the loop through on_tick).
#pragma once

#include <freerdp/freerdp.h>
#include <freerdp/peer.h>
#include <winpr/wtsapi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnhollow::test_rdp_server {

// The record file: one line per event, appended and flushed at once so that a test can wait for
// a line while the server runs. Safe from any thread.
class Record {
 public:
  bool open(const std::string& path);
  void line(std::string_view text);
  // printf-like convenience.
  void linef(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::mutex lock_;
  int fd_ = -1;
};

// Command-line switches of a feature, declared in Feature::add_options. Switches are global to
// the program: name them after the feature ("--clip-...", "--print-...").
class Options {
 public:
  // "--name" without a value.
  void flag(std::string name, std::string help, bool* out);
  // "--name VALUE".
  void value(std::string name, std::string help, std::string* out);

  bool parse(int argc, char** argv, std::string& error);
  std::string usage() const;

 private:
  struct Switch {
    std::string name, help;
    bool* flag = nullptr;
    std::string* value = nullptr;
  };
  std::vector<Switch> switches_;
};

// A static channel opened by a feature through Peer::open_static. Whole messages that the client
// sends on it (chunks joined) go to that feature's on_static_channel.
struct StaticChannel {
  std::string name;
  HANDLE handle = nullptr;
  HANDLE event = nullptr;
  class Feature* owner = nullptr;
};

// One connected client, as the features see it.
class Peer {
 public:
  freerdp_peer* client = nullptr;
  rdpContext* context = nullptr;
  rdpSettings* settings = nullptr;
  // The virtual channel manager of this connection (WTSOpenServerA): hand it to FreeRDP's
  // server channel contexts (cliprdr_server_context_new(vcm), ...).
  HANDLE vcm = nullptr;
  Record* record = nullptr;
  // How many times the client finished an activation (1 after the first, 2 after a
  // reactivation...).
  int activations = 0;

  // Whether the client joined this static channel (known from on_connected on).
  bool channel_joined(const char* name) const;
  // Opens a joined static channel for `owner`; nullptr when the client did not join it.
  StaticChannel* open_static(const char* name, class Feature* owner);
  // Writes one message on the channel (FreeRDP cuts it into chunks). False on failure.
  bool write_static(StaticChannel* channel, std::span<const uint8_t> data);
  // Ends the connection after the current hook as a server does: Deactivate All, Set Error Info
  // when one was set, and the MCS Disconnect Provider Ultimatum.
  void close() { close_requested = true; }
  // Ends the connection after the current hook by closing the socket, without a word.
  void drop() { drop_requested = true; }
  // From the current hook on the server reads nothing more from the client and sends nothing
  // more: the connection stays open, silent. The record tells when the client's next bytes
  // arrive ("stalled: the client sent more").
  void stall() { stalled = true; }

  bool close_requested = false;
  bool drop_requested = false;
  bool stalled = false;
  std::vector<std::unique_ptr<StaticChannel>> channels;
};

class Feature {
 public:
  virtual ~Feature() = default;
  virtual std::string_view name() const = 0;
  // Declares the feature's switches.
  virtual void add_options(Options&) {}
  // Called once after the command line was read; false stops the server (bad switch values).
  virtual bool start(Record&, std::string& error) { return true; }

  // Per connection, in this order. A feature keeps per-connection state and resets it in
  // on_configure: the server serves one client after the other.
  // Before the handshake: adjust the peer's settings (desktop size, channels, capabilities).
  virtual void on_configure(Peer&) {}
  // The client's data is known (user, channels joined): open static channels here.
  virtual void on_connected(Peer&) {}
  // The client finished an activation (also after every reactivation; see Peer::activations).
  virtual void on_activated(Peer&) {}
  // The dynamic channel manager (drdynvc) is ready: open dynamic channels or server contexts.
  virtual void on_dynamic_ready(Peer&) {}
  // A whole message arrived on a static channel this feature opened.
  virtual void on_static_channel(Peer&, StaticChannel&, std::span<const uint8_t>) {}
  // Every 20 ms while the client is connected.
  virtual void on_tick(Peer&) {}
  // A line the test wrote to the control FIFO (--control FILE) while a client is active, such
  // as "resize 800 600". True when this feature took it; lines nobody takes are recorded as
  // "unknown command ...".
  virtual bool on_command(Peer&, std::string_view line) { return false; }
  // The connection ended (either side); the Peer is still valid, the socket may not be.
  virtual void on_closed(Peer&) {}
};

// The registration table (features.cpp).
std::vector<std::unique_ptr<Feature>> make_features();

}  // namespace tarnhollow::test_rdp_server
