// The clipboard inside the session: the "cliprdr" channel with its backend in an active stage,
// a recording local clipboard in place of the X11 one, and the frames the session would write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "rdp/svc.hpp"
#include "rdp/wire.hpp"
#include "rdp/x224.hpp"
#include "session-rdp/clipboard/channel.hpp"

namespace tarnhollow::session_rdp::clipboard {
namespace {

namespace fs = std::filesystem;
namespace cl = rdp::cliprdr;
namespace wire = rdp::wire;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t CB_MONITOR_READY = 1, CB_FORMAT_LIST = 2, CB_FORMAT_DATA_REQUEST = 4,
                   CB_FORMAT_DATA_RESPONSE = 5, CB_CLIP_CAPS = 7, CB_FILECONTENTS_REQUEST = 8,
                   CB_FILECONTENTS_RESPONSE = 9, CB_LOCK = 10;

Bytes pdu(uint16_t type, uint16_t flags, const Bytes& data) {
  wire::Writer w;
  w.u16(type).u16(flags).u32(uint32_t(data.size())).bytes(data);
  return w.take();
}

Bytes u32s(std::initializer_list<uint32_t> values) {
  wire::Writer w;
  for (auto v : values) w.u32(v);
  return w.take();
}

Bytes contents_request(uint32_t stream, int32_t index, uint32_t flags, uint64_t position,
                       uint32_t size, std::optional<uint32_t> clip = std::nullopt) {
  wire::Writer w;
  w.u32(stream).i32(index).u32(flags).u32(uint32_t(position)).u32(uint32_t(position >> 32));
  w.u32(size);
  if (clip) w.u32(*clip);
  return pdu(CB_FILECONTENTS_REQUEST, 0, w.take());
}

Bytes format_list(const std::vector<std::pair<uint32_t, std::string>>& formats) {
  wire::Writer w;
  for (const auto& [id, name] : formats) w.u32(id).bytes(wire::utf16le(name)).u16(0);
  return pdu(CB_FORMAT_LIST, 0, w.take());
}

// A message from the server on the clipboard channel (1004), as the frames the stage reads:
// channel chunks in MCS Send Data Indications.
std::vector<Bytes> server_frames(const Bytes& message) {
  std::vector<Bytes> frames;
  for (const auto& chunk : rdp::svc::chunk(message, rdp::svc::DEFAULT_CHUNK_SIZE)) {
    wire::Writer w;
    w.u8(0x68).u16be(1).u16be(1004).u8(0x70).u16be(uint16_t(0x8000 | chunk.size())).bytes(chunk);
    frames.push_back(rdp::x224::encode_data(w.take()));
  }
  return frames;
}

// A clipboard PDU as the server reads it.
struct Pdu {
  uint16_t type = 0, flags = 0;
  Bytes data;
};

// The clipboard PDUs inside the frames the session would write: TPKT, X.224 data, MCS Send
// Data Request, then channel chunks.
std::vector<Pdu> pdus_of(const Bytes& frames) {
  std::vector<Pdu> out;
  Bytes message;
  size_t at = 0;
  while (at + 4 <= frames.size()) {
    const size_t length = size_t(frames[at + 2]) << 8 | frames[at + 3];
    auto payload = rdp::x224::decode_data(std::span(frames).subspan(at, length));
    EXPECT_TRUE(payload);
    if (!payload) return out;
    wire::Reader r(*payload, "test");
    (void)r.skip(6);
    auto first = r.u8();
    if (*first & 0x80) (void)r.skip(1);
    auto chunk_length = r.u32();
    auto chunk_flags = r.u32();
    (void)chunk_length;
    if (*chunk_flags & rdp::svc::CHANNEL_FLAG_FIRST) message.clear();
    auto rest = r.rest();
    message.insert(message.end(), rest.begin(), rest.end());
    if (*chunk_flags & rdp::svc::CHANNEL_FLAG_LAST) {
      wire::Reader m(message, "test");
      Pdu p;
      p.type = *m.u16();
      p.flags = *m.u16();
      auto len = *m.u32();
      auto body = *m.bytes(len);
      p.data.assign(body.begin(), body.end());
      out.push_back(std::move(p));
    }
    at += length;
  }
  return out;
}

// Stands for the X11 component: records what the channel asks of it.
struct RecordingClipboard : LocalClipboard {
  std::vector<std::vector<cl::Format>> remote_copies;
  std::vector<std::tuple<uint32_t, bool, Bytes>> remote;
  std::vector<uint32_t> requested;
  int announced = 0;
  std::vector<fs::path> files;
  void remote_copy(std::vector<cl::Format> f) override { remote_copies.push_back(std::move(f)); }
  void remote_data(uint32_t id, bool ok, Bytes d) override { remote.emplace_back(id, ok, d); }
  void local_data_requested(uint32_t id) override { requested.push_back(id); }
  void announce_local() override { ++announced; }
  std::vector<fs::path> local_files() const override { return files; }
};

class ClipboardChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "clipchanXXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  // An active stage whose only static channel is the clipboard, joined as channel 1004.
  void connect(bool file_transfer, uint32_t server_flags) {
    auto [sender, receiver] = CommandQueue::create();
    commands.emplace(std::move(receiver));
    ClipboardBackendFactory factory{local, sender, file_transfer};
    auto c = std::make_unique<CliprdrChannel>(factory.build_backend(), [this] { return now; });
    channel = c.get();
    rdp::ConnectionResult r;
    r.io_channel = 1003;
    r.user_channel = 1007;
    r.channel_ids = {1004};
    r.channels = std::make_shared<rdp::svc::StaticChannelSet>();
    r.channels->add(std::move(c));
    stage.emplace(std::move(r));
    server(pdu(CB_CLIP_CAPS, 0, u32s({1, 0x000C0001, 2, server_flags})));
    auto ready = server(pdu(CB_MONITOR_READY, 0, {}));
    ASSERT_EQ(ready.size(), 1u);
    client_caps = ready[0];
  }
  // One server PDU into the channel; the client's direct answers.
  std::vector<Pdu> server(const Bytes& bytes) {
    auto out = channel->process(bytes);
    EXPECT_TRUE(out);
    std::vector<Pdu> pdus;
    for (const auto& m : *out) {
      auto one = pdus_of(stage->channel_frames(0, m));
      pdus.insert(pdus.end(), one.begin(), one.end());
    }
    return pdus;
  }
  // The clipboard messages queued for the session loop, each handled as the loop does.
  std::vector<Pdu> pump() {
    std::vector<Pdu> pdus;
    while (auto c = commands->try_recv()) {
      auto* cb = std::get_if<command::Clipboard>(&*c);
      if (!cb) continue;
      if (auto f = clipboard_on_message(*stage, std::move(*cb->message))) {
        auto one = pdus_of(*f);
        pdus.insert(pdus.end(), one.begin(), one.end());
      }
    }
    return pdus;
  }
  std::vector<Pdu> message(ClipboardCommand c) {
    auto f = clipboard_on_message(*stage, std::move(c));
    return f ? pdus_of(*f) : std::vector<Pdu>{};
  }
  uint32_t client_flags() const {
    wire::Reader r(client_caps.data, "caps");
    (void)r.skip(12);  // set count, padding, set type and length, version
    return *r.u32();
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<std::pair<uint32_t, std::string>> formats_of(const Pdu& p) {
    std::vector<std::pair<uint32_t, std::string>> out;
    wire::Reader r(p.data, "list");
    while (!r.empty()) {
      uint32_t id = *r.u32();
      std::string name;
      auto rest = r.rest();
      size_t n = 0;
      while (rest[2 * n] || rest[2 * n + 1]) ++n;
      name = wire::from_utf16le(rest.first(2 * n));
      (void)r.skip(2 * n + 2);
      out.emplace_back(id, name);
    }
    return out;
  }

  fs::path root;
  uint64_t now = 1'000'000;
  std::shared_ptr<RecordingClipboard> local = std::make_shared<RecordingClipboard>();
  std::optional<CommandReceiver> commands;
  CliprdrChannel* channel = nullptr;
  std::optional<rdp::ActiveStage> stage;
  Pdu client_caps;
};

// File transfer off, by the connection token or by a server that cannot stream files: no file
// flags, a copy of files announced as a plain list with CF_HDROP, every File Contents refused.
TEST_F(ClipboardChannel, FileTransferOff) {
  write(root / "Docs/a.txt", "secret");
  local->files = {root / "Docs"};
  struct Case {
    const char* name;
    bool file_transfer;
    uint32_t server_flags;
    uint32_t announced;
  } cases[] = {{"switched off", false, 0x3E, 0x02}, {"server without streams", true, 0x12, 0x3E}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect(c.file_transfer, c.server_flags);
    EXPECT_EQ(client_caps.type, CB_CLIP_CAPS);
    EXPECT_EQ(client_flags(), c.announced);
    EXPECT_EQ(channel->backend().file_transfer(), false);
    EXPECT_EQ(local->announced, 1) << "Monitor Ready asks the local side for its formats";
    local->announced = 0;
    // Files on the clipboard when the channel became ready are not offered.
    EXPECT_TRUE(pump().empty());

    auto sent = message({clip::CopyFormats{{{13, ""}, {cl::CF_HDROP, ""}}}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, CB_FORMAT_LIST);
    EXPECT_EQ(formats_of(sent[0]),
              (std::vector<std::pair<uint32_t, std::string>>{{13, ""}, {cl::CF_HDROP, ""}}));

    EXPECT_TRUE(server(contents_request(5, 0, cl::FILECONTENTS_SIZE, 0, 8)).empty());
    EXPECT_TRUE(server(contents_request(6, 0, cl::FILECONTENTS_RANGE, 0, 100)).empty());
    auto answers = pump();
    ASSERT_EQ(answers.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
      EXPECT_EQ(answers[i].type, CB_FILECONTENTS_RESPONSE);
      EXPECT_EQ(answers[i].flags, 2) << "CB_RESPONSE_FAIL";
      EXPECT_EQ(answers[i].data, u32s({5 + i})) << "the stream id and no data";
    }
  }
}

// A server that repeats Monitor Ready in a loop makes no file walks beyond one per interval.
TEST_F(ClipboardChannel, RepeatedMonitorReadyWalksNoMore) {
  write(root / "Docs/a.txt", "x");
  local->files = {root / "Docs"};
  connect(true, 0x3E);
  auto first = pump();
  ASSERT_EQ(first.size(), 1u) << "the files on the clipboard, offered once";
  EXPECT_EQ(first[0].type, CB_FORMAT_LIST);
  local->announced = 0;
  for (int i = 0; i < 3000; ++i) {
    now += 1;
    EXPECT_TRUE(server(pdu(CB_MONITOR_READY, 0, {})).empty());
  }
  EXPECT_EQ(local->announced, 0);
  EXPECT_TRUE(pump().empty());
  now += cl::MONITOR_READY_INTERVAL_MS;
  auto again = server(pdu(CB_MONITOR_READY, 0, {}));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].type, CB_CLIP_CAPS);
  EXPECT_EQ(local->announced, 1);
  EXPECT_EQ(pump().size(), 1u);
}

TEST_F(ClipboardChannel, FilesOfferedAndRead) {
  write(root / "Fotos/b.txt", "bee");
  write(root / "Fotos/2024/A.txt", "0123456789");
  local->files = {root / "Fotos"};
  connect(true, 0x3E);
  EXPECT_EQ(client_flags(), 0x3Eu);
  ASSERT_TRUE(channel->backend().file_transfer());

  // Files already on the clipboard are offered when the channel becomes ready.
  auto sent = pump();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(formats_of(sent[0]),
            (std::vector<std::pair<uint32_t, std::string>>{
                {cl::CliprdrClient::FILE_GROUP_DESCRIPTOR_ID, "FileGroupDescriptorW"},
                {cl::CliprdrClient::FILE_CONTENTS_ID, "FileContents"}}));
  auto group = server(pdu(CB_FORMAT_DATA_REQUEST, 0, u32s({0xC0A0})));
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0].type, CB_FORMAT_DATA_RESPONSE);
  auto expected = cl::encode_file_group_descriptor(std::vector<cl::FileDescriptor>(4));
  ASSERT_EQ(group[0].data.size(), expected->size());
  EXPECT_EQ(group[0].data[0], 4) << "Fotos, Fotos\\2024, Fotos\\2024\\A.txt, Fotos\\b.txt";

  // Size and range of Fotos\2024\A.txt (index 2), then a folder's index.
  server(contents_request(1, 2, cl::FILECONTENTS_SIZE, 0, 8));
  server(contents_request(2, 2, cl::FILECONTENTS_RANGE, 3, 4));
  server(contents_request(3, 1, cl::FILECONTENTS_SIZE, 0, 8));
  auto answers = pump();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].flags, 1);
  EXPECT_EQ(answers[0].data, (Bytes{1, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(answers[1].data, (Bytes{2, 0, 0, 0, '3', '4', '5', '6'}));
  EXPECT_EQ(answers[2].flags, 2);
  EXPECT_EQ(answers[2].data, u32s({3}));

  // A lock keeps the list the server saw; a new local copy does not change what it reads.
  server(pdu(CB_LOCK, 0, u32s({9})));
  write(root / "other.txt", "xy");
  local->files = {root / "other.txt"};
  sent = message({clip::CopyFormats{{{cl::CF_HDROP, ""}}}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(formats_of(sent[0])[0].second, "FileGroupDescriptorW");
  server(contents_request(4, 3, cl::FILECONTENTS_RANGE, 0, 100, 9));
  server(contents_request(5, 0, cl::FILECONTENTS_RANGE, 0, 100));
  answers = pump();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].data, (Bytes{4, 0, 0, 0, 'b', 'e', 'e'}));
  EXPECT_EQ(answers[1].data, (Bytes{5, 0, 0, 0, 'x', 'y'}));

  // The lock times out after 60 quiet seconds: the server is sent an Unlock of its id, the
  // snapshot goes, and the id reads the new list.
  now += 60'001;
  auto unlock = clipboard_sweep(*stage);
  ASSERT_TRUE(unlock);
  auto unlocks = pdus_of(*unlock);
  ASSERT_EQ(unlocks.size(), 1u);
  EXPECT_EQ(unlocks[0].type, 11) << "Unlock Clipboard Data";
  EXPECT_EQ(unlocks[0].data, u32s({9}));
  EXPECT_FALSE(clipboard_sweep(*stage));
  EXPECT_TRUE(channel->backend().file_state()->locked.empty());
  server(contents_request(6, 3, cl::FILECONTENTS_RANGE, 0, 100, 9));
  answers = pump();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].flags, 2) << "index 3 is past the new one-entry list";
}

