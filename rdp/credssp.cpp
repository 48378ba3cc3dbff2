/*
 * Authenticates the client to an RDP server with CredSSP, carrying NTLM messages inside
 * DER-encoded TSRequests. `Client::step` is called in turn with the transport: the first call
 * emits the NTLM negotiate, the second answers the challenge and sends a sealed hash of the
 * server's public key, and the third checks the server's matching hash before releasing the sealed
 * password. The nonce and public key stored in the client tie the last two calls together, and the
 * NTLM context seals and unseals for both. The codecs above the class are strict about field order
 * and leftover bytes.
 */
#include "rdp/credssp.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/crypto.hpp"
#include "rdp/crypto.hpp"
#include "rdp/der.hpp"
#include "rdp/errors.hpp"

namespace tarnhollow::rdp::credssp {

namespace {

void put(der::Bytes& out, uint32_t n, const der::Bytes& inner) {
  der::append_tlv(out, der::context(n), inner);
}

// Reads optional field `n` and copies its content out of the input. A missing field gives an empty
// optional, whereas a field that is present with no bytes gives an empty vector.
Result<std::optional<std::vector<uint8_t>>> octets(der::Reader& r, uint32_t n) {
  TH_TRY(auto c, r.read_explicit_optional(n, der::OCTET_STRING));
  if (!c) return std::optional<std::vector<uint8_t>>{};
  return std::optional<std::vector<uint8_t>>{std::vector<uint8_t>(c->begin(), c->end())};
}

Result<uint32_t> u32(std::span<const uint8_t> content, const char* what) {
  TH_TRY(int64_t v, der::decode_integer(content));
  // NTSTATUS values arrive both as positive and as negative 32-bit integers.
  if (v < INT32_MIN || v > int64_t(UINT32_MAX))
    return fail(pdu_error(fmt::format("TSRequest {} out of range", what)));
  // Both forms of a status end up the same: -1073741715 and 3221225581 each become 0xC000006D.
  return uint32_t(v);
}

// Converts UTF-16LE credential texts; an odd last byte is ignored.
std::string utf8_of_utf16(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    uint32_t cp = b[i] | (b[i + 1] << 8);
    // A high surrogate is joined with the low one after it, if four bytes are left. The bytes 3D
    // D8 00 DE give 0xD83D and 0xDE00, so 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0
    // 9F 98 80. The extra `i += 2` steps over the low half.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < b.size()) {
      uint32_t lo = b[i + 2] | (b[i + 3] << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The two directions use different labels, so their hashes differ for the same nonce and key, and
// the client's own value sent back would not match what it expects. The terminating NUL is part of
// the hashed text; both peers must include it to agree.
constexpr char CLIENT_SERVER_MAGIC[] = "CredSSP Client-To-Server Binding Hash";
constexpr char SERVER_CLIENT_MAGIC[] = "CredSSP Server-To-Client Binding Hash";

tarnhollow::crypto::Sha256Digest binding_hash(const char* magic, std::span<const uint8_t> nonce,
                                              std::span<const uint8_t> key) {
  std::vector<uint8_t> in(magic, magic + std::strlen(magic) + 1);  // with its NUL
  in.insert(in.end(), nonce.begin(), nonce.end());
  in.insert(in.end(), key.begin(), key.end());
  return tarnhollow::crypto::sha256(in);
}

Error credssp_error(uint32_t status, std::string text) {
  return connection_error(ConnectionError{ConnectionErrorKind::Credssp, status}, "CredSSP",
                          Error(std::move(text)));
}
// Status 0 marks a failure found on this side or in decoding, as opposed to one the server
// reported.
Error credssp_error(const Error& cause) {
  return connection_error(ConnectionError{ConnectionErrorKind::Credssp, 0}, "CredSSP", cause);
}

}  // namespace

// Fields go out in ascending tag order, which the decoder relies on, and absent ones are left out
// altogether.
std::vector<uint8_t> encode(const TsRequest& r) {
  der::Bytes body;
  put(body, 0, der::integer(r.version));
  if (!r.nego_tokens.empty()) {
    der::Bytes list;
    for (const auto& t : r.nego_tokens) {
      der::Bytes item;
      put(item, 0, der::octet_string(t));
      der::append_tlv(list, der::SEQUENCE, item);
    }
    put(body, 1, der::tlv(der::SEQUENCE, list));
  }
  if (r.auth_info) put(body, 2, der::octet_string(*r.auth_info));
  if (r.pub_key_auth) put(body, 3, der::octet_string(*r.pub_key_auth));
  // Widening to 64 bits keeps a status such as 0xC000006D positive, as 3221225581.
  if (r.error_code) put(body, 4, der::integer(int64_t(*r.error_code)));
  if (r.client_nonce) put(body, 5, der::octet_string(*r.client_nonce));
  return der::tlv(der::SEQUENCE, body);
}

// Reads the fields in fixed tag order. A field that is unknown or out of place is not consumed by
// these reads, so the check for leftovers at the end rejects it, just as the size check on the
// outer sequence rejects trailing bytes.
Result<TsRequest> decode_ts_request(std::span<const uint8_t> bytes) {
  TH_TRY(auto outer, der::read_tlv(bytes));
  if (outer.tag != der::SEQUENCE || outer.size != bytes.size())
    return fail(pdu_error("TSRequest is not one DER sequence"));
  der::Reader r(outer.content);
  TsRequest t;
  TH_TRY(auto version, r.read_explicit(0, der::INTEGER));
  TH_TRY(t.version, u32(version, "version"));
  TH_TRY(auto nego, r.read_explicit_optional(1, der::SEQUENCE));
  if (nego) {
    der::Reader list(*nego);
    // An empty list gives no tokens, the same as a missing field; `on_challenge` turns down both
    // through its count.
    while (!list.empty()) {
      TH_TRY(auto item, list.read(der::SEQUENCE));
      der::Reader ir(item);
      TH_TRY(auto token, ir.read_explicit(0, der::OCTET_STRING));
      if (!ir.empty()) return fail(pdu_error("TSRequest negoToken has extra fields"));
      t.nego_tokens.emplace_back(token.begin(), token.end());
    }
  }
  TH_TRY(t.auth_info, octets(r, 2));
  TH_TRY(t.pub_key_auth, octets(r, 3));
  TH_TRY(auto code, r.read_explicit_optional(4, der::INTEGER));
  if (code) {
    TH_TRY(uint32_t c, u32(*code, "errorCode"));
    t.error_code = c;
  }
  TH_TRY(t.client_nonce, octets(r, 5));
  if (!r.empty()) return fail(pdu_error("TSRequest has unknown or misordered fields"));
  return t;
}

// The password credentials form a DER sequence of their own, which is then wrapped as an octet
// string inside the outer sequence next to the type number 1. `decode_ts_credentials` undoes the
// two layers in reverse.
SecretBytes encode_ts_credentials(const PasswordCredentials& c) {
  auto d = ntlm::utf16le(c.domain), u = ntlm::utf16le(c.user), p = ntlm::utf16le(c.password.view());
  der::Bytes creds;
  put(creds, 0, der::octet_string(d));
  put(creds, 1, der::octet_string(u));
  der::Bytes pw = der::octet_string(p);
  put(creds, 2, pw);
  der::Bytes seq = der::tlv(der::SEQUENCE, creds);
  der::Bytes outer;
  put(outer, 0, der::integer(1));
  der::Bytes wrapped = der::octet_string(seq);
  put(outer, 1, wrapped);
  auto all = der::tlv(der::SEQUENCE, outer);
  // Each of these buffers held the password, directly or nested in a larger encoding, and is
  // overwritten once the final encoding exists. That last buffer passes to the returned
  // SecretBytes.
  for (auto* v : {&p, &pw, &creds, &seq, &outer, &wrapped}) wipe(*v);
  return SecretBytes::adopt(std::move(all));
}

Result<PasswordCredentials> decode_ts_credentials(std::span<const uint8_t> bytes) {
  TH_TRY(auto outer, der::read_tlv(bytes));
  if (outer.tag != der::SEQUENCE || outer.size != bytes.size())
    return fail(pdu_error("TSCredentials is not one DER sequence"));
  der::Reader r(outer.content);
  TH_TRY(auto type, r.read_explicit(0, der::INTEGER));
  TH_TRY(int64_t cred_type, der::decode_integer(type));
  if (cred_type != 1) return fail(pdu_error("TSCredentials of a type other than password"));
  TH_TRY(auto inner, r.read_explicit(1, der::OCTET_STRING));
  if (!r.empty()) return fail(pdu_error("TSCredentials has extra fields"));
  // The octet string holds a complete DER value, so it is parsed afresh and must be filled exactly
  // by one sequence.
  TH_TRY(auto seq, der::read_tlv(inner));
  if (seq.tag != der::SEQUENCE || seq.size != inner.size())
    return fail(pdu_error("TSPasswordCreds is not one DER sequence"));
  der::Reader pr(seq.content);
  TH_TRY(auto d, pr.read_explicit(0, der::OCTET_STRING));
  TH_TRY(auto u, pr.read_explicit(1, der::OCTET_STRING));
  TH_TRY(auto p, pr.read_explicit(2, der::OCTET_STRING));
  if (!pr.empty()) return fail(pdu_error("TSPasswordCreds has extra fields"));
  PasswordCredentials c;
  c.domain = utf8_of_utf16(d);
  c.user = utf8_of_utf16(u);
  c.password = SecretString::adopt(utf8_of_utf16(p));
  return c;
}

std::string ntstatus_text(uint32_t status) {
  const char* name = nullptr;
  switch (status) {
    case 0xC000006D:
      name = "STATUS_LOGON_FAILURE";
      break;
    case 0xC000006A:
      name = "STATUS_WRONG_PASSWORD";
      break;
    case 0xC0000064:
      name = "STATUS_NO_SUCH_USER";
      break;
    case 0xC000006E:
      name = "STATUS_ACCOUNT_RESTRICTION";
      break;
    case 0xC0000071:
      name = "STATUS_PASSWORD_EXPIRED";
      break;
    case 0xC0000072:
      name = "STATUS_ACCOUNT_DISABLED";
      break;
    case 0xC0000224:
      name = "STATUS_PASSWORD_MUST_CHANGE";
      break;
    case 0xC0000234:
      name = "STATUS_ACCOUNT_LOCKED_OUT";
      break;
    case 0xC0000022:
      name = "STATUS_ACCESS_DENIED";
      break;
    default:
      break;
  }
  // 0xC000006D becomes "0xC000006D (STATUS_LOGON_FAILURE)"; a status outside the table is shown as
  // its hex number alone.
  return name ? fmt::format("0x{:08X} ({})", status, name) : fmt::format("0x{:08X}", status);
}

// Members are initialized in declaration order, and this depends on it: `identity_` copies the
// argument before `ntlm_` takes it by move, and `options_` is filled before the lambda reads it.
// Reordering the members in the class would break both.
Client::Client(ntlm::Identity identity, std::string server_name,
               std::vector<uint8_t> server_public_key, ClientOptions options)
    : identity_(identity),
      public_key_(std::move(server_public_key)),
      options_(std::move(options)),
      ntlm_(std::move(identity), [&] {
        auto o = options_.ntlm;
        // Without an explicit target, the service name is built from the host: "server1" gives
        // "TERMSRV/server1".
        if (o.target_name.empty()) o.target_name = "TERMSRV/" + server_name;
        return o;
      }()) {}

Client::~Client() {
  wipe(public_key_);
  wipe(nonce_);
}

// `state_` moves on just before a reply is returned, so a failed call does not advance the
// exchange.
Result<Client::Output> Client::step(std::optional<std::span<const uint8_t>> server_message) {
  if (state_ == State::Initial) {
    if (server_message) return fail(credssp_error(0, "server spoke before the client"));
    TsRequest r;
    r.nego_tokens.push_back(ntlm_.negotiate());
    state_ = State::Challenge;
    return Output{encode(r), true};
  }
  if (state_ == State::Done) return fail(credssp_error(0, "exchange already finished"));
  if (!server_message) return fail(credssp_error(0, "server message missing"));
  auto r = decode_ts_request(*server_message);
  if (!r) return fail(credssp_error(r.error()));
  // Checked before the state is looked at, so a refusal at either stage is reported with the
  // server's own status instead of as a missing token or binding. An error code of 0 counts as no
  // error.
  if (r->error_code && *r->error_code != 0)
    return fail(credssp_error(
        *r->error_code,
        fmt::format("the server ended the authentication with {}", ntstatus_text(*r->error_code))));
  if (state_ == State::Challenge) return on_challenge(*r);
  return on_pub_key_auth(*r);
}

Result<Client::Output> Client::on_challenge(const TsRequest& r) {
  if (r.nego_tokens.size() != 1) return fail(credssp_error(0, "server sent no NTLM challenge"));
  // Versions before 5 bind the public key without the client's nonce, which patched servers
  // refuse by default; a server that answers with one is refused here as well.
  if (r.version < MIN_SERVER_VERSION)
    return fail(credssp_error(0, fmt::format("server version {} not supported", r.version)));
  server_version_ = r.version;
  // Has to precede `seal`: NTLM's session keys come out of answering the challenge.
  auto auth = ntlm_.authenticate(r.nego_tokens[0]);
  if (!auth) return fail(credssp_error(auth.error()));
  TsRequest out;
  out.nego_tokens.push_back(std::move(*auth));
  if (options_.client_nonce)
    nonce_ = *options_.client_nonce;
  else {
    // Kept in `nonce_` because `on_pub_key_auth` needs the same bytes to recompute the server's
    // hash.
    nonce_.resize(32);
    auto random = tarnhollow::crypto::random_bytes(nonce_);
    if (!random) return fail(credssp_error(random.error()));
  }
  auto hash = binding_hash(CLIENT_SERVER_MAGIC, nonce_, public_key_);
  // The hash travels sealed and the nonce beside it in the clear, so the server can compute the
  // same hash over its own key and compare.
  out.pub_key_auth = ntlm_.seal(hash);
  out.client_nonce = nonce_;
  state_ = State::PubKeyAuth;
  return Output{encode(out), true};
}

// The server proves here that it holds the NTLM session keys and sees the same public key. The
// password is encoded after that proof, so a mismatch ends the exchange before any credential is
// sent.
Result<Client::Output> Client::on_pub_key_auth(const TsRequest& r) {
  if (!r.pub_key_auth) return fail(credssp_error(0, "server sent no public key binding"));
  auto clear = ntlm_.unseal(*r.pub_key_auth);
  if (!clear) return fail(credssp_error(clear.error()));
  auto expected = binding_hash(SERVER_CLIENT_MAGIC, nonce_, public_key_);
  // The length is compared first so that `memcmp` does not read past a short reply.
  const bool match = clear->size() == expected.size() &&
                     std::memcmp(clear->data(), expected.data(), expected.size()) == 0;
  if (!match) return fail(credssp_error(0, "the server's public key binding does not match"));
  PasswordCredentials creds{identity_.domain, identity_.user, identity_.password};
  SecretBytes ts = encode_ts_credentials(creds);
  TsRequest out;
  out.auth_info = ntlm_.seal(ts.span());
  state_ = State::Done;
  // The sealed credentials are ready, so this copy of the password has no further use. The server
  // sends no answer to this message, hence the false in the output.
  identity_.password.clear();
  return Output{encode(out), false};
}

}  // namespace tarnhollow::rdp::credssp
