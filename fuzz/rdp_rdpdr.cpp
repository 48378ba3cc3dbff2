// Device redirection PDUs from a hostile server, fed as a sequence (a two-byte length before
// each; its top bit hands the PDU over as the head of an oversized message) to the printer
// channel: never a crash, every I/O request answered once, and the open jobs never above their
// limit.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/rdpdr_printer.hpp"

namespace dr = tarnhollow::rdp::rdpdr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dr::RdpdrChannel ch;
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t word = data[at] | data[at + 1] << 8;
    size_t n = std::min<size_t>(word & 0x7FFF, size - at - 2);
    std::span<const uint8_t> pdu(data + at + 2, n);
    auto out =
        (word & 0x8000) ? ch.process_oversized(pdu, dr::MAX_CHANNEL_MESSAGE + 1) : ch.process(pdu);
    const bool io = n >= 4 && pdu[0] == 0x72 && pdu[1] == 0x44 && pdu[2] == 0x52 && pdu[3] == 0x49;
    if (out && io && out->messages.size() != 1) std::abort();
    if (ch.printer().open_jobs() > dr::MAX_OPEN_JOBS) std::abort();
    (void)dr::decode_io_request(pdu);
    at += 2 + n;
  }
  return 0;
}