// A copy whose files are all refused by the walk is announced as the plain list.
TEST_F(ClipboardChannel, RejectedFilesFallBackToThePlainList) {
  write(root / "a:b.txt", "x");
  local->files = {root / "a:b.txt"};
  connect(true, 0x3E);
  EXPECT_TRUE(pump().empty());
  auto sent = message({clip::CopyFormats{{{13, ""}, {cl::CF_HDROP, ""}}}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(formats_of(sent[0]).size(), 2u);
  EXPECT_EQ(formats_of(sent[0])[1].first, cl::CF_HDROP);
}

TEST_F(ClipboardChannel, RemoteCopiesPasteAndTimeOut) {
  connect(true, 0x3E);
  struct Case {
    std::vector<std::pair<uint32_t, std::string>> list;
    size_t offered;
  } cases[] = {
      {{{13, ""}, {0xC0B0, "FileGroupDescriptorW"}}, 0},
      {{{13, ""}, {0xC0B0, "FileGroupDescriptor"}}, 2},
      {{{13, ""}, {0xC0B0, "filegroupdescriptorw"}}, 2},
      {{{13, ""}}, 1},
  };
  for (const auto& c : cases) {
    auto answer = server(format_list(c.list));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].flags, 1) << "Format List Response OK";
    ASSERT_FALSE(local->remote_copies.empty());
    EXPECT_EQ(local->remote_copies.back().size(), c.offered) << c.list.back().second;
  }

  // A local paste asks the server; its answer goes to the local side.
  auto sent = message({clip::PasteRequest{13}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, CB_FORMAT_DATA_REQUEST);
  EXPECT_EQ(sent[0].data, u32s({13}));
  server(pdu(CB_FORMAT_DATA_RESPONSE, 1, {'h', 0, 0, 0}));
  ASSERT_EQ(local->remote.size(), 1u);
  EXPECT_EQ(local->remote[0], std::make_tuple(13u, true, Bytes{'h', 0, 0, 0}));

  // Unanswered for 60 s: given up by the sweep.
  message({clip::PasteRequest{13}});
  now += 60'001;
  clipboard_sweep(*stage);
  ASSERT_EQ(local->remote.size(), 2u);
  EXPECT_EQ(local->remote[1], std::make_tuple(13u, false, Bytes{}));

  // An answer too large to hold is dropped by the channel layer: the paste fails at once.
  message({clip::PasteRequest{13}});
  const Bytes head = {5, 0, 1, 0, 0, 0, 0x10, 0x01};
  ASSERT_TRUE(channel->process_oversized(head, 17u << 20));
  ASSERT_EQ(local->remote.size(), 3u);
  EXPECT_EQ(local->remote[2], std::make_tuple(13u, false, Bytes{}));
  ASSERT_TRUE(channel->process_oversized(head, 17u << 20));
  EXPECT_EQ(local->remote.size(), 3u);

  // The server asks for local data; the local side's answer goes back.
  server(pdu(CB_FORMAT_DATA_REQUEST, 0, u32s({13})));
  EXPECT_EQ(local->requested, (std::vector<uint32_t>{13}));
  sent = message({clip::FormatData{{'o', 0, 'k', 0, 0, 0}, false}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, 1);
  EXPECT_EQ(sent[0].data, (Bytes{'o', 0, 'k', 0, 0, 0}));
  sent = message({clip::FormatData{{}, true}});
  EXPECT_EQ(sent[0].flags, 2);

  // Unreadable PDUs and failures of the local side cost nothing else.
  EXPECT_TRUE(server({1, 2, 3}).empty());
  EXPECT_TRUE(server(pdu(0x77, 0, {})).empty());
  EXPECT_TRUE(message({clip::Failure{"x"}}).empty());
  EXPECT_EQ(server(format_list({{13, ""}})).size(), 1u);
}

// A server that asks for file ranges faster than the answers leave is refused beyond 64 MiB
// waiting; the answers sent make room again.
// One limit for the remote data: an answer of MAX_FORMAT_DATA bytes comes through the whole
// live path (chunks, reassembly, channel) to the local side; one byte more is cut by the
// channel and the paste fails.
TEST_F(ClipboardChannel, RemoteDataUpToTheChannelLimit) {
  connect(false, 0x02);
  auto image = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 16, 8);
  for (size_t size : {cl::MAX_FORMAT_DATA, cl::MAX_FORMAT_DATA + 1}) {
    SCOPED_TRACE(size);
    local->remote.clear();
    message({clip::PasteRequest{13}});
    for (const auto& frame : server_frames(pdu(CB_FORMAT_DATA_RESPONSE, 1, Bytes(size, 'a')))) {
      auto out = stage->process(rdp::x224::PduKind::X224, frame, image);
      ASSERT_TRUE(out) << out.error().chain();
    }
    ASSERT_EQ(local->remote.size(), 1u);
    EXPECT_EQ(std::get<1>(local->remote[0]), size == cl::MAX_FORMAT_DATA);
    EXPECT_EQ(std::get<2>(local->remote[0]).size(), size == cl::MAX_FORMAT_DATA ? size : 0);
  }
}

TEST_F(ClipboardChannel, WaitingFileAnswersAreBounded) {
  const auto big = root / "big.bin";
  std::ofstream(big).close();
  fs::resize_file(big, 32u << 20);
  local->files = {big};
  connect(true, 0x3E);
  ASSERT_EQ(pump().size(), 1u);
  for (uint32_t i = 0; i < 5; ++i)
    server(contents_request(i, 0, cl::FILECONTENTS_RANGE, 0, 16u << 20));
  std::vector<std::pair<uint16_t, size_t>> got;
  while (auto c = commands->try_recv()) {
    auto& m = *std::get<command::Clipboard>(*c).message;
    auto& fc = std::get<clip::FileContents>(m.kind);
    got.emplace_back(fc.error ? 2 : 1, fc.data.size());
    channel->backend().contents_sent(fc.data.size());
  }
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, size_t>>{
                     {1, 16u << 20}, {1, 16u << 20}, {1, 16u << 20}, {1, 16u << 20}, {2, 0}}));
  server(contents_request(9, 0, cl::FILECONTENTS_RANGE, 0, 16u << 20));
  auto answers = pump();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].flags, 1);
}

