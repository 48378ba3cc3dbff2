// The printer channel as the session registers it: its log lines, and finished jobs posted to
// the window (or dropped once the window is gone).
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "rdp/wire.hpp"
#include "session-rdp/printing/printer_channel.hpp"

namespace sr = tarnhollow::session_rdp;
namespace dr = tarnhollow::rdp::rdpdr;
namespace wire = tarnhollow::rdp::wire;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Stands in for the window: it keeps the bytes of finished print jobs, accepts other events
// without storing them, and refuses everything once `open` is false, which is how a closed window
// looks to the channel.
struct Jobs : sr::EventProxy {
  bool open = true;
  std::vector<Bytes> jobs;
  bool post(sr::UserEvent e) override {
    if (!open) return false;
    if (auto* j = std::get_if<sr::event::PrintJob>(&e)) jobs.push_back(std::move(j->bytes));
    return true;
  }
};

Bytes core(uint16_t packet, const Bytes& body = {}) {
  wire::Writer w;
  w.u16(dr::RDPDR_CTYP_CORE).u16(packet).bytes(body);
  return w.take();
}

// A device request for the open file `file_id`; `major` picks the operation and `rest` carries the
// fields specific to it.
Bytes io(uint32_t major, uint32_t file_id, const Bytes& rest) {
  wire::Writer w;
  w.u16(0x4472).u16(0x4952).u32(2).u32(file_id).u32(5).u32(major).u32(0).bytes(rest);
  return w.take();
}

Bytes create() {
  wire::Writer w;
  w.u32(0x40000000).u64(0).u32(0).u32(0).u32(2).u32(0).u32(0);
  return io(dr::IRP_MJ_CREATE, 0, w.take());
}

// The length goes first, then 28 zero bytes, then `n` zero bytes of data, so `write(1, 5)` must
// come out as a job equal to `Bytes(5, 0)`.
Bytes write(uint32_t file_id, size_t n) {
  wire::Writer w(36 + n);
  w.u32(uint32_t(n)).u64(0).zeros(20).zeros(n);
  return io(dr::IRP_MJ_WRITE, file_id, w.take());
}

Bytes device_reply(uint32_t result) {
  wire::Writer w;
  w.u32(2).u32(result);
  return core(dr::PAKID_CORE_DEVICE_REPLY, w.take());
}

class PrinterChannelLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from writing to one log.
    file_ =
        fs::temp_directory_path() / ("tarnhollow-printer-" + std::to_string(::getpid()) + ".log");
    fs::remove(file_);
    tarnhollow::log::init(file_);
  }
  void TearDown() override {
    tarnhollow::log::shutdown();
    fs::remove(file_);
  }
  // The log's lines without their time stamps.
  std::vector<std::string> lines() {
    // The log is closed before the file is read and opened again afterwards, so a test can go on
    // logging.
    tarnhollow::log::shutdown();
    std::ifstream in(file_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
      // Cuts through the first space, then any padding before the level: "stamp  INFO x" becomes
      // "INFO x".
      l = l.substr(l.find(' ') + 1);
      out.push_back(l.substr(l.find_first_not_of(' ')));
    }
    tarnhollow::log::init(file_);
    return out;
  }
  fs::path file_;
};

TEST_F(PrinterChannelLog, JobsReachTheWindowAndEveryStepIsLogged) {
  auto proxy = std::make_shared<Jobs>();
  auto channel = sr::build_printer_channel(proxy);
  EXPECT_EQ(channel->name(), "rdpdr");
  const Bytes announce = {0x72, 0x44, 0x6E, 0x49, 1, 0, 0x0C, 0, 2, 0, 0, 0};
  ASSERT_TRUE(channel->process(announce));
  auto held = channel->process(core(dr::PAKID_CORE_USER_LOGGEDON));
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
  auto confirmed =
      channel->process(core(dr::PAKID_CORE_CLIENTID_CONFIRM, {1, 0, 0x0C, 0, 2, 0, 0, 0}));
  ASSERT_TRUE(confirmed);
  ASSERT_EQ(confirmed->size(), 1u);  // the device list, replayed in the same batch
  // The two-byte component comes first, so byte 2 is the low byte of the packet id.
  EXPECT_EQ((*confirmed)[0][2], 0x41);
  ASSERT_TRUE(channel->process(device_reply(0)));
  // The log prints this result in decimal, as 3221225473.
  ASSERT_TRUE(channel->process(device_reply(0xC0000001)));

  ASSERT_TRUE(channel->process(create()));
  // The replies to `create()` are not read: the test counts on file ids being given out as 1, 2,
  // 3, with the dropped job using one up too.
  ASSERT_TRUE(channel->process(write(1, 5)));
  ASSERT_TRUE(channel->process(io(dr::IRP_MJ_CLOSE, 1, Bytes(32))));
  ASSERT_EQ(proxy->jobs.size(), 1u);
  EXPECT_EQ(proxy->jobs[0], Bytes(5, 0));

  // Past 128 MiB the job is dropped with a warning and never reaches the window.
  ASSERT_TRUE(channel->process(create()));
  const Bytes full = write(2, dr::MAX_WRITE);
  // Going over the limit must not fail the channel: each write still succeeds.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(channel->process(full));
  ASSERT_TRUE(channel->process(write(2, 1)));
  ASSERT_TRUE(channel->process(io(dr::IRP_MJ_CLOSE, 2, Bytes(32))));
  EXPECT_EQ(proxy->jobs.size(), 1u);

  // A job finished after the window closed is dropped quietly.
  proxy->open = false;
  ASSERT_TRUE(channel->process(create()));
  // Nothing was written to this file, so it closes as an empty job, logged with bytes=0 although
  // the window refuses it.
  ASSERT_TRUE(channel->process(io(dr::IRP_MJ_CLOSE, 3, Bytes(32))));

  const std::string t = "tarnhollow_session_rdp::print: ";
  // The whole list is compared, so an extra, missing or reordered log line fails the test.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "INFO " + t + "RDPDR: UserLoggedOn antes do ClientIdConfirm, adiado",
                "INFO " + t + "impressora Tarn Hollow aceita pela sessão",
                "WARN " + t + "a sessão recusou a impressora Tarn Hollow result=3221225473",
                "INFO " + t + "trabalho de impressão recebido bytes=5",
                "WARN " + t + "trabalho de impressão acima de 128 MiB: descartado",
                "INFO " + t + "trabalho de impressão recebido bytes=0",
            }));
}

}  // namespace
