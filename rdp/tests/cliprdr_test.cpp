// Clipboard channel: the published capability and file-list bytes, format lists with their
// limits, data requests and time-outs, file contents and locks.
#include <gtest/gtest.h>

#include "rdp/cliprdr.hpp"
#include "rdp/wire.hpp"

namespace cb = tarnhollow::rdp::cliprdr;
namespace wire = tarnhollow::rdp::wire;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes pdu(uint16_t type, uint16_t flags, const Bytes& data) {
  wire::Writer w;
  w.u16(type).u16(flags).u32(uint32_t(data.size())).bytes(data);
  return w.take();
}

// Server capabilities with `flags`, then Monitor Ready.
cb::Output start(cb::CliprdrClient& c, uint32_t server_flags) {
  wire::Writer caps;
  caps.u16(1).u16(0).u16(1).u16(12).u32(2).u32(server_flags);
  EXPECT_TRUE(c.process(pdu(7, 0, caps.take()), 0));
  auto out = c.process(pdu(1, 0, {}), 0);
  EXPECT_TRUE(out);
  return *out;
}

Bytes long_names(const std::vector<std::pair<uint32_t, std::string>>& formats) {
  wire::Writer w;
  for (const auto& [id, name] : formats) w.u32(id).bytes(wire::utf16le(name)).u16(0);
  return w.take();
}

template <class T>
const T* find(const cb::Output& out) {
  for (const auto& e : out.events)
    if (auto* p = std::get_if<T>(&e)) return p;
  return nullptr;
}

}  // namespace

TEST(Cliprdr, MonitorReadyAnswersWithThePublishedCapabilities) {
  cb::CliprdrClient c(cb::Settings{cb::CB_STREAM_FILECLIP_ENABLED | cb::CB_FILECLIP_NO_FILE_PATHS});
  auto out = start(c, 0x1E);
  EXPECT_EQ(out.messages, (wire::Messages{{0x07, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                                           0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0c, 0x00,
                                           0x02, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00}}));
  ASSERT_EQ(out.events.size(), 3u);
  EXPECT_EQ(std::get<cb::NegotiatedCapabilities>(out.events[0]).flags, 0x0Eu);
  EXPECT_TRUE(std::holds_alternative<cb::FormatListRequested>(out.events[1]));
  EXPECT_TRUE(std::holds_alternative<cb::Ready>(out.events[2]));

  // A repeated Monitor Ready: ignored while it comes sooner than the interval, taken again
  // after it (each one taken makes the local side walk its copied files).
  struct Repeat {
    uint64_t at;
    bool taken;
  } repeats[] = {{1, false}, {4'999, false}, {5'000, true}, {5'001, false}, {20'000, true}};
  uint64_t ignored = 0;
  for (const auto& r : repeats) {
    auto again = c.process(pdu(1, 0, {}), r.at);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->events.size(), r.taken ? 3u : 0u) << r.at;
    EXPECT_EQ(again->messages.size(), r.taken ? 1u : 0u) << r.at;
    if (!r.taken) ++ignored;
  }
  EXPECT_EQ(c.ignored_monitor_ready(), ignored);
  cb::CliprdrClient flood(cb::Settings{});
  size_t events = 0;
  for (uint64_t i = 0; i < 3000; ++i) events += flood.process(pdu(1, 0, {}), i)->events.size();
  EXPECT_EQ(events, 3u);

  // A server without capabilities: nothing negotiated, short names.
  cb::CliprdrClient old(cb::Settings{});
  auto o = old.process(pdu(1, 0, {}), 0);
  ASSERT_TRUE(o);
  EXPECT_EQ(old.negotiated_flags(), 0u);
  auto list = old.announce_formats(std::vector<cb::Format>{{13, ""}, {0xC004, "HTML Format"}});
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].size(), 8u + 2 * 36);
}

