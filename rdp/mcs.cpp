/*
 * Builds and parses the MCS messages that open an RDP connection and then carry its channel data.
 * The connect request nests the client's data blocks in a PER-encoded GCC request inside a BER
 * envelope; the response is unwrapped layer by layer down to the server's blocks. The later domain
 * PDUs keep their type in the upper six bits of the first byte, which domain_pdu_type reads so
 * that a caller can choose the decoder. The user id from the attach confirm is then needed by the
 * join and send requests.
 */
#include "rdp/mcs.hpp"

#include <fmt/format.h>

#include <array>

#include "rdp/errors.hpp"
#include "rdp/per.hpp"
#include "rdp/wire.hpp"

namespace tarnhollow::rdp::mcs {

namespace {

// The high byte tells the sender: 0xC0 for client blocks, 0x0C for server blocks.
constexpr uint16_t CS_CORE = 0xC001;
constexpr uint16_t CS_SECURITY = 0xC002;
constexpr uint16_t CS_NET = 0xC003;
constexpr uint16_t CS_CLUSTER = 0xC004;
constexpr uint16_t SC_CORE = 0x0C01;
constexpr uint16_t SC_SECURITY = 0x0C02;
constexpr uint16_t SC_NET = 0x0C03;
constexpr uint16_t SC_MCS_MSGCHANNEL = 0x0C04;

// Identifies T.124, the conference control standard; the request carries it and the response must
// repeat it.
constexpr per::Oid T124_OID{0, 0, 20, 124, 0, 1};

// The domain parameters the client proposes (target, minimum, maximum), as clients commonly
// send them.
constexpr uint8_t DOMAIN_PARAMETERS[] = {
    0x30, 0x19, 0x02, 0x01, 0x22, 0x02, 0x01, 0x02, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x02,
    0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x02, 0xff, 0xff, 0x02, 0x01, 0x02,  //
    0x30, 0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02,
    0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x02, 0x04, 0x20, 0x02, 0x01, 0x02,  //
    0x30, 0x1c, 0x02, 0x02, 0xff, 0xff, 0x02, 0x02, 0xfc, 0x17, 0x02, 0x02, 0xff, 0xff, 0x02,
    0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x02, 0xff, 0xff, 0x02, 0x01, 0x02,
};

// Short lengths are one byte; longer ones are led by 0x81 or 0x82, which gives the number of bytes
// that follow. 200 becomes 81 C8 and 500 becomes 82 01 F4. n must fit in 16 bits.
void ber_length(std::vector<uint8_t>& out, size_t n) {
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else if (n <= 0xFF) {
    out.push_back(0x81);
    out.push_back(uint8_t(n));
  } else {
    out.push_back(0x82);
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
  }
}

Error malformed(const char* what) {
  return pdu_error(fmt::format("MCS: {}", what));
}

// BER tag (one or two bytes) and length; returns the value's span.
Result<std::span<const uint8_t>> ber_value(std::span<const uint8_t>& in,
                                           std::span<const uint8_t> tag) {
  // Success moves `in` past the whole element, so repeated calls walk through siblings, while a
  // call on the returned value goes one level down. A failure after this test leaves `in` just
  // behind the tag.
  if (in.size() < tag.size() || !std::equal(tag.begin(), tag.end(), in.begin()))
    return fail(malformed("unexpected BER tag"));
  in = in.subspan(tag.size());
  if (in.empty()) return fail(malformed("BER length truncated"));
  size_t len = in[0];
  size_t head = 1;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    // 0x80 alone would be the indefinite form; it is refused, as are lengths of more than two
    // bytes. For 82 01 F4, n is 2, len becomes 500 and head 3.
    if (n == 0 || n > 2 || in.size() < 1 + n) return fail(malformed("BER length not supported"));
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | in[1 + i];
    head = 1 + n;
  }
  // head is at most in.size() here, so the subtraction cannot wrap.
  if (in.size() - head < len) return fail(malformed("BER value truncated"));
  auto value = in.subspan(head, len);
  in = in.subspan(head + len);
  return value;
}

// length includes these four header bytes, so a block of two u32 fields states 12.
void block_header(wire::Writer& w, uint16_t type, size_t length) {
  w.u16(type);
  w.u16(uint16_t(length));
}

}  // namespace

