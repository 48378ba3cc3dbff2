// tarnhollow-test-rdp-server: a small RDP server for the end-to-end tests, on FreeRDP's server
// library. It serves one client after the other (a new client replaces the current one, as a
// reconnecting client would), runs TLS and NLA against a SAM file, and writes what it sees to the
// record file. Features (feature.hpp) add the rest.
//
//   tarnhollow-test-rdp-server --port N --cert FILE --key FILE --sam FILE --record FILE
//                              [--bind ADDR] [--size WxH] [--control FIFO]
//                              [feature switches...]
// Prints "listening PORT" on standard output once it accepts connections.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <freerdp/channels/channels.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/listener.h>
#include <winpr/ssl.h>
#include <winpr/synch.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

#include "tests/rdpserver/feature.hpp"

namespace tarnhollow::test_rdp_server {

// ---- Record

bool Record::open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void Record::line(std::string_view text) {
  std::string out(text);
  out += '\n';
  std::lock_guard guard(lock_);
  if (fd_ >= 0) (void)!::write(fd_, out.data(), out.size());
}

void Record::linef(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  line(text);
}

// ---- Options

void Options::flag(std::string name, std::string help, bool* out) {
  switches_.push_back({std::move(name), std::move(help), out, nullptr});
}

void Options::value(std::string name, std::string help, std::string* out) {
  switches_.push_back({std::move(name), std::move(help), nullptr, out});
}

bool Options::parse(int argc, char** argv, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    const Switch* found = nullptr;
    for (const auto& s : switches_)
      if (s.name == a) found = &s;
    if (!found) {
      error = "unknown switch " + std::string(a);
      return false;
    }
    if (found->flag) {
      *found->flag = true;
    } else {
      if (i + 1 >= argc) {
        error = std::string(a) + " needs a value";
        return false;
      }
      *found->value = argv[++i];
    }
  }
  return true;
}

std::string Options::usage() const {
  std::string out;
  for (const auto& s : switches_)
    out += "  " + s.name + (s.value ? " VALUE" : "") + "\t" + s.help + "\n";
  return out;
}

// ---- Peer

bool Peer::channel_joined(const char* name) const {
  return vcm && WTSVirtualChannelManagerIsChannelJoined(vcm, name);
}

StaticChannel* Peer::open_static(const char* name, Feature* owner) {
  if (!channel_joined(name)) return nullptr;
  HANDLE h = WTSVirtualChannelOpen(vcm, WTS_CURRENT_SESSION, const_cast<char*>(name));
  if (!h) return nullptr;
  void* buffer = nullptr;
  DWORD length = 0;
  HANDLE event = nullptr;
  if (WTSVirtualChannelQuery(h, WTSVirtualEventHandle, &buffer, &length) &&
      length == sizeof(HANDLE)) {
    std::memcpy(&event, buffer, sizeof(HANDLE));
  }
  WTSFreeMemory(buffer);
  auto c = std::make_unique<StaticChannel>();
  c->name = name;
  c->handle = h;
  c->event = event;
  c->owner = owner;
  channels.push_back(std::move(c));
  return channels.back().get();
}

bool Peer::write_static(StaticChannel* channel, std::span<const uint8_t> data) {
  if (!channel || !channel->handle) return false;
  ULONG written = 0;
  return WTSVirtualChannelWrite(channel->handle,
                                reinterpret_cast<PCHAR>(const_cast<uint8_t*>(data.data())),
                                ULONG(data.size()), &written) &&
         written == data.size();
}

