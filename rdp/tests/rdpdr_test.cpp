// Device redirection: the core exchange with the held-back user-logged-on notice, the
// printer's announce, and the print jobs with their limits.
#include <gtest/gtest.h>

#include "rdp/errors.hpp"
#include "rdp/rdpdr_printer.hpp"
#include "rdp/svc.hpp"
#include "rdp/wire.hpp"

namespace dr = tarnhollow::rdp::rdpdr;
namespace wire = tarnhollow::rdp::wire;
using Bytes = std::vector<uint8_t>;
using Reason = dr::JobDiscarded::Reason;

namespace {

Bytes core(uint16_t packet, const Bytes& body = {}) {
  wire::Writer w;
  w.u16(dr::RDPDR_CTYP_CORE).u16(packet).bytes(body);
  return w.take();
}

const Bytes kServerAnnounce = {0x72, 0x44, 0x6E, 0x49, 0x01, 0x00,
                               0x0C, 0x00, 0x02, 0x00, 0x00, 0x00};
const Bytes kServerCaps =
    core(dr::PAKID_CORE_SERVER_CAPABILITY,
         {1,    0,    0, 0, 1, 0, 44, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x0C, 0,
          0xFF, 0xFF, 0, 0, 0, 0, 0,  0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0});
const Bytes kClientIdConfirm = core(dr::PAKID_CORE_CLIENTID_CONFIRM, {1, 0, 0x0C, 0, 2, 0, 0, 0});

Bytes utf16z(const std::string& s) {
  auto b = wire::utf16le(s);
  b.insert(b.end(), {0, 0});
  return b;
}

// The device list announce exactly as the printer is to be announced.
Bytes expected_device_list() {
  wire::Writer w;
  w.u16(0x4472).u16(0x4441).u32(1);
  w.u32(4).u32(2).bytes(Bytes{'P', 'R', 'N', '1', 0, 0, 0, 0}).u32(24 + 46 + 24);
  w.u32(6).u32(0).u32(0).u32(46).u32(24).u32(0);
  w.bytes(utf16z("Microsoft Print to PDF")).bytes(utf16z("Tarn Hollow"));
  return w.take();
}

Bytes io_request(uint32_t major, uint32_t file_id, uint32_t completion, const Bytes& rest) {
  wire::Writer w;
  w.u16(0x4472).u16(0x4952).u32(2).u32(file_id).u32(completion).u32(major).u32(0).bytes(rest);
  return w.take();
}

Bytes create_req(uint32_t completion) {
  wire::Writer w;
  w.u32(0x40000000).u64(0).u32(0).u32(0).u32(2).u32(0).u32(0);
  return io_request(dr::IRP_MJ_CREATE, 0, completion, w.take());
}

Bytes write_req(uint32_t file_id, uint32_t length, size_t data_bytes) {
  wire::Writer w(36 + data_bytes);
  w.u32(length).u64(0).zeros(20).zeros(data_bytes);
  return io_request(dr::IRP_MJ_WRITE, file_id, 9, w.take());
}

Bytes close_req(uint32_t file_id) {
  return io_request(dr::IRP_MJ_CLOSE, file_id, 7, Bytes(32));
}

// DeviceId 2, the completion id, the status.
Bytes reply_head(uint32_t completion, uint32_t status) {
  wire::Writer w;
  w.u16(0x4472).u16(0x4943).u32(2).u32(completion).u32(status);
  return w.take();
}

Bytes plus(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(Rdpdr, CoreExchangeWithTheLoggedOnNoticeHeldBack) {
  dr::RdpdrChannel ch;
  auto out = ch.process(kServerAnnounce);
  ASSERT_TRUE(out) << out.error().message();
  wire::Writer name;
  name.u16(0x4472).u16(0x434E).u32(1).u32(0).u32(22).bytes(utf16z("tarnhollow"));
  EXPECT_EQ(
      out->messages,
      (wire::Messages{{0x72, 0x44, 0x43, 0x43, 0x01, 0x00, 0x0C, 0x00, 0x02, 0x00, 0x00, 0x00},
                      name.take()}));

  out = ch.process(kServerCaps);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->messages.size(), 1u);
  const Bytes& caps = out->messages[0];
  ASSERT_EQ(caps.size(), 8u + 44 + 8);
  EXPECT_EQ(Bytes(caps.begin(), caps.begin() + 8), (Bytes{0x72, 0x44, 0x50, 0x43, 2, 0, 0, 0}));
  EXPECT_EQ(Bytes(caps.end() - 8, caps.end()), (Bytes{2, 0, 8, 0, 1, 0, 0, 0}));

  // User Logged On before the Client ID Confirm: held back, nothing sent.
  out = ch.process(core(dr::PAKID_CORE_USER_LOGGEDON));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->messages.empty());
  ASSERT_EQ(out->events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<dr::LoggedOnDeferred>(out->events[0]));

