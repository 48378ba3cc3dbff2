// The device redirection channel "rdpdr", client side: the core exchange (server announce,
// client announce reply and name, capabilities, client id confirm, user logged on, device list
// announce, device announce response) and the I/O requests with their completions. Devices are
// plugged in as objects that answer every I/O request with exactly one completion.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "rdp/wire.hpp"

namespace tarnhollow::rdp::rdpdr {

inline constexpr const char* CHANNEL_NAME = "rdpdr";

inline constexpr uint16_t RDPDR_CTYP_CORE = 0x4472;
inline constexpr uint16_t RDPDR_CTYP_PRN = 0x5052;
inline constexpr uint16_t PAKID_CORE_SERVER_ANNOUNCE = 0x496E;
inline constexpr uint16_t PAKID_CORE_CLIENTID_CONFIRM = 0x4343;
inline constexpr uint16_t PAKID_CORE_CLIENT_NAME = 0x434E;
inline constexpr uint16_t PAKID_CORE_DEVICELIST_ANNOUNCE = 0x4441;
inline constexpr uint16_t PAKID_CORE_DEVICE_REPLY = 0x6472;
inline constexpr uint16_t PAKID_CORE_DEVICE_IOREQUEST = 0x4952;
inline constexpr uint16_t PAKID_CORE_DEVICE_IOCOMPLETION = 0x4943;
inline constexpr uint16_t PAKID_CORE_SERVER_CAPABILITY = 0x5350;
inline constexpr uint16_t PAKID_CORE_CLIENT_CAPABILITY = 0x4350;
inline constexpr uint16_t PAKID_CORE_USER_LOGGEDON = 0x554C;

inline constexpr uint32_t IRP_MJ_CREATE = 0x00;
inline constexpr uint32_t IRP_MJ_CLOSE = 0x02;
inline constexpr uint32_t IRP_MJ_READ = 0x03;
inline constexpr uint32_t IRP_MJ_WRITE = 0x04;
inline constexpr uint32_t IRP_MJ_DEVICE_CONTROL = 0x0E;

inline constexpr uint32_t STATUS_SUCCESS = 0x00000000;
inline constexpr uint32_t STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr uint32_t STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr uint32_t STATUS_NOT_SUPPORTED = 0xC00000BB;

inline constexpr uint32_t RDPDR_DTYP_PRINT = 0x00000004;
inline constexpr uint32_t FILE_OPENED = 0x00000001;
// Largest write whose data is taken; a longer one reaches the device without its data.
inline constexpr uint32_t MAX_WRITE = 16u << 20;
// Most devices and capability sets read from the server.
inline constexpr uint16_t MAX_CAPABILITIES = 32;

struct DeviceAnnounce {
  uint32_t type = 0;
  uint32_t id = 0;
  std::string dos_name;  // at most 7 ASCII characters, zero-padded to 8 on the wire
  std::vector<uint8_t> data;
};

struct IoRequest {
  uint32_t device_id = 0;
  uint32_t file_id = 0;
  uint32_t completion_id = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  // IRP_MJ_CREATE
  uint32_t desired_access = 0;
  uint32_t create_disposition = 0;
  uint32_t create_options = 0;
  std::string path;
  // IRP_MJ_WRITE (and the length of IRP_MJ_READ)
  uint32_t length = 0;
  uint64_t offset = 0;
  bool oversized = false;  // a write over MAX_WRITE: `data` is left empty
  // IRP_MJ_DEVICE_CONTROL
  uint32_t output_length = 0;
  uint32_t io_control_code = 0;
  // write data or device control input; points into the PDU
  std::span<const uint8_t> data;
};

// The body of a Device I/O Request (after the four-byte header).
Result<IoRequest> decode_io_request(std::span<const uint8_t> body);

// Completions, each a whole PDU.
std::vector<uint8_t> create_response(const IoRequest& req, uint32_t status, uint32_t file_id,
                                     uint8_t information);
std::vector<uint8_t> close_response(const IoRequest& req, uint32_t status);
std::vector<uint8_t> write_response(const IoRequest& req, uint32_t status, uint32_t length);
std::vector<uint8_t> device_control_response(const IoRequest& req, uint32_t status,
                                             std::span<const uint8_t> output);
// A completion with no function-specific part, for requests a device does not serve.
std::vector<uint8_t> status_response(const IoRequest& req, uint32_t status);
// The server's user-logged-on notice, as the server sends it.
std::vector<uint8_t> encode_user_logged_on();

// Events for the session.
struct DeviceReply {
  uint32_t device_id = 0;
  uint32_t result = 0;
};
struct PrintJob {
  std::vector<uint8_t> data;
};
struct JobDiscarded {
  enum class Reason { JobTooLarge, OpenJobsTooLarge, WriteTooLarge };
  uint32_t file_id = 0;
  Reason reason = Reason::JobTooLarge;
};
struct LoggedOnDeferred {};  // a user-logged-on notice came before the client id confirmation
using Event = std::variant<DeviceReply, PrintJob, JobDiscarded, LoggedOnDeferred>;

struct Output {
  wire::Messages messages;
  std::vector<Event> events;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual DeviceAnnounce announce() const = 0;
  // Capability sets the device adds to the client's (whole sets, header included).
  virtual std::vector<uint8_t> capability() const { return {}; }
  virtual void on_announce_reply(uint32_t result, Output& out) {
    out.events.push_back(DeviceReply{announce().id, result});
  }
  // Exactly one completion PDU for `req`.
  virtual std::vector<uint8_t> handle(const IoRequest& req, Output& out) = 0;
};

class RdpdrClient {
 public:
  explicit RdpdrClient(std::string computer_name) : computer_name_(std::move(computer_name)) {}
  void add_device(std::shared_ptr<Device> device) { devices_.push_back(std::move(device)); }

  // One reassembled PDU of the channel.
  Result<Output> process(std::span<const uint8_t> pdu);

 private:
  std::vector<uint8_t> client_capabilities() const;
  std::vector<uint8_t> device_list() const;
  std::string computer_name_;
  std::vector<std::shared_ptr<Device>> devices_;
  bool confirmed_ = false;
};

}  // namespace tarnhollow::rdp::rdpdr
