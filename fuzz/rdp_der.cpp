// DER/BER reading must never crash; what reads as one value re-encodes to the same bytes when
// its length was written in minimal form.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp/der.hpp"
#include "rdp/per.hpp"
#include "rdp/x224.hpp"
#include "rdp/x509.hpp"

namespace der = tarnhollow::rdp::der;

namespace {
void walk(std::span<const uint8_t> in, int depth) {
  der::Reader r(in);
  while (!r.empty()) {
    auto t = r.next();
    if (!t) return;
    // Each content goes to the decoder its tag names, as the readers of real structures do;
    // trying all three on every value tripled the failed decodes of a run.
    switch (t->tag) {
      case 0x02:
        (void)der::decode_integer(t->content);
        break;
      case 0x03:
        (void)der::decode_bit_string(t->content);
        break;
      case 0x0C:
        (void)der::decode_utf8(t->content);
        break;
      default:
        if (depth < 8 && (t->tag & 0x20)) walk(t->content, depth + 1);
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto len = der::detect_length(in);
  auto t = der::read_tlv(in);
  if (t && (!len || !*len || **len != t->size)) std::abort();
  if (t && t->tag <= 0xFF && t->size == size) {
    auto again = der::tlv(t->tag, t->content);
    if (again.size() <= size && again != std::vector<uint8_t>(in.begin(), in.end()) &&
        again.size() == size)
      std::abort();
  }
  walk(in, 0);
  (void)tarnhollow::rdp::x509::subject_public_key(in);
  (void)tarnhollow::rdp::x224::detect_pdu(in);
  (void)tarnhollow::rdp::x224::decode_connection_confirm(in);
  (void)tarnhollow::rdp::x224::decode_connection_request(in);
  tarnhollow::rdp::per::Reader p(in);
  (void)p.length();
  (void)p.object_identifier();
  (void)p.numeric_string(1);
  (void)p.octet_string(4);
  (void)p.integer();
  return 0;
}
