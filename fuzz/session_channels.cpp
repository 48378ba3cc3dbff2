// The session's static channels as the active stage runs them: clipboard (with file transfer on
// and a local clipboard that answers), printer and audio output, fed chunked channel PDUs from
// a hostile server inside real slow-path frames. The clipboard's answers go back through the
// session thread's handling, with a clock that advances. Never a crash; printed jobs are all
// counted back; every wave played is in a format the channel agreed.
//
// Input: records of [channel u8][flags u8][total length u32 LE][length u16 LE][data]. Channel
// 0 clipboard, 1 printer, 2 audio, 3 a pause: the clock moves by `length` seconds and the
// clipboard's time-outs are swept. Flag 0x80 hands the data to the channel as the head of a
// message too long to hold, as the stage does once the whole message was read (a fuzzer
// cannot send the megabytes it takes).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rdp/active.hpp"
#include "rdp/rdpsnd.hpp"
#include "rdp/svc.hpp"
#include "rdp/x224.hpp"
#include "session-rdp/clipboard/channel.hpp"
#include "session-rdp/clipboard/x11.hpp"
#include "session-rdp/command_queue.hpp"
#include "session-rdp/printing/printer_channel.hpp"
#include "session-rdp/session/audio.hpp"
#include "session-rdp/session/channels.hpp"

namespace rdp = tarnhollow::rdp;
namespace s = tarnhollow::session_rdp;
namespace c = tarnhollow::session_rdp::clipboard;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kUserChannel = 1007;
constexpr uint16_t kChannelIds[] = {1004, 1005, 1006};

