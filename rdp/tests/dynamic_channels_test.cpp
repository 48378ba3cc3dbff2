/*
 * Takes the display control channel from its creation to a usable monitor layout through
 * DynamicChannels, found inside a set of static channels. The same object is fed server PDUs in
 * the order capabilities, create, display limits, and is asked for a layout along the way. It
 * returns nothing until the limits have arrived, then messages or an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "rdp/dynamic_channels.hpp"

namespace rdp = tarnhollow::rdp;
using Bytes = std::vector<uint8_t>;

TEST(DynamicChannels, MonitorLayoutOnlyOnceDisplayControlHasItsLimits) {
  rdp::svc::StaticChannelSet set;
  ASSERT_EQ(set.add(std::make_unique<rdp::DynamicChannels>()),
            rdp::svc::StaticChannelSet::Added::Yes);
  auto found = rdp::find_dynamic_channels(set);
  ASSERT_TRUE(found.channels);
  EXPECT_EQ(found.index, 0u);
  // The set owns the object, so this reference is good only while the set lives.
  auto& ch = *found.channels;
  EXPECT_FALSE(ch.monitor_layout(1024, 768, 100));
  ASSERT_TRUE(ch.process(Bytes{0x50, 0x00, 0x01, 0x00}));
  Bytes create = {0x10, 0x07};
  std::string name = rdp::disp::CHANNEL_NAME;
  create.insert(create.end(), name.begin(), name.end());
  create.push_back(0);
  auto opened = ch.process(create);
  ASSERT_TRUE(opened);
  // The creation is confirmed; the client says nothing about the capabilities.
  EXPECT_EQ(*opened, (rdp::wire::Messages{{0x10, 0x07, 0, 0, 0, 0}}));
  EXPECT_FALSE(ch.monitor_layout(1024, 768, 100));
  auto caps = ch.process(Bytes{0x30, 0x07, 0x05, 0,    0,    0, 0x14, 0,    0,    0, 0x10,
                               0,    0,    0,    0x00, 0x0F, 0, 0,    0x70, 0x08, 0, 0});
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->empty());
  auto layout = ch.monitor_layout(1280, 720, 100);
  ASSERT_TRUE(layout && *layout);
  ASSERT_EQ((*layout)->size(), 1u);
  EXPECT_EQ((**layout)[0][0], 0x30);  // data on channel 7
  EXPECT_EQ((**layout)[0][1], 0x07);
  // A size the layout refuses is an error, which ends the session.
  auto odd = ch.monitor_layout(1281, 720, 100);
  // 1281 is odd. The outer value is present because the channel is ready, and the error sits in
  // the inner result.
  ASSERT_TRUE(odd);
  EXPECT_FALSE(*odd);

  // A set without the channel.
  rdp::svc::StaticChannelSet empty;
  EXPECT_FALSE(rdp::find_dynamic_channels(empty).channels);
}