namespace {

struct Config {
  std::string port, bind = "127.0.0.1", cert, key, sam, record, size = "1024x768", control;
  uint32_t width = 1024, height = 768;
};

struct Server {
  Config config;
  Record record;
  std::vector<std::unique_ptr<Feature>> features;
  freerdp_peer* incoming = nullptr;
  std::unique_ptr<Peer> peer;
  bool dynamic_ready = false;
  bool connected = false;
  bool stall_seen = false;  // the stalled client's next bytes were recorded
  int control = -1;
  std::string control_buffer;
  // Set once the server ended the connection: when it stops waiting for the client to leave.
  std::optional<std::chrono::steady_clock::time_point> closing;
};

Server* g_server = nullptr;

BOOL on_post_connect(freerdp_peer* client) {
  auto& s = *g_server;
  if (!s.peer || s.peer->client != client) return FALSE;
  auto* settings = client->settings;
  // The server side keeps no list of the client's channels: ask for the ones we know.
  std::string channels;
  for (const char* name : {"cliprdr", "rdpdr", "rdpsnd", "drdynvc", "rail", "encomsp"})
    if (s.peer->channel_joined(name)) {
      if (!channels.empty()) channels += ',';
      channels += name;
    }
  s.record.linef("connected user=%s channels=%s size=%ux%u",
                 settings->Username ? settings->Username : "", channels.c_str(),
                 settings->DesktopWidth, settings->DesktopHeight);
  // The client asks for its own size; the server answers with the one it was told to use.
  settings->DesktopWidth = s.config.width;
  settings->DesktopHeight = s.config.height;
  s.connected = true;
  for (auto& f : s.features) f->on_connected(*s.peer);
  return TRUE;
}

BOOL on_activate(freerdp_peer* client) {
  auto& s = *g_server;
  if (!s.peer || s.peer->client != client) return FALSE;
  ++s.peer->activations;
  s.record.linef("activated %d %ux%u", s.peer->activations, client->settings->DesktopWidth,
                 client->settings->DesktopHeight);
  for (auto& f : s.features) f->on_activated(*s.peer);
  return TRUE;
}

BOOL on_accepted(freerdp_listener*, freerdp_peer* client) {
  auto& s = *g_server;
  if (s.incoming) {
    freerdp_peer_free(client);
    return FALSE;
  }
  s.incoming = client;
  return TRUE;
}

void close_peer(Server& s, const char* why) {
  if (!s.peer) return;
  auto& p = *s.peer;
  for (auto& f : s.features) f->on_closed(p);
  for (auto& c : p.channels)
    if (c->handle) WTSVirtualChannelClose(c->handle);
  p.channels.clear();
  if (p.vcm) WTSCloseServer(p.vcm);
  p.client->Disconnect(p.client);
  freerdp_peer_context_free(p.client);
  freerdp_peer_free(p.client);
  s.peer.reset();
  s.closing.reset();
  s.record.linef("closed %s", why);
}

bool open_peer(Server& s, freerdp_peer* client) {
  client->ContextSize = sizeof(rdpContext);
  if (!freerdp_peer_context_new(client)) {
    freerdp_peer_free(client);
    return false;
  }
  auto p = std::make_unique<Peer>();
  p->client = client;
  p->context = client->context;
  p->settings = client->settings;
  p->record = &s.record;
  auto* settings = client->settings;
  freerdp_settings_set_string(settings, FreeRDP_CertificateFile, s.config.cert.c_str());
  freerdp_settings_set_string(settings, FreeRDP_PrivateKeyFile, s.config.key.c_str());
  freerdp_settings_set_string(settings, FreeRDP_NtlmSamFile, s.config.sam.c_str());
  settings->NlaSecurity = TRUE;
  settings->TlsSecurity = TRUE;
  settings->RdpSecurity = FALSE;
  settings->DesktopWidth = s.config.width;
  settings->DesktopHeight = s.config.height;
  settings->ColorDepth = 32;
  settings->RefreshRect = TRUE;
  settings->SuppressOutput = TRUE;
  settings->RemoteFxCodec = FALSE;
  settings->NSCodec = FALSE;
  settings->SupportGraphicsPipeline = FALSE;
  client->PostConnect = on_post_connect;
  client->Activate = on_activate;
  p->vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(client->context));
  s.peer = std::move(p);
  s.dynamic_ready = false;
  s.connected = false;
  s.stall_seen = false;
  for (auto& f : s.features) f->on_configure(*s.peer);
  if (!s.peer->vcm || !client->Initialize(client)) {
    close_peer(s, "initialise failed");
    return false;
  }
  s.record.line("accepted");
  return true;
}