TEST(Cliprdr, FormatListsAndTheirLimits) {
  cb::CliprdrClient c(cb::Settings{});
  start(c, cb::CB_USE_LONG_FORMAT_NAMES);
  auto out = c.process(pdu(2, 0, long_names({{13, ""}, {0xC0DE, "FileGroupDescriptorW"}})), 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->messages, (wire::Messages{{0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0}}));
  auto* copy = find<cb::RemoteCopy>(*out);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->formats, (std::vector<cb::Format>{{13, ""}, {0xC0DE, "FileGroupDescriptorW"}}));

  // One format too many, or a name too long: the list fails and nothing is offered.
  std::vector<std::pair<uint32_t, std::string>> many(cb::MAX_FORMATS + 1, {1, "x"});
  std::vector<std::pair<uint32_t, std::string>> long_name = {{1, std::string(257, 'n')}};
  for (const auto& formats : {many, long_name}) {
    out = c.process(pdu(2, 0, long_names(formats)), 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->messages, (wire::Messages{{0x03, 0x00, 0x02, 0x00, 0, 0, 0, 0}}));
    EXPECT_FALSE(find<cb::RemoteCopy>(*out));
  }
  std::vector<std::pair<uint32_t, std::string>> at_limit(cb::MAX_FORMATS,
                                                         {1, std::string(256, 'n')});
  out = c.process(pdu(2, 0, long_names(at_limit)), 0);
  ASSERT_TRUE(out);
  ASSERT_TRUE(find<cb::RemoteCopy>(*out));
  EXPECT_EQ(find<cb::RemoteCopy>(*out)->formats.size(), cb::MAX_FORMATS);

  // A name without its terminator is malformed.
  auto bad = c.process(pdu(2, 0, {1, 0, 0, 0, 'a', 0}), 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "clipboard PDU: format name without terminator");

  // Short names in ASCII, from a server without long names.
  cb::CliprdrClient s(cb::Settings{});
  start(s, 0);
  Bytes entry = {1, 0, 0, 0, 'T', 'E', 'X', 'T'};
  entry.resize(36);
  out = s.process(pdu(2, 0x0004, entry), 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(find<cb::RemoteCopy>(*out)->formats, (std::vector<cb::Format>{{1, "TEXT"}}));
}