  // The confirmation brings the device list in the same batch.
  out = ch.process(kClientIdConfirm);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->messages, wire::Messages{expected_device_list()});

  // A later notice goes straight through; a new announce starts over.
  out = ch.process(core(dr::PAKID_CORE_USER_LOGGEDON));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->messages, wire::Messages{expected_device_list()});
  ASSERT_TRUE(ch.process(kServerAnnounce));
  out = ch.process(core(dr::PAKID_CORE_USER_LOGGEDON));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->messages.empty());

  // Without the wrapper, the early notice is the client's error.
  dr::RdpdrClient bare("x");
  auto early = bare.process(core(dr::PAKID_CORE_USER_LOGGEDON));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            "device redirection PDU: received RDPDR user logged on before client ID confirmation");
}

TEST(Rdpdr, ReplayErrorWrapsItsCause) {
  auto cause = tarnhollow::rdp::pdu_error("not enough room").context("encoding");
  auto e = dr::user_logged_on_replay_error(cause);
  EXPECT_EQ(e.message(), "UserLoggedOn");
  EXPECT_EQ(e.chain(), "UserLoggedOn: encoding: not enough room");
  EXPECT_TRUE(e.is<tarnhollow::rdp::PduError>());
}

TEST(Rdpdr, AnnounceReplyResults) {
  dr::RdpdrChannel ch;
  for (uint32_t result : {0u, 0xC0000001u}) {
    wire::Writer w;
    w.u32(2).u32(result);
    auto out = ch.process(core(dr::PAKID_CORE_DEVICE_REPLY, w.take()));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->messages.empty());
    ASSERT_EQ(out->events.size(), 1u);
    EXPECT_EQ(std::get<dr::DeviceReply>(out->events[0]).result, result);
  }
}

TEST(Rdpdr, DevicesNeverAnnouncedAreChecked) {
  dr::RdpdrChannel ch;
  // An announce reply for another device is not the printer's: no event, no message.
  wire::Writer reply;
  reply.u32(7).u32(0xC0000001);
  auto out = ch.process(core(dr::PAKID_CORE_DEVICE_REPLY, reply.take()));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->messages.empty());
  EXPECT_TRUE(out->events.empty());
  // I/O for a device never announced still gets its one answer, unsuccessful, and reaches no
  // job: the printer's first file is still file id 1.
  for (uint32_t major : {dr::IRP_MJ_CREATE, dr::IRP_MJ_WRITE, dr::IRP_MJ_CLOSE}) {
    auto req = create_req(3);
    req[4] = 9;  // DeviceId
    req[16] = uint8_t(major);
    out = ch.process(req);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->messages.size(), 1u);
    wire::Writer head;
    head.u16(0x4472).u16(0x4943).u32(9).u32(3).u32(0xC0000001);
    const Bytes want = head.take();
    ASSERT_GE(out->messages[0].size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out->messages[0].begin())) << major;
    EXPECT_TRUE(out->events.empty());
  }
  out = ch.process(create_req(1));
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(1, 0), {1, 0, 0, 0, 1})});
}

