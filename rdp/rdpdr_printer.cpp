/*
 * Turns the server's create, write and close requests into finished print jobs, and guards the
 * order of the logon handshake around the client. `Printer` keeps each open job in `jobs_` under
 * the file id it handed out, with `open_bytes_` as the running total of their sizes; a close moves
 * the job out as a `PrintJob` event. `RdpdrChannel` sits in front of `RdpdrClient`, tracking the
 * confirmation itself so that it can hold an early logged-on notice and feed it in again later.
 */
#include "rdp/rdpdr_printer.hpp"

#include <fmt/format.h>

#include "rdp/errors.hpp"

namespace tarnhollow::rdp::rdpdr {

namespace {

constexpr uint16_t CAP_PRINTER_TYPE = 0x0002;
constexpr uint32_t PRINT_CAPABILITY_VERSION_01 = 0x00000001;

}  // namespace

std::vector<uint8_t> printer_device_data(uint32_t flags, std::string_view driver,
                                         std::string_view name) {
  auto d = wire::utf16le(driver);
  auto n = wire::utf16le(name);
  // The terminators are added before the sizes are written, so both lengths include them: the name
  // "Tarn Hollow" counts 11 * 2 + 2 = 24 bytes.
  d.insert(d.end(), {0, 0});
  n.insert(n.end(), {0, 0});
  wire::Writer w;
  w.u32(flags).u32(0).u32(0).u32(uint32_t(d.size())).u32(uint32_t(n.size())).u32(0);
  w.bytes(d).bytes(n);
  return w.take();
}

DeviceAnnounce Printer::announce() const {
  return DeviceAnnounce{RDPDR_DTYP_PRINT, PRINTER_DEVICE_ID, PRINTER_DOS_NAME,
                        printer_device_data(RDPDR_PRINTER_ANNOUNCE_FLAG_DEFAULTPRINTER |
                                                RDPDR_PRINTER_ANNOUNCE_FLAG_NETWORKPRINTER,
                                            PRINTER_DRIVER, PRINTER_NAME)};
}

std::vector<uint8_t> Printer::capability() const {
  wire::Writer w;
  w.u16(CAP_PRINTER_TYPE).u16(8).u32(PRINT_CAPABILITY_VERSION_01);
  return w.take();
}

// Forgets a job and takes its bytes off the total. An unknown id is ignored, so callers need not
// check first.
void Printer::drop(uint32_t file_id) {
  auto it = jobs_.find(file_id);
  if (it == jobs_.end()) return;
  open_bytes_ -= it->second.size();
  jobs_.erase(it);
}

std::vector<uint8_t> Printer::handle(const IoRequest& req, Output& out) {
  using Reason = JobDiscarded::Reason;
  switch (req.major) {
    case IRP_MJ_CREATE: {
      // Opening many empty jobs must not grow without bound either.
      if (jobs_.size() >= MAX_OPEN_JOBS && !jobs_.contains(next_file_id_))
        return create_response(req, STATUS_UNSUCCESSFUL, 0, 0);
      const uint32_t id = next_file_id_;
      // Ids wrap to 1, not 0, because 0 is the file id sent with a refused create.
      next_file_id_ = next_file_id_ == 0xFFFFFFFF ? 1 : next_file_id_ + 1;
      // After a wrap the id may still belong to an open job. Dropping it first keeps `open_bytes_`
      // right, which overwriting the entry alone would not.
      drop(id);
      jobs_[id] = {};
      return create_response(req, STATUS_SUCCESS, id, FILE_OPENED);
    }
    case IRP_MJ_WRITE: {
      if (req.oversized) {
        drop(req.file_id);
        out.events.push_back(JobDiscarded{req.file_id, Reason::WriteTooLarge});
        return write_response(req, STATUS_INVALID_PARAMETER, 0);
      }
      auto it = jobs_.find(req.file_id);
      // This also catches writes that follow a dropped job, so its remaining data cannot start a
      // partial document.
      if (it == jobs_.end()) return write_response(req, STATUS_UNSUCCESSFUL, 0);
      const size_t n = req.data.size();
      // Both limits are checked before anything is appended. With 200 MiB open, 50 MiB queued and
      // a 10 MiB write, the total of 260 MiB exceeds 256 MiB and the job is lost even if it is
      // itself below 128 MiB.
      if (it->second.size() + n > MAX_JOB ||
          open_bytes_ + queued_bytes_ + n > MAX_OPEN_JOBS_BYTES) {
        // The reason must be worked out before `drop`, which erases the entry that `it` points to.
        const bool job = it->second.size() + n > MAX_JOB;
        drop(req.file_id);
        out.events.push_back(
            JobDiscarded{req.file_id, job ? Reason::JobTooLarge : Reason::OpenJobsTooLarge});
        return write_response(req, STATUS_UNSUCCESSFUL, 0);
      }
      // Kept in arrival order; the request's offset is not used.
      it->second.insert(it->second.end(), req.data.begin(), req.data.end());
      open_bytes_ += n;
      return write_response(req, STATUS_SUCCESS, uint32_t(n));
    }
    case IRP_MJ_CLOSE: {
      auto it = jobs_.find(req.file_id);
      if (it == jobs_.end()) return close_response(req, STATUS_UNSUCCESSFUL);
      // Once the bytes are moved out, their size has to be taken from `data`, not from the map
      // entry. A job closed without any write still yields an empty `PrintJob`.
      std::vector<uint8_t> data = std::move(it->second);
      open_bytes_ -= data.size();
      jobs_.erase(it);
      out.events.push_back(PrintJob{std::move(data)});
      return close_response(req, STATUS_SUCCESS);
    }
    case IRP_MJ_DEVICE_CONTROL:
      return device_control_response(req, STATUS_NOT_SUPPORTED, {});
    default:
      return status_response(req, STATUS_NOT_SUPPORTED);
  }
}

Error user_logged_on_replay_error(Error cause) {
  // The cause's texts stay below "UserLoggedOn", under the PDU error kind.
  const auto& texts = cause.texts();
  if (texts.empty()) return pdu_error("UserLoggedOn");
  // Rebuilds the chain from its last text outwards. For texts a, b, c the error starts as c, the
  // loop adds b and then a, and "UserLoggedOn" goes on top.
  Error e = pdu_error(texts.back());
  for (size_t i = texts.size(); i-- > 1;) e = std::move(e).context(texts[i - 1]);
  return std::move(e).context("UserLoggedOn");
}

RdpdrChannel::RdpdrChannel() : client_(COMPUTER_NAME), printer_(std::make_shared<Printer>()) {
  // The client and the channel share ownership of the one printer, so `printer()` reaches the same
  // object that answers the requests.
  client_.add_device(printer_);
}

Result<Output> RdpdrChannel::process(std::span<const uint8_t> pdu) {
  if (pdu.size() < 4) return client_.process(pdu);  // the client reports the error
  const uint16_t component = uint16_t(pdu[0] | pdu[1] << 8);
  const uint16_t packet = uint16_t(pdu[2] | pdu[3] << 8);
  const bool core = component == RDPDR_CTYP_CORE;
  // Cleared in step with the client's own flag, so a notice after a new announce is held back
  // instead of failing there.
  if (core && packet == PAKID_CORE_SERVER_ANNOUNCE) client_id_confirmed_ = false;
  if (core && packet == PAKID_CORE_USER_LOGGEDON && !client_id_confirmed_) {
    // Some servers send it before confirming the client id; answer it once they have.
    logged_on_pending_ = true;
    Output out;
    out.events.push_back(LoggedOnDeferred{});
    return out;
  }
  // The confirmation goes through the client first: the replay below would be rejected if the
  // client had not yet recorded it.
  TH_TRY(auto out, client_.process(pdu));
  if (core && packet == PAKID_CORE_CLIENTID_CONFIRM) {
    const bool replay = logged_on_pending_;
    client_id_confirmed_ = true;
    // Cleared before the replay, so one held notice is replayed once, even if the replay fails.
    logged_on_pending_ = false;
    if (replay) {
      // A fixed four-byte notice: its encoding cannot fail.
      auto notice = encode_user_logged_on();
      TH_TRY(auto more, client_.process(notice));
      for (auto& m : more.messages) out.messages.push_back(std::move(m));
      for (auto& e : more.events) out.events.push_back(std::move(e));
    }
  }
  return out;
}

Result<Output> RdpdrChannel::process_oversized(std::span<const uint8_t> head, size_t length) {
  if (head.size() >= 4 && head[0] == (RDPDR_CTYP_CORE & 0xFF) && head[1] == RDPDR_CTYP_CORE >> 8 &&
      head[2] == (PAKID_CORE_DEVICE_IOREQUEST & 0xFF) &&
      head[3] == PAKID_CORE_DEVICE_IOREQUEST >> 8) {
    // Decoding an oversized write needs 52 bytes after the header, which a head of OVERSIZED_HEAD
    // bytes holds. A write within the limit fails here for lack of its data and ends in the error
    // below.
    auto req = decode_io_request(head.subspan(4));
    // The request's own length must say it is too long, so the answer is the device's refusal.
    if (req && req->major == IRP_MJ_WRITE && req->oversized) return client_.process(head);
  }
  return fail(
      pdu_error(fmt::format("device redirection message of {} bytes is too large", length)));
}

}  // namespace tarnhollow::rdp::rdpdr
