// The connector configuration and the static channels of one connection attempt.
#pragma once

#include <functional>
#include <memory>

#include "base/result.hpp"
#include "rdp/connector.hpp"
#include "rdp/svc.hpp"
#include "session-rdp/session/connect.hpp"

namespace tarnhollow::session_rdp {

inline constexpr char CLIENT_NAME[] = "tarnhollow";

// Every fixed setting of the connection, with the credential, domain, desktop size, scale,
// keyboard layout and alternate shell of the parameters. The password is not copied: it
// reaches the server only through CredSSP.
Result<rdp::ConnectorConfig> build_connector_config(const ConnectionParams& params);

using ChannelMaker = std::function<std::unique_ptr<rdp::svc::StaticChannel>()>;

// Makers of the channels whose processors belong to the stack; an empty maker means the
// processor is not there and the channel is not announced.
struct ChannelMakers {
  ChannelMaker drdynvc;  // dynamic channels with the display control client
  ChannelMaker rdpsnd;   // audio output
};
ChannelMakers default_channel_makers();

// Registers, in this order: "drdynvc", "rdpsnd", "cliprdr" (when the clipboard factory is
// there) and "rdpdr" (when the printer channel is there).
void build_static_channels(rdp::ClientConnector& connector,
                           const ClipboardChannelFactory& clipboard,
                           std::unique_ptr<rdp::svc::StaticChannel> printer,
                           const ChannelMakers& makers = default_channel_makers());

}  // namespace tarnhollow::session_rdp