TEST(Cliprdr, PasteAnsweredOrGivenUp) {
  cb::CliprdrClient c(cb::Settings{});
  start(c, cb::CB_USE_LONG_FORMAT_NAMES);
  EXPECT_EQ(c.request_data(13, 1000), (wire::Messages{{4, 0, 0, 0, 4, 0, 0, 0, 13, 0, 0, 0}}));
  auto out = c.process(pdu(5, 1, {'h', 0, 'i', 0, 0, 0}), 2000);
  ASSERT_TRUE(out);
  auto* got = find<cb::FormatDataReceived>(*out);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ok);
  EXPECT_EQ(got->format_id, 13u);
  EXPECT_EQ(got->data, (Bytes{'h', 0, 'i', 0, 0, 0}));
  // An answer nobody waits for is dropped.
  out = c.process(pdu(5, 1, {1}), 2000);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->events.empty());

  // Unanswered for 60 s: still waiting; for longer: given up.
  c.request_data(1, 10'000);
  EXPECT_TRUE(c.sweep(70'000).events.empty());
  auto swept = c.sweep(70'001);
  ASSERT_EQ(swept.events.size(), 1u);
  EXPECT_FALSE(std::get<cb::FormatDataReceived>(swept.events[0]).ok);
  EXPECT_TRUE(c.sweep(200'000).events.empty());
}

TEST(Cliprdr, FileListDescriptorsMatchThePublishedBytes) {
  // The first descriptor of the published File List response: File1.txt, archive attribute,
  // 44 bytes, with its write time.
  cb::FileDescriptor f;
  f.attributes = 0x20;
  f.last_write_time = 0x01CA55F32C305D08;
  f.size = 44;
  f.name = "File1.txt";
  auto group = cb::encode_file_group_descriptor(std::span(&f, 1));
  ASSERT_TRUE(group);
  ASSERT_EQ(group->size(), 4u + 592);
  Bytes head = {0x01, 0x00, 0x00, 0x00, 0x64, 0x40, 0x00, 0x00};
  head.resize(4 + 36);
  for (uint8_t b : {0x20, 0, 0, 0}) head.push_back(b);
  head.resize(4 + 56);
  for (uint8_t b : {0x08, 0x5d, 0x30, 0x2c, 0xf3, 0x55, 0xca, 0x01, 0, 0, 0, 0, 0x2c, 0, 0, 0})
    head.push_back(b);
  for (char ch : std::string("File1.txt")) head.insert(head.end(), {uint8_t(ch), 0});
  EXPECT_EQ(Bytes(group->begin(), group->begin() + ptrdiff_t(head.size())), head);
  EXPECT_EQ(std::count(group->begin() + ptrdiff_t(head.size()), group->end(), 0),
            ptrdiff_t(group->size() - head.size()));

  // 259 UTF-16 units pass, 260 do not; a character outside the BMP counts twice.
  f.name = std::string(257, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_TRUE(cb::encode_file_group_descriptor(std::span(&f, 1)));
  f.name += "b";
  auto too_long = cb::encode_file_group_descriptor(std::span(&f, 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "file list: name too long");
  std::vector<cb::FileDescriptor> many(cb::MAX_FILES + 1);
  EXPECT_FALSE(cb::encode_file_group_descriptor(many));
}

TEST(Cliprdr, FilesOfferedReadAndLocked) {
  // Without file streaming negotiated the list is refused.
  cb::CliprdrClient plain(cb::Settings{});
  start(plain, cb::CB_USE_LONG_FORMAT_NAMES);
  cb::FileDescriptor f;
  f.name = "a.txt";
  f.size = 3;
  EXPECT_FALSE(plain.announce_files(std::span(&f, 1)));

  cb::CliprdrClient c(cb::Settings{cb::CB_STREAM_FILECLIP_ENABLED | cb::CB_CAN_LOCK_CLIPDATA});
  start(c, 0x1E | cb::CB_CAN_LOCK_CLIPDATA);
  auto list = c.announce_files(std::span(&f, 1));
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0],
            pdu(2, 0,
                long_names({{cb::CliprdrClient::FILE_GROUP_DESCRIPTOR_ID, "FileGroupDescriptorW"},
                            {cb::CliprdrClient::FILE_CONTENTS_ID, "FileContents"}})));
  // The descriptors are answered by the processor itself.
  auto out = c.process(pdu(4, 0, {0xA0, 0xC0, 0, 0}), 0);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->messages.size(), 1u);
  EXPECT_EQ(out->messages[0].size(), 8u + 4 + 592);
  EXPECT_TRUE(out->events.empty());
  // Other formats go to the local side.
  out = c.process(pdu(4, 0, {13, 0, 0, 0}), 0);
  EXPECT_EQ(find<cb::FormatDataRequested>(*out)->format_id, 13u);

  // Lock, a request under the lock (keeps it alive), then the time-outs.
  out = c.process(pdu(10, 0, {7, 0, 0, 0}), 1000);
  EXPECT_EQ(find<cb::Locked>(*out)->clip_data_id, 7u);
  wire::Writer q;
  q.u32(5).i32(0).u32(cb::FILECONTENTS_RANGE).u32(0x10).u32(1).u32(100).u32(7);
  out = c.process(pdu(8, 0, q.take()), 50'000);
  auto* req = find<cb::FileContentsRequested>(*out);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->request.stream_id, 5u);
  EXPECT_EQ(req->request.position, 0x100000010u);
  EXPECT_EQ(req->request.requested, 100u);
  EXPECT_EQ(req->request.clip_data_id, 7u);
  const auto kept = c.sweep(100'000);  // used 50 s ago
  EXPECT_TRUE(kept.events.empty());
  EXPECT_TRUE(kept.messages.empty());
  auto swept = c.sweep(110'001);
  ASSERT_EQ(swept.events.size(), 1u);
  EXPECT_EQ(std::get<cb::Unlocked>(swept.events[0]).clip_data_id, 7u);
  EXPECT_TRUE(std::get<cb::Unlocked>(swept.events[0]).expired);
  // An expired lock is released towards the server too, with an Unlock PDU of its id.
  EXPECT_EQ(swept.messages, (wire::Messages{pdu(11, 0, {7, 0, 0, 0})}));
  EXPECT_TRUE(c.sweep(200'000).messages.empty());

  // The lifetime bounds a lock even when it is in use.
  cb::Settings short_life{cb::CB_STREAM_FILECLIP_ENABLED, 60'000, 100'000, 60'000};
  cb::CliprdrClient l(short_life);
  start(l, 0x1E);
  ASSERT_TRUE(l.process(pdu(10, 0, {9, 0, 0, 0}), 0));
  wire::Writer q2;
  q2.u32(1).i32(0).u32(cb::FILECONTENTS_SIZE).u32(0).u32(0).u32(8).u32(9);
  ASSERT_TRUE(l.process(pdu(8, 0, q2.take()), 90'000));
  const auto aged = l.sweep(100'001);
  EXPECT_EQ(aged.events.size(), 1u);
  EXPECT_EQ(aged.messages, (wire::Messages{pdu(11, 0, {9, 0, 0, 0})}));

  // Unlock by the server; an unknown id changes nothing.
  ASSERT_TRUE(c.process(pdu(10, 0, {8, 0, 0, 0}), 0));
  out = c.process(pdu(11, 0, {8, 0, 0, 0}), 0);
  EXPECT_FALSE(find<cb::Unlocked>(*out)->expired);
  out = c.process(pdu(11, 0, {8, 0, 0, 0}), 0);
  EXPECT_TRUE(out->events.empty());

  // Answers.
  EXPECT_EQ(cb::file_size_answer(5, 0x0102030405060708),
            (Bytes{9, 0, 1, 0, 12, 0, 0, 0, 5, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(c.respond_file_contents(5, false, {}),
            (wire::Messages{{9, 0, 2, 0, 4, 0, 0, 0, 5, 0, 0, 0}}));
}

TEST(Cliprdr, MalformedPdus) {
  struct Case {
    Bytes pdu;
    const char* text;
  };
  const Case cases[] = {
      {{1, 0, 0, 0, 9, 0, 0, 0}, "clipboard PDU: truncated"},
      {pdu(8, 0, {1, 0, 0, 0}), "clipboard PDU: truncated"},
      {pdu(7, 0, {1, 0, 0, 0, 1, 0, 2, 0}), "clipboard PDU: bad capability length"},
      {pdu(0x20, 0, {}), "clipboard PDU: unsupported message type"},
  };
  for (const auto& c : cases) {
    cb::CliprdrClient client(cb::Settings{});
    auto r = client.process(c.pdu, 0);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// The server holds at most MAX_LOCKS clip data ids locked: a further id is not locked (no
// event, nothing kept for it), a lock again of a held id still counts, and an unlock makes
// room.
TEST(Cliprdr, LocksAreBounded) {
  cb::CliprdrClient c(cb::Settings{cb::CB_STREAM_FILECLIP_ENABLED | cb::CB_CAN_LOCK_CLIPDATA});
  start(c, 0x1E | cb::CB_CAN_LOCK_CLIPDATA);
  auto lock = [&](uint32_t id, uint16_t type = 10) {
    wire::Writer w;
    w.u32(id);
    auto out = c.process(pdu(type, 0, w.take()), 0);
    EXPECT_TRUE(out);
    return out ? *out : cb::Output{};
  };
  for (uint32_t id = 0; id < cb::MAX_LOCKS; ++id) ASSERT_TRUE(find<cb::Locked>(lock(id))) << id;
  const uint32_t one_more = cb::MAX_LOCKS;
  EXPECT_TRUE(lock(one_more).events.empty());
  EXPECT_TRUE(lock(one_more, 11).events.empty()) << "an id past the bound was never locked";
  EXPECT_TRUE(find<cb::Locked>(lock(0)));
  ASSERT_TRUE(find<cb::Unlocked>(lock(0, 11)));
  EXPECT_TRUE(find<cb::Locked>(lock(one_more)));
  EXPECT_TRUE(lock(one_more + 1).events.empty());
  // Every held lock expires on the sweep, the refused ones were never there.
  EXPECT_EQ(c.sweep(1'000'000'000).events.size(), cb::MAX_LOCKS);
}

// A Format Data Response of MAX_FORMAT_DATA bytes is taken; one byte more fails the request.
TEST(Cliprdr, FormatDataUpToTheLimit) {
  cb::CliprdrClient c(cb::Settings{});
  start(c, cb::CB_USE_LONG_FORMAT_NAMES);
  for (size_t size : {cb::MAX_FORMAT_DATA, cb::MAX_FORMAT_DATA + 1}) {
    SCOPED_TRACE(size);
    c.request_data(13, 0);
    auto out = c.process(pdu(5, 1, Bytes(size, 'a')), 0);
    ASSERT_TRUE(out);
    auto* got = find<cb::FormatDataReceived>(*out);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ok, size == cb::MAX_FORMAT_DATA);
    EXPECT_EQ(got->data.size(), got->ok ? size : 0);
  }
}