std::vector<uint8_t> encode_client_data(const ClientData& d) {
  wire::Writer w;
  const auto& c = d.core;
  // 234 is the sum of the header and every field down to the scale factors, with the fixed strings
  // taking 32, 64 and 64 bytes. Adding, dropping or resizing a field must change it too.
  block_header(w, CS_CORE, 234);
  w.u32(c.version);
  w.u16(c.desktop_width);
  w.u16(c.desktop_height);
  w.u16(0xCA01);  // colorDepth: superseded by highColorDepth
  w.u16(0xAA03);  // SASSequence
  w.u32(c.keyboard_layout);
  w.u32(c.client_build);
  w.utf16_fixed(c.client_name, 32);
  w.u32(c.keyboard_type);
  w.u32(c.keyboard_subtype);
  w.u32(c.keyboard_function_keys);
  w.utf16_fixed(c.ime_file_name, 64);
  w.u16(0xCA01);  // postBeta2ColorDepth
  w.u16(1);       // clientProductId
  w.u32(0);       // serialNumber
  w.u16(c.high_color_depth);
  w.u16(c.supported_color_depths);
  w.u16(c.early_capability_flags);
  w.utf16_fixed(c.dig_product_id, 64);
  w.u8(c.connection_type);
  w.u8(0);
  w.u32(c.server_selected_protocol);
  w.u32(0);  // physical width: none given
  w.u32(0);  // physical height
  w.u16(0);  // orientation: landscape
  w.u32(c.desktop_scale_factor);
  w.u32(c.device_scale_factor);

  block_header(w, CS_SECURITY, 12);
  w.u32(0);  // no standard RDP security: the leg to the server is TLS
  w.u32(0);

  // Four bytes of header, four of count, then eight of name and four of options per channel: three
  // channels give 44.
  block_header(w, CS_NET, 8 + 12 * d.channels.size());
  w.u32(uint32_t(d.channels.size()));
  for (const auto& ch : d.channels) {
    std::array<uint8_t, 8> name{};
    // Stopping at seven characters keeps the eighth byte zero as the terminator; a longer name is
    // cut.
    for (size_t i = 0; i < ch.name.size() && i < 7; ++i) name[i] = uint8_t(ch.name[i]);
    w.bytes(name);
    w.u32(ch.options);
  }

  block_header(w, CS_CLUSTER, 12);
  w.u32(d.cluster_flags);
  w.u32(0);
  return w.take();
}