// Requests for 4 GiB of a 5-byte file, each a few bytes on the wire: every answer holds the 5
// bytes read, so hundreds of them waiting hold next to nothing and none is refused.
TEST_F(ClipboardChannel, WaitingFileAnswersHoldWhatWasRead) {
  const auto small = root / "small.txt";
  write(small, "hello");
  local->files = {small};
  connect(true, 0x3E);
  ASSERT_EQ(pump().size(), 1u);
  for (uint32_t i = 0; i < 250; ++i)
    server(contents_request(i, 0, cl::FILECONTENTS_RANGE, i % 3, 0xFFFFFFFF));
  size_t held = 0, answers = 0;
  while (auto c = commands->try_recv()) {
    auto& fc = std::get<clip::FileContents>(std::get<command::Clipboard>(*c).message->kind);
    ASSERT_FALSE(fc.error);
    EXPECT_EQ(fc.data.size(), 5u - answers % 3);
    held += fc.data.capacity();
    ++answers;
  }
  EXPECT_EQ(answers, 250u);
  EXPECT_LE(held, 250u * 5);
}

TEST(ClipboardStart, WithoutAComponentThereIsNoChannel) {
  auto [sender, receiver] = CommandQueue::create();
  auto none = start_clipboard(
      sender, true, {},
      [](auto) -> Result<std::shared_ptr<LocalClipboard>> { return fail("sem display"); });
  EXPECT_FALSE(none);

  auto some =
      start_clipboard(sender, false, {}, [](auto sink) -> Result<std::shared_ptr<LocalClipboard>> {
        sink({clip::Failure{"hello"}});
        return std::shared_ptr<LocalClipboard>(std::make_shared<RecordingClipboard>());
      });
  ASSERT_TRUE(some);
  EXPECT_FALSE(some->second.file_transfer);
  EXPECT_EQ(some->second.build_channel()->name(), "cliprdr");
  auto c = receiver.try_recv();
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::holds_alternative<command::Clipboard>(*c)) << "the component's proxy";

  // A stage without the clipboard channel drops messages and sweeps nothing.
  rdp::ConnectionResult r;
  r.channels = std::make_shared<rdp::svc::StaticChannelSet>();
  rdp::ActiveStage stage(std::move(r));
  EXPECT_FALSE(clipboard_on_message(stage, {clip::PasteRequest{13}}));
  EXPECT_FALSE(clipboard_sweep(stage));
}

