// The redirected printer: its device announce, the print jobs assembled from its create,
// write and close requests within their limits, and the channel wrapper that holds back a
// user-logged-on notice arriving before the client id confirmation and replays it after.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "rdp/rdpdr.hpp"

namespace tarnhollow::rdp::rdpdr {

inline constexpr const char* COMPUTER_NAME = "tarnhollow";
inline constexpr uint32_t PRINTER_DEVICE_ID = 2;
inline constexpr const char* PRINTER_DOS_NAME = "PRN1";
inline constexpr const char* PRINTER_DRIVER = "Microsoft Print to PDF";
inline constexpr const char* PRINTER_NAME = "Tarn Hollow";
inline constexpr uint32_t RDPDR_PRINTER_ANNOUNCE_FLAG_DEFAULTPRINTER = 0x02;
inline constexpr uint32_t RDPDR_PRINTER_ANNOUNCE_FLAG_NETWORKPRINTER = 0x04;

// Limits of the print jobs: one job, all open jobs together, and how many may be open.
inline constexpr size_t MAX_JOB = 128u << 20;
inline constexpr size_t MAX_OPEN_JOBS_BYTES = 256u << 20;
inline constexpr size_t MAX_OPEN_JOBS = 256;
// The longest channel message taken whole: a write request carrying the largest write (its
// header and fixed fields are 56 bytes). Only the head of a longer one is kept.
inline constexpr size_t MAX_CHANNEL_MESSAGE = MAX_WRITE + 56;
inline constexpr size_t OVERSIZED_HEAD = 64;

// DR_PRN_DEVICE_ANNOUNCE's device data.
std::vector<uint8_t> printer_device_data(uint32_t flags, std::string_view driver,
                                         std::string_view name);

class Printer : public Device {
 public:
  DeviceAnnounce announce() const override;
  std::vector<uint8_t> capability() const override;
  std::vector<uint8_t> handle(const IoRequest& req, Output& out) override;
  size_t open_jobs() const { return jobs_.size(); }
  // Bytes of finished jobs handed on but not printed yet: they count against the open-jobs
  // limit like the jobs still being written.
  void set_queued_bytes(size_t bytes) { queued_bytes_ = bytes; }

 private:
  void drop(uint32_t file_id);
  std::map<uint32_t, std::vector<uint8_t>> jobs_;
  uint32_t next_file_id_ = 1;
  size_t open_bytes_ = 0;
  size_t queued_bytes_ = 0;
};

// The error of a held-back user-logged-on notice whose replay could not be encoded: the
// context "UserLoggedOn" over the encoding failure, as a PDU error.
Error user_logged_on_replay_error(Error cause);

// The "rdpdr" processor of the session: the client with one printer, and the order guard.
class RdpdrChannel {
 public:
  RdpdrChannel();
  Result<Output> process(std::span<const uint8_t> pdu);
  // The first bytes of a message longer than MAX_CHANNEL_MESSAGE, `length` long in all: a write
  // request over the write limit is answered without its data; anything else is an error.
  Result<Output> process_oversized(std::span<const uint8_t> head, size_t length);
  Printer& printer() { return *printer_; }

 private:
  RdpdrClient client_;
  std::shared_ptr<Printer> printer_;
  bool client_id_confirmed_ = false;
  bool logged_on_pending_ = false;
};

}  // namespace tarnhollow::rdp::rdpdr