std::vector<uint8_t> encode_connect_initial(const ClientData& data) {
  // Each layer states the length of its content ahead of it, so the message is built from the
  // inside out: data blocks, GCC request, its wrapper, BER body, outer tag.
  auto blocks = encode_client_data(data);
  per::Writer request;
  request.choice(0);        // conferenceCreateRequest
  request.selection(0x08);  // userData present
  request.numeric_string("1", 1);
  request.padding(1);
  request.number_of_sets(1);
  request.choice(0xC0);  // h221NonStandard with a value
  // The H.221 key for data from client to server; the response has its own key, which
  // decode_connect_response checks.
  static constexpr uint8_t key[] = {'D', 'u', 'c', 'a'};
  request.octet_string(key, 4);
  request.octet_string(blocks, 0);

  per::Writer gcc;
  gcc.choice(0);
  gcc.object_identifier(T124_OID);
  gcc.length(uint16_t(request.bytes().size()));
  gcc.raw(request.bytes());
  auto user_data = gcc.take();

  std::vector<uint8_t> body = {0x04, 0x01, 0x01, 0x04, 0x01, 0x01, 0x01, 0x01, 0xFF};
  body.insert(body.end(), std::begin(DOMAIN_PARAMETERS), std::end(DOMAIN_PARAMETERS));
  body.push_back(0x04);
  ber_length(body, user_data.size());
  body.insert(body.end(), user_data.begin(), user_data.end());

  // The two-byte tag of application type 101; the response is type 102.
  std::vector<uint8_t> out = {0x7F, 0x65};
  ber_length(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<ServerData> decode_server_data(std::span<const uint8_t> blocks) {
  ServerData d;
  bool have_core = false, have_net = false;
  wire::Reader r(blocks, "server data block");
  // Fewer than four bytes cannot hold a block header, so such a remainder is ignored.
  while (r.remaining() >= 4) {
    TH_TRY(uint16_t type, r.u16());
    TH_TRY(uint16_t length, r.u16());
    // The stated length includes the header, so anything below 4 would make the body length
    // negative.
    if (length < 4) return fail(malformed("server data block length"));
    TH_TRY(auto body, r.bytes(length - 4));
    // A reader per block keeps a short block from taking fields out of the next one, and lets
    // unread fields at a block's end be skipped.
    wire::Reader b(body, "server data block");
    switch (type) {
      case SC_CORE: {
        TH_TRY(d.version, b.u32());
        // The block may end after the version or after the first of these fields; what is absent
        // keeps its default.
        if (b.remaining() >= 4) {
          TH_TRY(uint32_t v, b.u32());
          d.client_requested_protocols = v;
        }
        if (b.remaining() >= 4) {
          TH_TRY(uint32_t v, b.u32());
          d.early_capability_flags = v;
        }
        have_core = true;
        break;
      }
      case SC_SECURITY: {
        TH_TRY(d.encryption_method, b.u32());
        TH_TRY(d.encryption_level, b.u32());
        break;
      }
      case SC_NET: {
        TH_TRY(d.io_channel, b.u16());
        TH_TRY(uint16_t count, b.u16());
        for (uint16_t i = 0; i < count; ++i) {
          TH_TRY(uint16_t id, b.u16());
          // The server lists the ids in the order in which the client listed its channels, so the
          // position pairs an id with its name.
          d.channel_ids.push_back(id);
        }
        have_net = true;
        break;
      }
      case SC_MCS_MSGCHANNEL: {
        TH_TRY(uint16_t id, b.u16());
        d.message_channel = id;
        break;
      }
      default:  // multitransport and later blocks: nothing the client uses
        break;
    }
  }
  // Blocks may come in any order, so presence is tested only after the loop. The security and
  // message channel blocks may be missing.
  if (!have_core) return fail(malformed("server core data missing"));
  if (!have_net) return fail(malformed("server network data missing"));
  return d;
}

Result<ConnectResponse> decode_connect_response(std::span<const uint8_t> pdu) {
  static constexpr uint8_t app102[] = {0x7F, 0x66};
  static constexpr uint8_t enumerated[] = {0x0A};
  static constexpr uint8_t integer[] = {0x02};
  static constexpr uint8_t sequence[] = {0x30};
  static constexpr uint8_t octets[] = {0x04};
  std::span<const uint8_t> in = pdu;
  // Each later call advances body, so the calls must follow the order of the fields, including
  // those whose values are not used.
  TH_TRY(auto body, ber_value(in, app102));
  TH_TRY(auto result, ber_value(body, enumerated));
  if (result.size() != 1) return fail(malformed("connect response result"));
  ConnectResponse response;
  response.result = result[0];
  TH_TRY_VOID(ber_value(body, integer));   // calledConnectId
  TH_TRY_VOID(ber_value(body, sequence));  // domainParameters
  TH_TRY(auto user_data, ber_value(body, octets));
  // A refusal is returned as a success with a nonzero result and default data, before the GCC part
  // is looked at. Callers must test result before using data.
  if (response.result != 0) return response;

  per::Reader r(user_data);
  TH_TRY_VOID(r.choice());
  TH_TRY(auto oid, r.object_identifier());
  if (oid != T124_OID) return fail(malformed("GCC object identifier"));
  TH_TRY_VOID(r.length());
  TH_TRY(uint8_t choice, r.choice());
  if (choice != 0x14) return fail(malformed("not a GCC conference create response"));
  TH_TRY_VOID(r.integer16(1001));  // nodeID
  TH_TRY_VOID(r.integer());        // tag
  TH_TRY(uint8_t gcc_result, r.enumerated(16));
  if (gcc_result != 0) return fail(malformed("GCC conference create refused"));
  TH_TRY_VOID(r.number_of_sets());
  TH_TRY_VOID(r.choice());
  TH_TRY(auto key, r.octet_string(4));
  if (key.size() != 4 || key[0] != 'M' || key[1] != 'c' || key[2] != 'D' || key[3] != 'n')
    return fail(malformed("GCC server key"));
  TH_TRY(uint16_t n, r.length());
  // Only the announced n bytes are parsed as blocks.
  TH_TRY(auto blocks, r.raw(n));
  TH_TRY(response.data, decode_server_data(blocks));
  return response;
}

// Goes out after the connect response and before attach_user_request; the server sends no reply to
// it.
std::vector<uint8_t> erect_domain_request() {
  return {0x04, 0x01, 0x00, 0x01, 0x00};
}

// Type 10 shifted left by two, with no fields after it.
std::vector<uint8_t> attach_user_request() {
  return {0x28};
}

Result<uint8_t> domain_pdu_type(std::span<const uint8_t> pdu) {
  if (pdu.empty()) return fail(malformed("empty domain PDU"));
  // The low two bits hold flags or the start of a value, so they are dropped: 0x2E gives 11.
  return uint8_t(pdu[0] >> 2);
}

Result<AttachUserConfirm> decode_attach_user_confirm(std::span<const uint8_t> pdu) {
  wire::Reader r(pdu, "MCS attach user confirm");
  TH_TRY(uint8_t head, r.u8());
  if (head >> 2 != uint8_t(DomainPduType::AttachUserConfirm))
    return fail(malformed("expected an attach user confirm"));
  AttachUserConfirm c;
  TH_TRY(c.result, r.u8());
  // This bit says that the optional user id follows. It is sent as an offset from 1001, so 6 means
  // user 1007; without the bit user_id keeps its default.
  if (head & 0x02) {
    TH_TRY(uint16_t id, r.u16be());
    c.user_id = uint16_t(id + 1001);
  }
  return c;
}

std::vector<uint8_t> channel_join_request(uint16_t user_id, uint16_t channel_id) {
  wire::Writer w;
  w.u8(0x38);
  // Only the user id is sent as an offset, 1007 as 6; the channel id goes as it is. A user id
  // below 1001 would wrap.
  w.u16be(uint16_t(user_id - 1001));
  w.u16be(channel_id);
  return w.take();
}

Result<ChannelJoinConfirm> decode_channel_join_confirm(std::span<const uint8_t> pdu) {
  wire::Reader r(pdu, "MCS channel join confirm");
  TH_TRY(uint8_t head, r.u8());
  if (head >> 2 != uint8_t(DomainPduType::ChannelJoinConfirm))
    return fail(malformed("expected a channel join confirm"));
  ChannelJoinConfirm c;
  TH_TRY(c.result, r.u8());
  TH_TRY(uint16_t initiator, r.u16be());
  c.initiator = uint16_t(initiator + 1001);
  TH_TRY(c.requested, r.u16be());
  // requested is the channel that was asked for. The channel actually joined follows only when
  // this bit is set, so a refusal can leave channel_id at its default.
  if (head & 0x02) {
    TH_TRY(uint16_t id, r.u16be());
    c.channel_id = id;
  }
  return c;
}

std::vector<uint8_t> send_data_request(uint16_t user_id, uint16_t channel_id,
                                       std::span<const uint8_t> payload) {
  wire::Writer w;
  w.u8(0x64);
  w.u16be(uint16_t(user_id - 1001));
  w.u16be(channel_id);
  w.u8(0x70);  // high priority, begin and end of segmentation
  // From 128 bytes on, the length takes two bytes with the top bit set: 300 goes out as 0x81 0x2C.
  // Fourteen bits remain for the number, so the payload must be shorter than 16384 bytes.
  if (payload.size() < 0x80) {
    w.u8(uint8_t(payload.size()));
  } else {
    w.u16be(uint16_t(0x8000 | (payload.size() & 0x3FFF)));
  }
  w.bytes(payload);
  return w.take();
}

std::vector<uint8_t> disconnect_provider_ultimatum(uint8_t reason) {
  // The three-bit reason straddles both bytes: its upper two bits end the first and its lowest
  // opens the second. Reason 3 gives 0x21 0x80; higher bits of the argument are dropped.
  return {uint8_t(0x20 | ((reason >> 1) & 0x03)), uint8_t((reason & 0x01) << 7)};
}

Result<SendDataIndication> decode_send_data_indication(std::span<const uint8_t> pdu) {
  wire::Reader r(pdu, "MCS send data indication");
  TH_TRY(uint8_t head, r.u8());
  if (head >> 2 != uint8_t(DomainPduType::SendDataIndication))
    return fail(malformed("expected a send data indication"));
  SendDataIndication s;
  TH_TRY(uint16_t initiator, r.u16be());
  s.initiator = uint16_t(initiator + 1001);
  TH_TRY(s.channel_id, r.u16be());
  TH_TRY_VOID(r.u8());  // priority and segmentation
  TH_TRY(uint8_t l0, r.u8());
  size_t length = l0;
  // A clear top bit means that this byte is the length. Top bits 10 mean a 14-bit length, so 0x81
  // 0x2C is 1 << 8 | 0x2C = 300; top bits 11 mark a fragment and are refused.
  if (l0 & 0x80) {
    if (l0 & 0x40) return fail(malformed("fragmented length not supported"));
    TH_TRY(uint8_t l1, r.u8());
    length = size_t(l0 & 0x3F) << 8 | l1;
  }
  TH_TRY(s.payload, r.bytes(length));
  return s;
}

Result<DisconnectUltimatum> decode_disconnect_ultimatum(std::span<const uint8_t> pdu) {
  // Both bytes are needed because the lowest bit of the reason is in the second: 0x21 0x80 gives 1
  // << 1 | 1 = 3.
  if (pdu.size() < 2 || pdu[0] >> 2 != uint8_t(DomainPduType::DisconnectProviderUltimatum))
    return fail(malformed("expected a disconnect provider ultimatum"));
  return DisconnectUltimatum{uint8_t((pdu[0] & 0x03) << 1 | pdu[1] >> 7)};
}

}  // namespace tarnhollow::rdp::mcs
