/*
 * Parses each message of the device redirection channel and builds the replies to it. `process`
 * walks the handshake: a server announce is answered with a client id and name, a capability
 * message with the client's own sets, and a logged-on notice with the device list, but only once
 * `confirmed_` is set. I/O requests are decoded, then routed by device id to `Device::handle`,
 * whose completion is queued as a reply. Decoded write data and control input are views into the
 * incoming PDU, so a device must copy what it wants to keep.
 */
#include "rdp/rdpdr.hpp"

#include "rdp/errors.hpp"

namespace tarnhollow::rdp::rdpdr {

namespace {

constexpr uint16_t CAP_GENERAL_TYPE = 0x0001;
constexpr uint32_t GENERAL_CAPABILITY_VERSION_02 = 0x00000002;
constexpr uint16_t CLIENT_VERSION_MINOR = 0x000C;
// Device removal, display names and the user-logged-on notice.
constexpr uint32_t EXTENDED_PDUS = 0x1 | 0x2 | 0x4;

wire::Writer header(uint16_t component, uint16_t packet) {
  wire::Writer w;
  w.u16(component).u16(packet);
  return w;
}

// Starts every completion with the same 16 bytes. The device and completion ids are echoed from
// the request so that the server can match the answer to it; the callers append only the part
// specific to the function.
wire::Writer completion(const IoRequest& req, uint32_t status) {
  auto w = header(RDPDR_CTYP_CORE, PAKID_CORE_DEVICE_IOCOMPLETION);
  w.u32(req.device_id).u32(req.completion_id).u32(status);
  return w;
}

}  // namespace

// Reads the 20 bytes common to all requests, then the fields of the major function. Fields of
// other functions keep their defaults.
Result<IoRequest> decode_io_request(std::span<const uint8_t> body) {
  wire::Reader r(body, "device I/O request");
  IoRequest q;
  TH_TRY(q.device_id, r.u32());
  TH_TRY(q.file_id, r.u32());
  TH_TRY(q.completion_id, r.u32());
  TH_TRY(q.major, r.u32());
  TH_TRY(q.minor, r.u32());
  switch (q.major) {
    case IRP_MJ_CREATE: {
      TH_TRY(q.desired_access, r.u32());
      TH_TRY_VOID(r.skip(8 + 4 + 4));  // allocation size, attributes, shared access
      TH_TRY(q.create_disposition, r.u32());
      TH_TRY(q.create_options, r.u32());
      TH_TRY(uint32_t path_length, r.u32());
      // The length counts bytes of UTF-16, not characters.
      TH_TRY(auto path, r.bytes(path_length));
      q.path = wire::from_utf16le(path);
      break;
    }
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
      TH_TRY(q.length, r.u32());
      TH_TRY(q.offset, r.u64());
      TH_TRY_VOID(r.skip(20));
      if (q.major == IRP_MJ_WRITE) {
        // A write of exactly MAX_WRITE is still taken. Above it the data is not even read, so a
        // request cut off after its fixed fields still decodes; `RdpdrChannel::process_oversized`
        // depends on that.
        if (q.length > MAX_WRITE) {
          q.oversized = true;
        } else {
          TH_TRY(q.data, r.bytes(q.length));
        }
      }
      break;
    }
    case IRP_MJ_DEVICE_CONTROL: {
      TH_TRY(q.output_length, r.u32());
      TH_TRY(uint32_t input_length, r.u32());
      TH_TRY(q.io_control_code, r.u32());
      TH_TRY_VOID(r.skip(20));
      TH_TRY(q.data, r.bytes(input_length));
      break;
    }
    default:
      break;  // close and the rest carry nothing the client needs
  }
  return q;
}

std::vector<uint8_t> create_response(const IoRequest& req, uint32_t status, uint32_t file_id,
                                     uint8_t information) {
  auto w = completion(req, status);
  w.u32(file_id).u8(information);
  return w.take();
}

std::vector<uint8_t> close_response(const IoRequest& req, uint32_t status) {
  auto w = completion(req, status);
  w.zeros(4);
  return w.take();
}

std::vector<uint8_t> write_response(const IoRequest& req, uint32_t status, uint32_t length) {
  auto w = completion(req, status);
  w.u32(length).u8(0);
  return w.take();
}

std::vector<uint8_t> device_control_response(const IoRequest& req, uint32_t status,
                                             std::span<const uint8_t> output) {
  auto w = completion(req, status);
  w.u32(uint32_t(output.size())).bytes(output);
  return w.take();
}

std::vector<uint8_t> status_response(const IoRequest& req, uint32_t status) {
  auto w = completion(req, status);
  w.zeros(4);  // a zero length (read) or padding
  return w.take();
}

std::vector<uint8_t> encode_user_logged_on() {
  return header(RDPDR_CTYP_CORE, PAKID_CORE_USER_LOGGEDON).take();
}

