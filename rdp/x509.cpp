/*
 * Pulls the public key bits out of a DER certificate by stepping through its fields in their fixed
 * order, checking tags but not signature, dates or names. One reader is opened for each nesting
 * level, and the first field that does not fit ends the walk with an error given a common context.
 */
#include "rdp/x509.hpp"

#include "rdp/der.hpp"
#include "rdp/errors.hpp"

namespace tarnhollow::rdp::x509 {

Result<PublicKey> subject_public_key(std::span<const uint8_t> certificate) {
  auto bad = [](const Error& e) {
    return fail(Error(e).context("certificate is not valid DER X.509"));
  };
  auto cert = der::read_tlv(certificate);
  if (!cert) return bad(cert.error());
  // The outer sequence must fill the input, so bytes after the certificate are refused.
  if (cert->tag != der::SEQUENCE || cert->size != certificate.size())
    return bad(pdu_error("not a single DER sequence"));
  der::Reader c(cert->content);
  auto tbs = c.read(der::SEQUENCE);
  if (!tbs) return bad(tbs.error());
  if (auto alg = c.read(der::SEQUENCE); !alg) return bad(alg.error());
  if (auto sig = c.read(der::BIT_STRING); !sig) return bad(sig.error());
  if (!c.empty()) return bad(pdu_error("trailing fields"));

  der::Reader t(*tbs);
  if (auto v = t.read_optional(der::context(0)); !v) return bad(v.error());
  // serialNumber, signature, issuer, validity, subject
  static constexpr uint32_t fields[] = {der::INTEGER, der::SEQUENCE, der::SEQUENCE, der::SEQUENCE,
                                        der::SEQUENCE};
  for (uint32_t tag : fields)
    if (auto f = t.read(tag); !f) return bad(f.error());
  // Fields after the key info, such as extensions, are left unread.
  auto spki = t.read(der::SEQUENCE);
  if (!spki) return bad(spki.error());
  der::Reader s(*spki);
  if (auto alg = s.read(der::SEQUENCE); !alg) return bad(alg.error());
  auto key = s.read(der::BIT_STRING);
  if (!key) return bad(key.error());
  if (!s.empty()) return bad(pdu_error("trailing fields in the public key info"));
  auto bits = der::decode_bit_string(*key);
  if (!bits) return bad(bits.error());
  // Copied out, so the result does not depend on the certificate's buffer.
  return PublicKey{bits->unused_bits, std::vector<uint8_t>(bits->bytes.begin(), bits->bytes.end())};
}

}  // namespace tarnhollow::rdp::x509