// The local side answering a flood of requests for 3 MiB of text: past 64 MiB waiting an answer
// becomes a failure answer; each answer sent makes room again.
TEST(ClipboardStart, WaitingLocalAnswersAreBounded) {
  auto [sender, receiver] = CommandQueue::create();
  std::function<void(ClipboardCommand)> sink;
  auto started =
      start_clipboard(sender, false, {}, [&](auto s) -> Result<std::shared_ptr<LocalClipboard>> {
        sink = s;
        return std::shared_ptr<LocalClipboard>(std::make_shared<RecordingClipboard>());
      });
  ASSERT_TRUE(started);
  auto backend = started->second.build_backend();
  const Bytes text(3u << 20, 'a');
  auto answer = [&] {
    sink({clip::FormatData{text, false}});
    auto c = receiver.try_recv();
    EXPECT_TRUE(c);
    return std::get<clip::FormatData>(std::get<command::Clipboard>(*c).message->kind);
  };
  size_t held = 0, refused = 0;
  for (int i = 0; i < 100; ++i) {
    auto a = answer();
    held += a.data.capacity();
    refused += a.error;
  }
  EXPECT_LE(held, LocalAnswers::MAX_PENDING);
  EXPECT_EQ(refused, 100u - LocalAnswers::MAX_PENDING / text.size());
  // A failure answer is never refused, and the bytes sent are free again.
  sink({clip::FormatData{{}, true}});
  EXPECT_TRUE(
      std::get<clip::FormatData>(std::get<command::Clipboard>(*receiver.try_recv()).message->kind)
          .error);
  backend->local_answer_sent(text.size());
  EXPECT_FALSE(answer().error);
  EXPECT_TRUE(answer().error);
}

}  // namespace
}  // namespace tarnhollow::session_rdp::clipboard
