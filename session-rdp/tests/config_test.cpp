// The connector configuration and the order of the static channels.
#include <gtest/gtest.h>

#include "session-rdp/session/config.hpp"

namespace sr = tarnhollow::session_rdp;
namespace rdp = tarnhollow::rdp;

namespace {
// Checks two builders that prepare a connection: the connector configuration made from the
// connection parameters, and the set of static channels registered on a connector. The optional
// channels are stubs that carry just a name and answer data with nothing, since the test reads the
// registered names back in order and never runs a channel. The configuration is built twice from
// one parameter object, first with the optional texts empty and then with them filled in.
struct Named : rdp::svc::StaticChannel {
  explicit Named(std::string n) : n_(std::move(n)) {}
  std::string_view name() const override { return n_; }
  tarnhollow::Result<std::vector<std::vector<uint8_t>>> process(std::span<const uint8_t>) override {
    return std::vector<std::vector<uint8_t>>{};
  }
  std::string n_;
};

std::vector<std::string> channels_of(bool clipboard, bool printer) {
  rdp::ClientConnector connector(rdp::ConnectorConfig{});
  sr::ClipboardChannelFactory factory;
  // A factory left empty, like a null printer pointer, leaves its channel out of the list.
  if (clipboard) factory = [] { return std::make_unique<Named>("cliprdr"); };
  sr::build_static_channels(connector, factory,
                            printer ? std::make_unique<Named>("rdpdr") : nullptr);
  return connector.channels().names();
}
}  // namespace

TEST(ConnectorConfig, FixedSettingsAndInputs) {
  sr::ConnectionParams p;
  p.credential.username = "alice";
  p.keyboard_layout = 0x0416;
  p.desktop_scale_factor = 150;
  p.desktop_width = 1920;
  p.desktop_height = 1080;
  auto c = sr::build_connector_config(p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->requested_protocols, 0x0000000Au);
  EXPECT_EQ(c->client_name, "tarnhollow");
  EXPECT_EQ(c->domain, "");  // empty: no domain
  EXPECT_EQ(c->alternate_shell, "");
  EXPECT_EQ(c->keyboard_layout, 0x0416u);
  EXPECT_EQ(c->desktop_scale_factor, 150u);
  EXPECT_EQ(c->desktop_width, 1920);
  EXPECT_EQ(c->performance_flags, 0x86u);
  EXPECT_EQ(c->connection_type, 6);
  EXPECT_EQ(c->color_depth, 32);
  EXPECT_FALSE(c->autologon);
  EXPECT_TRUE(c->audio_playback);
  EXPECT_TRUE(c->bulk_compression);
  // Both texts were empty in the first build; set now, they must arrive unchanged.
  p.credential.domain = "D";
  p.alternate_shell = "app.exe";
  c = sr::build_connector_config(p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->domain, "D");
  EXPECT_EQ(c->alternate_shell, "app.exe");
}

TEST(StaticChannelOrder, FollowsWhatTheSessionAllows) {
  using V = std::vector<std::string>;
  // The first two channels are there in every combination, and the optional ones follow, clipboard
  // before printer whatever the order of permission.
  EXPECT_EQ(channels_of(true, false), (V{"drdynvc", "rdpsnd", "cliprdr"}));
  EXPECT_EQ(channels_of(false, true), (V{"drdynvc", "rdpsnd", "rdpdr"}));
  EXPECT_EQ(channels_of(true, true), (V{"drdynvc", "rdpsnd", "cliprdr", "rdpdr"}));
  EXPECT_EQ(channels_of(false, false), (V{"drdynvc", "rdpsnd"}));
}