TEST(Rdpdr, PrintJobsCreateWriteClose) {
  dr::RdpdrChannel ch;
  auto out = ch.process(create_req(1));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(1, 0), {1, 0, 0, 0, 1})});
  out = ch.process(create_req(2));
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(2, 0), {2, 0, 0, 0, 1})});

  // Unknown file id: unsuccessful, nothing stored.
  out = ch.process(write_req(5, 3, 3));
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(9, 0xC0000001), {0, 0, 0, 0, 0})});

  out = ch.process(write_req(1, 3, 3));
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(9, 0), {3, 0, 0, 0, 0})});
  out = ch.process(close_req(1));
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(7, 0), {0, 0, 0, 0})});
  ASSERT_EQ(out->events.size(), 1u);
  EXPECT_EQ(std::get<dr::PrintJob>(out->events[0]).data, Bytes(3, 0));

  // A close right after a create hands over an empty job; a second close finds nothing.
  out = ch.process(close_req(2));
  EXPECT_TRUE(std::get<dr::PrintJob>(out->events[0]).data.empty());
  out = ch.process(close_req(2));
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(7, 0xC0000001), {0, 0, 0, 0})});
  EXPECT_TRUE(out->events.empty());

  // Device control is answered, not served.
  wire::Writer dc;
  dc.u32(0).u32(0).u32(0x1234).zeros(20);
  out = ch.process(io_request(dr::IRP_MJ_DEVICE_CONTROL, 0, 4, dc.take()));
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(4, 0xC00000BB), {0, 0, 0, 0})});
}

TEST(Rdpdr, PrintJobLimits) {
  dr::RdpdrChannel ch;
  ASSERT_TRUE(ch.process(create_req(1)));
  // Eight writes of 16 MiB: exactly 128 MiB, accepted; one more byte discards the job.
  const Bytes full = write_req(1, dr::MAX_WRITE, dr::MAX_WRITE);
  for (int i = 0; i < 8; ++i) {
    auto out = ch.process(full);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(9, 0), {0, 0, 0, 1, 0})});
  }
  auto out = ch.process(write_req(1, 1, 1));
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(9, 0xC0000001), {0, 0, 0, 0, 0})});
  ASSERT_EQ(out->events.size(), 1u);
  EXPECT_EQ(std::get<dr::JobDiscarded>(out->events[0]).reason, Reason::JobTooLarge);
  out = ch.process(close_req(1));
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(7, 0xC0000001), {0, 0, 0, 0})});

  // A write over 16 MiB: invalid parameter, its data never read, the job gone.
  ASSERT_TRUE(ch.process(create_req(2)));
  out = ch.process(write_req(2, dr::MAX_WRITE + 1, 0));
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(9, 0xC000000D), {0, 0, 0, 0, 0})});
  EXPECT_EQ(std::get<dr::JobDiscarded>(out->events[0]).reason, Reason::WriteTooLarge);
  EXPECT_EQ(ch.printer().open_jobs(), 0u);

  // All open jobs together: three jobs of 96 MiB pass 256 MiB on the third.
  for (uint32_t id = 3; id <= 5; ++id) ASSERT_TRUE(ch.process(create_req(id)));
  for (uint32_t id = 3; id <= 5; ++id) {
    const Bytes chunk = write_req(id, dr::MAX_WRITE, dr::MAX_WRITE);
    for (int i = 0; i < 6; ++i) {
      out = ch.process(chunk);
      ASSERT_TRUE(out);
      if (id == 5 && i == 4) {
        EXPECT_EQ(std::get<dr::JobDiscarded>(out->events.at(0)).reason, Reason::OpenJobsTooLarge);
        break;
      }
      EXPECT_TRUE(out->events.empty());
    }
  }
  EXPECT_EQ(ch.printer().open_jobs(), 2u);
}