// Reads every whole message waiting on the peer's static channels.
void drain_static(Server& s) {
  auto& p = *s.peer;
  for (size_t i = 0; i < p.channels.size() && s.peer; ++i) {
    auto* c = p.channels[i].get();
    for (;;) {
      ULONG size = 0;
      if (!WTSVirtualChannelRead(c->handle, 0, nullptr, 0, &size) || size == 0) break;
      std::vector<uint8_t> data(size);
      ULONG got = 0;
      if (!WTSVirtualChannelRead(c->handle, 0, reinterpret_cast<PCHAR>(data.data()), size, &got))
        break;
      data.resize(got);
      c->owner->on_static_channel(p, *c, data);
    }
  }
}

// Takes the whole lines written to the control FIFO and hands them to the features once a client
// is active; earlier lines wait.
void run_commands(Server& s) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(s.control, chunk, sizeof chunk);
    if (n <= 0) break;
    s.control_buffer.append(chunk, size_t(n));
  }
  if (!s.peer || !s.peer->client->activated) return;
  size_t end;
  while (s.peer && (end = s.control_buffer.find('\n')) != std::string::npos) {
    std::string line = s.control_buffer.substr(0, end);
    s.control_buffer.erase(0, end + 1);
    if (line.empty()) continue;
    bool taken = false;
    for (auto& f : s.features)
      if (!taken) taken = f->on_command(*s.peer, line);
    if (!taken) s.record.linef("unknown command %s", line.c_str());
  }
}

bool parse_size(const std::string& text, uint32_t& w, uint32_t& h) {
  unsigned a = 0, b = 0;
  if (std::sscanf(text.c_str(), "%ux%u", &a, &b) != 2 || a < 200 || b < 200 || a > 8192 || b > 8192)
    return false;
  w = a;
  h = b;
  return true;
}

}  // namespace
}  // namespace tarnhollow::test_rdp_server