// A copied folder and file that the local clipboard offers, made once and removed at exit.
struct CopiedFiles {
  fs::path root;
  std::vector<fs::path> paths;
  CopiedFiles() {
    char dir[] = "/tmp/th-fuzz-channels.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    root = dir;
    fs::create_directories(root / "pasta");
    std::ofstream(root / "pasta" / "a.txt") << "conteúdo";
    std::ofstream(root / "b.bin") << std::string(5000, 'b');
    paths = {root / "pasta", root / "b.bin"};
  }
  ~CopiedFiles() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const std::vector<fs::path>& copied_files() {
  static const CopiedFiles files;
  return files.paths;
}

// Answers the server's requests for local data at once, as the X11 side would later.
struct AnsweringClipboard : c::LocalClipboard {
  std::deque<s::ClipboardCommand> answers;
  void remote_copy(std::vector<rdp::cliprdr::Format> formats) override {
    for (const auto& f : formats)
      if (f.id == c::CF_UNICODETEXT) answers.push_back({s::clip::PasteRequest{c::CF_UNICODETEXT}});
  }
  void remote_data(uint32_t, bool, std::vector<uint8_t> data) override {
    (void)c::utf8_from_unicode_text(data);
  }
  void local_data_requested(uint32_t format_id) override {
    if (format_id == c::CF_UNICODETEXT)
      answers.push_back({s::clip::FormatData{c::unicode_text_from_utf8("texto local\n"), false}});
    else
      answers.push_back({s::clip::FormatData{{}, true}});
  }
  void announce_local() override {
    answers.push_back({s::clip::CopyFormats{
        {{c::CF_UNICODETEXT, ""}, {rdp::cliprdr::CF_HDROP, "FileGroupDescriptorW"}}}});
  }
  std::vector<fs::path> local_files() const override { return copied_files(); }
};

struct Printed : s::EventProxy {
  size_t bytes = 0;
  bool post(s::UserEvent event) override {
    if (auto* job = std::get_if<s::event::PrintJob>(&event)) bytes += job->bytes.size();
    return true;
  }
};

struct Speaker : s::AudioOutput {
  std::vector<rdp::rdpsnd::PcmFormat> agreed;
  tarnhollow::Result<void> play(const rdp::rdpsnd::PcmFormat& format,
                                std::span<const uint8_t>) override {
    bool known = false;
    for (const auto& f : agreed) known |= f == format;
    if (!known) std::abort();
    return {};
  }
  void set_volume(uint16_t, uint16_t) override {}
  void close() override {}
};

// TPKT, X.224 data and an MCS Send Data Indication around one channel PDU.
std::vector<uint8_t> server_frame(uint16_t channel, uint32_t total, uint32_t flags,
                                  std::span<const uint8_t> data) {
  std::vector<uint8_t> pdu;
  for (int i = 0; i < 4; ++i) pdu.push_back(uint8_t(total >> (8 * i)));
  for (int i = 0; i < 4; ++i) pdu.push_back(uint8_t(flags >> (8 * i)));
  pdu.insert(pdu.end(), data.begin(), data.end());
  const uint16_t initiator = 1002 - 1001;
  std::vector<uint8_t> mcs{
      0x68, uint8_t(initiator >> 8), uint8_t(initiator), uint8_t(channel >> 8), uint8_t(channel),
      0x70};
  if (pdu.size() < 0x80) {
    mcs.push_back(uint8_t(pdu.size()));
  } else {
    mcs.push_back(uint8_t(0x80 | (pdu.size() >> 8)));
    mcs.push_back(uint8_t(pdu.size()));
  }
  mcs.insert(mcs.end(), pdu.begin(), pdu.end());
  return rdp::x224::encode_data(mcs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [sender, receiver] = s::CommandQueue::create();
  auto local = std::make_shared<AnsweringClipboard>();
  auto answers = std::make_shared<c::LocalAnswers>();
  auto printed = std::make_shared<Printed>();
  auto speaker = std::make_shared<Speaker>();
  uint64_t now = 1'000'000;

  rdp::ConnectionResult connection;
  connection.io_channel = 1003;
  connection.user_channel = kUserChannel;
  connection.share_id = 0x103EA;
  connection.desktop_width = 16;
  connection.desktop_height = 16;
  connection.channels = std::make_shared<rdp::svc::StaticChannelSet>();
  connection.channels->add(std::make_unique<c::CliprdrChannel>(
      std::make_unique<c::Backend>(local, c::Proxy(sender), true, answers),
      [&now] { return now; }));
  connection.channels->add(s::build_printer_channel(printed));
  auto sink = s::audio_sink(speaker);
  connection.channels->add(std::make_unique<s::RdpsndChannel>([&](rdp::rdpsnd::Event e) {
    if (auto* f = std::get_if<rdp::rdpsnd::FormatsAgreed>(&e)) speaker->agreed = f->formats;
    sink(std::move(e));
  }));
  connection.channel_ids.assign(std::begin(kChannelIds), std::end(kChannelIds));
  rdp::ActiveStage stage(connection);
  auto image = rdp::new_decoded_image(rdp::PixelFormat::Rgba32, 16, 16);

  // What the clipboard side sent to the session thread, handled there as the loop does.
  auto settle = [&] {
    for (int rounds = 0; rounds < 64; ++rounds) {
      if (!local->answers.empty()) {
        s::ClipboardCommand next = std::move(local->answers.front());
        local->answers.pop_front();
        if (auto* d = std::get_if<s::clip::FormatData>(&next.kind)) answers->admit(*d);
        (void)c::clipboard_on_message(stage, std::move(next));
        continue;
      }
      auto command = receiver.try_recv();
      if (!command) return;
      if (auto* clip = std::get_if<s::command::Clipboard>(&*command); clip && clip->message)
        (void)c::clipboard_on_message(stage, std::move(*clip->message));
    }
  };

  std::span<const uint8_t> in(data, size);
  while (in.size() >= 8) {
    const uint8_t which = in[0] & 3;
    const uint32_t flags = in[1];
    const uint32_t total =
        uint32_t{in[2]} | uint32_t{in[3]} << 8 | uint32_t{in[4]} << 16 | uint32_t{in[5]} << 24;
    size_t length = size_t{in[6]} | size_t{in[7]} << 8;
    in = in.subspan(8);
    if (which == 3) {
      now += uint64_t{length} * 1000;
      (void)c::clipboard_sweep(stage);
      settle();
      continue;
    }
    length = std::min(length, in.size());
    if (flags & 0x80) {
      auto& channel = connection.channels->at(which);
      const size_t whole = std::max<size_t>(total, channel.max_message() + 1);
      (void)channel.process_oversized(in.first(std::min(length, channel.oversized_head())), whole);
      in = in.subspan(length);
      settle();
      continue;
    }
    const auto frame = server_frame(kChannelIds[which], total, flags, in.first(length));
    in = in.subspan(length);
    now += 10;
    auto info = rdp::x224::detect_pdu(frame);
    if (!info || !*info) std::abort();  // the harness builds whole frames
    if (!stage.process((*info)->kind, frame, image)) break;
    settle();
  }

  // Every job handed to the window is given back, as the window does once printed.
  s::print_job_done(printed->bytes);
  if (s::queued_print_bytes() != 0) std::abort();
  return 0;
}