TEST(Rdpdr, FinishedJobsNotYetPrintedCountAgainstTheOpenJobsLimit) {
  // 250 MiB of finished jobs wait for the print dialog: a new job gets only the 6 MiB left.
  dr::RdpdrChannel ch;
  ch.printer().set_queued_bytes(250u << 20);
  ASSERT_TRUE(ch.process(create_req(1)));
  auto out = ch.process(write_req(1, 6u << 20, 6u << 20));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->events.empty());
  out = ch.process(write_req(1, 1, 1));
  ASSERT_EQ(out->events.size(), 1u);
  EXPECT_EQ(std::get<dr::JobDiscarded>(out->events[0]).reason, Reason::OpenJobsTooLarge);
  // Once they are printed the room is back.
  ch.printer().set_queued_bytes(0);
  ASSERT_TRUE(ch.process(create_req(2)));
  out = ch.process(write_req(2, dr::MAX_WRITE, dr::MAX_WRITE));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->events.empty());
}

TEST(Rdpdr, OpenJobsAreCounted) {
  dr::RdpdrChannel ch;
  for (size_t i = 0; i < dr::MAX_OPEN_JOBS; ++i) ASSERT_TRUE(ch.process(create_req(1)));
  auto out = ch.process(create_req(1));
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(1, 0xC0000001), {0, 0, 0, 0, 0})});
  ASSERT_TRUE(ch.process(close_req(1)));
  out = ch.process(create_req(1));
  EXPECT_EQ(Bytes(out->messages[0].begin() + 16, out->messages[0].end()),
            (Bytes{0x01, 0x01, 0, 0, 1}));  // file id 257
}

TEST(Rdpdr, MalformedPdus) {
  struct Case {
    Bytes pdu;
    const char* text;
  };
  const Case cases[] = {
      {{0x72, 0x44}, "device redirection PDU: truncated"},
      {write_req(1, 10, 3), "device I/O request: truncated"},
      {core(dr::PAKID_CORE_SERVER_CAPABILITY, {1, 0, 0, 0, 1, 0, 4, 0}),
       "device redirection PDU: bad capability length"},
      {core(dr::PAKID_CORE_SERVER_CAPABILITY, {40, 0, 0, 0}),
       "device redirection PDU: too many capability sets"},
  };
  for (const auto& c : cases) {
    dr::RdpdrChannel ch;
    auto r = ch.process(c.pdu);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// Writes arrive in channel chunks: a write of exactly 16 MiB is a message longer than the
// channels' usual limit and must be taken whole; one byte more is answered from the head alone.
TEST(Rdpdr, WritesAtTheLimitThroughChannelChunks) {
  namespace svc = tarnhollow::rdp::svc;
  dr::RdpdrChannel ch;
  ASSERT_TRUE(ch.process(create_req(1)));
  auto feed = [&](const Bytes& message) -> tarnhollow::Result<dr::Output> {
    svc::Dechunker d(dr::MAX_CHANNEL_MESSAGE, dr::OVERSIZED_HEAD);
    for (const auto& c : svc::chunk(message, 16256)) {
      auto r = d.push(c);
      if (!r) return tarnhollow::fail(std::move(r).error());
      if (!*r) continue;
      if (!d.cut()) return ch.process(**r);
      EXPECT_EQ((*r)->size(), dr::OVERSIZED_HEAD);
      return ch.process_oversized(**r, d.announced());
    }
    return tarnhollow::fail("no whole message");
  };
  auto out = feed(write_req(1, dr::MAX_WRITE, dr::MAX_WRITE));
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(9, 0), {0, 0, 0, 1, 0})});

  out = feed(write_req(1, dr::MAX_WRITE + 1, dr::MAX_WRITE + 1));
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->messages, wire::Messages{plus(reply_head(9, 0xC000000D), {0, 0, 0, 0, 0})});
  EXPECT_EQ(ch.printer().open_jobs(), 0u);

  // Anything else that long ends the channel's processing with an error.
  Bytes big = core(dr::PAKID_CORE_SERVER_CAPABILITY, Bytes(dr::MAX_CHANNEL_MESSAGE));
  out = feed(big);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "device redirection message of 16777276 bytes is too large");
  // A write whose data runs past what its length says is no oversized write either.
  out = feed(write_req(1, 8, dr::MAX_WRITE + 1));
  ASSERT_FALSE(out);
}
