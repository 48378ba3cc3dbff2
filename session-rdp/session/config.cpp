/*
 * Turns the parameters of a connection attempt into the connector's settings and registers its
 * static channels. The makers build fresh channel processors on each call, and add puts them on
 * the connector; a channel that is missing or refused does not stop the connection.
 */
#include "session-rdp/session/config.hpp"

#include "session-rdp/session/audio.hpp"

#include "base/log.hpp"
#include "session-rdp/session/channels.hpp"

namespace tarnhollow::session_rdp {

namespace {
constexpr char LOG_TARGET[] = "tarnhollow_session_rdp::session";

void add(rdp::ClientConnector& connector, std::unique_ptr<rdp::svc::StaticChannel> channel) {
  if (!channel) return;
  // A refused channel costs only a warning: the session goes on without it, and the others are
  // still tried.
  switch (connector.channels().add(std::move(channel))) {
    case rdp::svc::StaticChannelSet::Added::Yes:
      break;
    case rdp::svc::StaticChannelSet::Added::LimitReached:
      log::warn(LOG_TARGET, "Static channel limit reached");
      break;
    case rdp::svc::StaticChannelSet::Added::NameTaken:
      log::warn(LOG_TARGET, "Static channel name is already registered");
      break;
  }
}
}  // namespace

Result<rdp::ConnectorConfig> build_connector_config(const ConnectionParams& params) {
  rdp::ConnectorConfig c;
  c.requested_protocols = 0x2 | 0x8;  // CredSSP, with or without the early authorization
  c.user_name = params.credential.username;
  c.domain = params.credential.domain;  // empty: no domain
  c.desktop_width = params.desktop_width;
  c.desktop_height = params.desktop_height;
  c.desktop_scale_factor = params.desktop_scale_factor;
  c.client_name = CLIENT_NAME;
  c.client_build = 0;
  c.keyboard_type = 4;
  c.keyboard_subtype = 0;
  c.keyboard_function_keys = 12;
  c.keyboard_layout = params.keyboard_layout;
  c.connection_type = 6;
  // The connector gets an empty string when no alternate shell was given.
  c.alternate_shell = params.alternate_shell.value_or(std::string());
  c.color_depth = 32;
  c.lossy_bitmap_compression = true;
  c.platform = 0;
  c.autologon = false;
  c.audio_playback = true;
  c.performance_flags = 0x86;
  c.bulk_compression = true;
  c.server_pointer = true;
  c.software_pointer = false;
  return c;
}

ChannelMakers default_channel_makers() {
  ChannelMakers m;
  m.drdynvc = [] { return std::make_unique<DrdynvcChannel>(); };
  // Each call builds its own output, so a new attempt starts with its own worker thread and a
  // clear error state.
  m.rdpsnd = [] { return std::make_unique<RdpsndChannel>(audio_sink(make_sdl_audio_output())); };
  return m;
}

void build_static_channels(rdp::ClientConnector& connector,
                           const ClipboardChannelFactory& clipboard,
                           std::unique_ptr<rdp::svc::StaticChannel> printer,
                           const ChannelMakers& makers) {
  // An earlier channel keeps its place when the limit or a taken name turns a later one away, so
  // the order also sets priority.
  if (makers.drdynvc) add(connector, makers.drdynvc());
  if (makers.rdpsnd) add(connector, makers.rdpsnd());
  if (clipboard) add(connector, clipboard());
  add(connector, std::move(printer));
}

}  // namespace tarnhollow::session_rdp