std::vector<uint8_t> RdpdrClient::client_capabilities() const {
  // The device sets are collected first because their number is written ahead of them. A device
  // that returns an empty set is not counted.
  std::vector<std::vector<uint8_t>> extra;
  for (const auto& d : devices_)
    if (auto c = d->capability(); !c.empty()) extra.push_back(std::move(c));
  auto w = header(RDPDR_CTYP_CORE, PAKID_CORE_CLIENT_CAPABILITY);
  w.u16(uint16_t(1 + extra.size())).u16(0);
  // The length 44 covers the whole set: 8 bytes of type, length and version here, then 20 and 16
  // bytes from the next two lines. Adding or removing a field means changing it too.
  w.u16(CAP_GENERAL_TYPE).u16(44).u32(GENERAL_CAPABILITY_VERSION_02);
  w.u32(0).u32(0).u16(1).u16(CLIENT_VERSION_MINOR).u32(0x0000FFFF).u32(0);
  w.u32(EXTENDED_PDUS).u32(0).u32(0).u32(0);
  for (const auto& c : extra) w.bytes(c);
  return w.take();
}

std::vector<uint8_t> RdpdrClient::device_list() const {
  auto w = header(RDPDR_CTYP_CORE, PAKID_CORE_DEVICELIST_ANNOUNCE);
  w.u32(uint32_t(devices_.size()));
  for (const auto& d : devices_) {
    auto a = d->announce();
    uint8_t dos[8] = {};
    // Stopping at 7 characters keeps the eighth byte zero, so a longer name is cut but stays
    // terminated.
    for (size_t i = 0; i < a.dos_name.size() && i < 7; ++i) dos[i] = uint8_t(a.dos_name[i]);
    w.u32(a.type).u32(a.id).bytes(dos).u32(uint32_t(a.data.size())).bytes(a.data);
  }
  return w.take();
}

Result<Output> RdpdrClient::process(std::span<const uint8_t> pdu) {
  wire::Reader r(pdu, "device redirection PDU");
  TH_TRY(uint16_t component, r.u16());
  TH_TRY(uint16_t packet, r.u16());
  Output out;
  if (component != RDPDR_CTYP_CORE) return out;  // printer cache notices: nothing to keep
  switch (packet) {
    case PAKID_CORE_SERVER_ANNOUNCE: {
      TH_TRY_VOID(r.skip(4));  // version
      TH_TRY(uint32_t client_id, r.u32());
      // A new announce restarts the handshake, so an earlier confirmation no longer counts.
      confirmed_ = false;
      auto reply = header(RDPDR_CTYP_CORE, PAKID_CORE_CLIENTID_CONFIRM);
      reply.u16(1).u16(CLIENT_VERSION_MINOR).u32(client_id);
      out.messages.push_back(reply.take());
      auto name = wire::utf16le(computer_name_);
      auto w = header(RDPDR_CTYP_CORE, PAKID_CORE_CLIENT_NAME);
      // The length is in bytes and includes the two-byte terminator: a ten-letter ASCII name gives
      // 20 + 2 = 22.
      w.u32(1).u32(0).u32(uint32_t(name.size() + 2)).bytes(name).u16(0);
      out.messages.push_back(w.take());
      return out;
    }
    case PAKID_CORE_SERVER_CAPABILITY: {
      TH_TRY(uint16_t count, r.u16());
      TH_TRY_VOID(r.skip(2));
      if (count > MAX_CAPABILITIES) return r.error("too many capability sets");
      for (uint16_t i = 0; i < count; ++i) {
        TH_TRY_VOID(r.skip(2));
        TH_TRY(uint16_t length, r.u16());
        // The length includes the four bytes of type and length already read, so a set of 44
        // leaves 40 to skip. The minimum of 8 also keeps the subtraction below from going
        // negative.
        if (length < 8) return r.error("bad capability length");
        TH_TRY_VOID(r.skip(length - 4));
      }
      out.messages.push_back(client_capabilities());
      return out;
    }
    case PAKID_CORE_CLIENTID_CONFIRM:
      // The version and client id are passed over without being compared with the announced ones.
      TH_TRY_VOID(r.skip(8));
      confirmed_ = true;
      return out;
    case PAKID_CORE_USER_LOGGEDON:
      if (!confirmed_)
        return r.error("received RDPDR user logged on before client ID confirmation");
      out.messages.push_back(device_list());
      return out;
    case PAKID_CORE_DEVICE_REPLY: {
      TH_TRY(uint32_t id, r.u32());
      TH_TRY(uint32_t result, r.u32());
      // A reply for an id that no device has produces neither a message nor an event.
      for (const auto& d : devices_)
        if (d->announce().id == id) d->on_announce_reply(result, out);
      return out;
    }
    case PAKID_CORE_DEVICE_IOREQUEST: {
      TH_TRY(auto req, decode_io_request(r.rest()));
      for (const auto& d : devices_)
        if (d->announce().id == req.device_id) {
          // Returning at the first match keeps it to one completion per request, even if two
          // devices shared an id.
          out.messages.push_back(d->handle(req, out));
          return out;
        }
      // A device we never announced still gets its one answer.
      out.messages.push_back(status_response(req, STATUS_UNSUCCESSFUL));
      return out;
    }
    default:
      return out;
  }
}

}  // namespace tarnhollow::rdp::rdpdr
