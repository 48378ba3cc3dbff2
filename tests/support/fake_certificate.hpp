// A minimal X.509 certificate that carries `key` as its subject public key, for tests of the
// code that reads the server's certificate chain. Only the layout matters: the names, dates
// and signature are empty.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rdp/der.hpp"

namespace tarnhollow::testing {

// `with_version` adds the explicit version field ([0] v3) that a version 1 certificate leaves
// out.
inline rdp::der::Bytes fake_certificate(std::span<const uint8_t> key, uint8_t unused_bits,
                                        bool with_version) {
  namespace der = rdp::der;
  der::Bytes spki;
  der::append_tlv(spki, der::SEQUENCE,
                  der::tlv(der::OBJECT_IDENTIFIER, std::vector<uint8_t>{0x2A}));
  auto bits = der::bit_string(key, unused_bits);
  spki.insert(spki.end(), bits.begin(), bits.end());
  der::Bytes tbs;
  if (with_version) der::append_tlv(tbs, der::context(0), der::integer(2));
  auto serial = der::integer(1);
  tbs.insert(tbs.end(), serial.begin(), serial.end());
  for (int i = 0; i < 4; ++i) der::append_tlv(tbs, der::SEQUENCE, {});
  der::append_tlv(tbs, der::SEQUENCE, spki);
  der::Bytes cert;
  der::append_tlv(cert, der::SEQUENCE, tbs);
  der::append_tlv(cert, der::SEQUENCE, {});
  auto sig = der::bit_string(std::vector<uint8_t>{0});
  cert.insert(cert.end(), sig.begin(), sig.end());
  return der::tlv(der::SEQUENCE, cert);
}

}  // namespace tarnhollow::testing