int main(int argc, char** argv) {
  using namespace tarnhollow::test_rdp_server;
  signal(SIGPIPE, SIG_IGN);
  Server s;
  g_server = &s;
  s.features = make_features();
  Options options;
  bool help = false;
  options.value("--port", "port to listen on (required)", &s.config.port);
  options.value("--bind", "address to listen on (127.0.0.1)", &s.config.bind);
  options.value("--cert", "TLS certificate, PEM (required)", &s.config.cert);
  options.value("--key", "TLS private key, PEM (required)", &s.config.key);
  options.value("--sam", "SAM file of the NLA users, as winpr-hash writes it (required)",
                &s.config.sam);
  options.value("--record", "file the record lines are appended to (required)", &s.config.record);
  options.value("--size", "desktop size WxH (1024x768)", &s.config.size);
  options.value("--control", "FIFO of command lines for the features", &s.config.control);
  options.flag("--help", "this text", &help);
  for (auto& f : s.features) f->add_options(options);
  std::string error;
  if (!options.parse(argc, argv, error) || help || s.config.port.empty() || s.config.cert.empty() ||
      s.config.key.empty() || s.config.sam.empty() || s.config.record.empty() ||
      !parse_size(s.config.size, s.config.width, s.config.height)) {
    std::cerr << (error.empty() ? "" : error + "\n") << "usage: " << argv[0] << " SWITCHES\n"
              << options.usage();
    return help ? 0 : 2;
  }
  if (!s.record.open(s.config.record)) {
    std::cerr << "cannot open the record file " << s.config.record << "\n";
    return 1;
  }
  for (auto& f : s.features)
    if (!f->start(s.record, error)) {
      std::cerr << f->name() << ": " << error << "\n";
      return 2;
    }

  if (!s.config.control.empty()) {
    // Read and write, so that the FIFO never reports an end when a writer closes it.
    s.control = ::open(s.config.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (s.control < 0) {
      std::cerr << "cannot open the control FIFO " << s.config.control << "\n";
      return 1;
    }
  }
  winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
  WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
  freerdp_listener* listener = freerdp_listener_new();
  listener->PeerAccepted = on_accepted;
  if (!listener->Open(listener, s.config.bind.c_str(), uint16_t(std::stoul(s.config.port)))) {
    std::cerr << "cannot listen on " << s.config.bind << ":" << s.config.port << "\n";
    return 1;
  }
  s.record.linef("listening %s", s.config.port.c_str());
  std::cout << "listening " << s.config.port << std::endl;

  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    // The listener and the peer take few handles; room is kept for the channel manager and
    // the channels' events.
    DWORD count = listener->GetEventHandles(listener, handles, 16);
    // A stalled peer's handles stay out: its unread bytes would wake the loop at once.
    if (s.peer && !s.peer->stalled) {
      count += s.peer->client->GetEventHandles(s.peer->client, handles + count, 16);
      if (s.peer->vcm) handles[count++] = WTSVirtualChannelManagerGetEventHandle(s.peer->vcm);
      for (auto& c : s.peer->channels)
        if (c->event && count < MAXIMUM_WAIT_OBJECTS) handles[count++] = c->event;
    }
    WaitForMultipleObjects(count, handles, FALSE, 20);
    if (!listener->CheckFileDescriptor(listener)) {
      std::cerr << "the listener failed\n";
      break;
    }
    if (s.incoming) {
      freerdp_peer* client = s.incoming;
      s.incoming = nullptr;
      close_peer(s, "replaced");
      open_peer(s, client);
    }
    if (!s.peer) continue;
    auto* client = s.peer->client;
    if (s.peer->stalled) {
      // A silent server: the client's bytes stay unread in the socket, which tells when the
      // client answered what it was last sent.
      int waiting = 0;
      if (!s.stall_seen && ioctl(client->sockfd, FIONREAD, &waiting) == 0 && waiting > 0) {
        s.stall_seen = true;
        s.record.line("stalled: the client sent more");
      }
      continue;
    }
    if (!client->CheckFileDescriptor(client)) {
      close_peer(s, s.closing ? "by the server" : "by the client");
      continue;
    }
    if (s.closing) {
      // The client leaves on the ultimatum; one that does not is cut off.
      if (std::chrono::steady_clock::now() >= *s.closing) close_peer(s, "by the server");
      continue;
    }
    if (s.peer && s.peer->vcm && !WTSVirtualChannelManagerCheckFileDescriptor(s.peer->vcm)) {
      close_peer(s, "channel manager failed");
      continue;
    }
    if (!s.dynamic_ready && s.peer->vcm &&
        WTSVirtualChannelManagerGetDrdynvcState(s.peer->vcm) == DRDYNVC_STATE_READY) {
      s.dynamic_ready = true;
      s.record.line("dynamic ready");
      for (auto& f : s.features) f->on_dynamic_ready(*s.peer);
    }
    drain_static(s);
    if (s.control >= 0) run_commands(s);
    if (!s.peer) continue;
    auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick = now + std::chrono::milliseconds(20);
      if (client->activated)
        for (auto& f : s.features) f->on_tick(*s.peer);
    }
    if (s.peer->close_requested) {
      client->Close(client);
      // Everything must reach the client before the socket goes.
      for (int i = 0; i < 200 && client->IsWriteBlocked(client); ++i)
        if (client->DrainOutputBuffer(client) < 0) break;
      s.closing = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    } else if (s.peer->drop_requested) {
      close_peer(s, "dropped by the server");
    }
  }
  close_peer(s, "stopping");
  listener->Close(listener);
  freerdp_listener_free(listener);
  return 1;
}
