// NTLMv2 against the published test vectors (user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef, client challenge aa..., random session key
// 55..., time 0) and the codecs of its three messages.
#include <gtest/gtest.h>

#include "rdp/crypto.hpp"
#include "rdp/ntlm.hpp"

namespace ntlm = tarnhollow::rdp::ntlm;
namespace crypto = tarnhollow::rdp::crypto;

namespace {

// Spaces are skipped only between pairs, so vectors can be grouped at will: "01 ff" is read at 0,
// skipped at 2 and read at 3. A lone last digit is dropped, since the loop needs two characters,
// and std::stoi throws on a pair that is not hexadecimal.
std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}
// Digests and keys are fixed-size arrays while hex() returns a vector; copying lets EXPECT_EQ
// compare the two and print both sides on a mismatch.
template <size_t N>
std::vector<uint8_t> v(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

const ntlm::Challenge8 kServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const ntlm::Challenge8 kClientChallenge = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
const ntlm::Key16 kRandomSessionKey = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                                       0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
// NetBIOS domain "Domain", NetBIOS server "Server", end of list.
const std::vector<uint8_t> kTargetInfo =
    hex("02 00 0c 00 44 00 6f 00 6d 00 61 00 69 00 6e 00 01 00 0c 00 53 00 65 00 72 00 76 00 65 00 "
        "72 00 00 00 00 00");

}  // namespace

TEST(Ntlm, PrimitivesMatchKnownDigests) {
  // MD4 and RC4 are ours; check them on standard inputs.
  std::string abc = "abc";
  EXPECT_EQ(v(crypto::md4({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()})),
            hex("a448017aaf21d8525fc10ae87aa6729d"));
  // Several blocks, and lengths on both sides of the padding boundary.
  const std::pair<std::string, const char*> longer[] = {
      {std::string(1000, 'a'), "5f1bf26a8067c9159b91f1440f7c9e8a"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
  };
  // MD4 pads each message with one byte and an 8-byte length to blocks of 64. The 62-byte text
  // needs 62 + 1 + 8 = 71 bytes and so spills into a second block, while the 80-byte one leaves 16
  // bytes, which fit their last block with the padding.
  for (const auto& [text, digest] : longer)
    EXPECT_EQ(v(crypto::md4({reinterpret_cast<const uint8_t*>(text.data()), text.size()})),
              hex(digest))
        << text.size();
  // The empty message still hashes one block, made of padding alone.
  EXPECT_EQ(v(crypto::md4({})), hex("31d6cfe0d16ae931b73c59d7e0c089c0"));
  std::string key = "Key", text = "Plaintext";
  // The key comes first, the data second. RC4 is a stream cipher, so nine bytes in give nine bytes
  // out, and applying it twice with the same key restores the text.
  EXPECT_EQ(crypto::rc4({reinterpret_cast<const uint8_t*>(key.data()), key.size()},
                        {reinterpret_cast<const uint8_t*>(text.data()), text.size()}),
            hex("bbf316e8d940af0ad3"));
}

TEST(Ntlm, Ntlmv2KnownAnswers) {
  // The order is password, user, domain. This key depends on no challenge, so the tests below can
  // derive it again to play the server.
  auto key = ntlm::ntowfv2("Password", "User", "Domain");
  EXPECT_EQ(v(key), hex("0c868a403bfd7a93a3001ef22ef02e3f"));

  // 28 fixed bytes come first: the two version bytes, six zeros, the 8-byte time, the 8-byte
  // client challenge and four zeros. The 36 bytes of target info follow unchanged, then four more
  // zeros, 68 bytes in all.
  auto blob = ntlm::client_blob(0, kClientChallenge, kTargetInfo);
  EXPECT_EQ(blob, hex("01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 aa aa aa aa aa aa aa aa "
                      "00 00 00 00 02 00 0c 00 44 00 6f 00 6d 00 61 00 69 00 6e 00 01 00 0c 00 "
                      "53 00 65 00 72 00 76 00 65 00 72 00 00 00 00 00 00 00 00 00"));

  auto r = ntlm::compute_v2(key, kServerChallenge, kClientChallenge, 0, kTargetInfo);
  // The response is the 16-byte proof followed by the blob, so only its head is compared here.
  EXPECT_EQ(std::vector<uint8_t>(r.nt_response.begin(), r.nt_response.begin() + 16),
            hex("68cd0ab851e51c96aabc927bebef6a1c"));
  // 24 bytes: a 16-byte MAC and then the client challenge in clear, visible as the trailing aa
  // bytes.
  EXPECT_EQ(r.lm_response, hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
  EXPECT_EQ(v(r.session_base_key), hex("8de40ccadbc14a82f15cb0ad0de95ca3"));
  // Key exchange: the random session key encrypted with the key exchange key.
  EXPECT_EQ(crypto::rc4(r.session_base_key, kRandomSessionKey),
            hex("c5dad2544fc9799094ce1ce90bc9d03e"));
}

TEST(Ntlm, SealingKnownAnswers) {
  // The flags go into the sealing key because its strength is negotiated; the signing key below
  // depends on the session key and the direction alone.
  const uint32_t flags = 0xe28a8233;
  EXPECT_EQ(v(ntlm::seal_key(kRandomSessionKey, flags, ntlm::Direction::ClientToServer)),
            hex("59f600973cc4960a25480a7c196e4c58"));
  EXPECT_EQ(v(ntlm::sign_key(kRandomSessionKey, ntlm::Direction::ClientToServer)),
            hex("4788dc861b4782f35d43fd98fe1a2d39"));
  // Each state carries its own RC4 stream and message counter, so known answers hold only for the
  // first message of a fresh one.
  ntlm::SealState s(kRandomSessionKey, flags, ntlm::Direction::ClientToServer);
  auto plaintext = hex("50 00 6c 00 61 00 69 00 6e 00 74 00 65 00 78 00 74 00");
  auto out = s.seal(plaintext);
  // The 16-byte signature stands before the ciphertext: version 1 in little-endian, 8 bytes of
  // checksum, and the sequence number, 0 for the first message.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16),
            hex("01000000 7fb38ec5c55d4976 00000000"));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.end()),
            hex("54e50165bf1936dc996020c1811b0f06fb5f"));

  // The receiving side, keyed the same way, verifies and opens it; a changed byte fails.
  ntlm::SealState r(kRandomSessionKey, flags, ntlm::Direction::ClientToServer);
  auto clear = r.unseal(out);
  ASSERT_TRUE(clear);
  EXPECT_EQ(std::vector<uint8_t>(clear->span().begin(), clear->span().end()), plaintext);
  // A second fresh receiver is needed: r has already moved on by one message, so it would refuse
  // these bytes even without the change.
  ntlm::SealState r2(kRandomSessionKey, flags, ntlm::Direction::ClientToServer);
  // Index 20 is the fifth ciphertext byte, behind the 16 bytes of signature. The decrypted text
  // then differs and the checksum no longer fits.
  out[20] ^= 1;
  EXPECT_FALSE(r2.unseal(out));
}

TEST(Ntlm, MessagesRoundTrip) {
  ntlm::NegotiateMessage n{0xe2088237, "", "", ntlm::Version{10, 0, 0, 0, 0, 0, 0, 15}};
  auto nd = ntlm::decode_negotiate(ntlm::encode(n));
  ASSERT_TRUE(nd);
  EXPECT_EQ(*nd, n);

  ntlm::ChallengeMessage c;
  c.flags = 0xe28a8233;
  c.target_name = ntlm::utf16le("Server");
  c.server_challenge = kServerChallenge;
  c.target_info = kTargetInfo;
  c.version = ntlm::Version{6, 0, 0x70, 0x17, 0, 0, 0, 15};
  auto cd = ntlm::decode_challenge(ntlm::encode(c));
  ASSERT_TRUE(cd);
  EXPECT_EQ(*cd, c);

  ntlm::AuthenticateMessage a;
  a.flags = 0xe2888235;
  a.lm_response = std::vector<uint8_t>(24, 0);
  // Five bytes are too few for a real response; the codec carries the field as plain bytes and
  // leaves judging it to others.
  a.nt_response = hex("0102030405");
  a.domain = ntlm::utf16le("Domain");
  a.user = ntlm::utf16le("User");
  a.workstation = ntlm::utf16le("COMPUTER");
  a.encrypted_random_session_key = std::vector<uint8_t>(16, 7);
  a.version = ntlm::Version{10, 0, 0, 0, 0, 0, 0, 15};
  a.mic = ntlm::Key16{1, 2, 3};
  auto ad = ntlm::decode_authenticate(ntlm::encode(a));
  ASSERT_TRUE(ad);
  EXPECT_EQ(*ad, a);
  // The MIC is optional, and its absence must survive the trip: the decoder may not take the bytes
  // at its place for a MIC.
  a.mic.reset();
  ad = ntlm::decode_authenticate(ntlm::encode(a));
  ASSERT_TRUE(ad);
  EXPECT_EQ(*ad, a);

  std::vector<ntlm::AvPair> pairs{{ntlm::AV_NB_DOMAIN_NAME, ntlm::utf16le("Domain")},
                                  {ntlm::AV_TIMESTAMP, std::vector<uint8_t>(8, 1)}};
  // The encoder adds the end-of-list pair and the decoder drops it, so the lists compare equal
  // without naming it.
  auto pd = ntlm::decode_av_pairs(ntlm::encode_av_pairs(pairs));
  ASSERT_TRUE(pd);
  EXPECT_EQ(*pd, pairs);
}

TEST(Ntlm, MalformedMessagesFail) {
  auto c = ntlm::encode(ntlm::ChallengeMessage{0x1, {}, kServerChallenge, kTargetInfo, {}});
  // The target info descriptor starts at byte 40, so this cut ends the header just before it.
  EXPECT_FALSE(ntlm::decode_challenge(std::span(c).first(40)));
  auto bad_offset = c;
  // Byte 44 is the low byte of a little-endian offset, which becomes at least 255 and so points
  // past the end of this short message.
  bad_offset[44] = 0xFF;  // target info offset far outside
  EXPECT_FALSE(ntlm::decode_challenge(bad_offset));
  EXPECT_FALSE(ntlm::decode_negotiate(c));  // wrong message type
  // The pair announces 12 bytes of value but only two follow.
  EXPECT_FALSE(ntlm::decode_av_pairs(hex("02 00 0c 00 44 00")));
  EXPECT_FALSE(ntlm::decode_av_pairs(hex("02 00 00 00")));  // no end of list
}

TEST(Ntlm, ClientAuthenticatesWithMicOverTheThreeMessages) {
  ntlm::Identity id{"User", "Domain", tarnhollow::SecretString("Password")};
  ntlm::ClientOptions opts;
  // Fixing the challenge and the session key, otherwise random, lets the test recompute what the
  // client sends.
  opts.client_challenge = kClientChallenge;
  opts.exported_session_key = kRandomSessionKey;
  opts.target_name = "TERMSRV/127.0.0.1";
  ntlm::Client client(std::move(id), opts);
  auto negotiate = client.negotiate();

  // The time stamp pair matters: with it the client takes over the server's time, sends an
  // all-zero LM response and adds a MIC, all checked below.
  std::vector<ntlm::AvPair> pairs{{ntlm::AV_NB_DOMAIN_NAME, ntlm::utf16le("Domain")},
                                  {ntlm::AV_NB_COMPUTER_NAME, ntlm::utf16le("Server")},
                                  {ntlm::AV_TIMESTAMP, {1, 2, 3, 4, 5, 6, 7, 8}}};
  ntlm::ChallengeMessage c{0xe28a8233, ntlm::utf16le("Server"), kServerChallenge,
                           ntlm::encode_av_pairs(pairs), ntlm::Version{}};
  auto challenge = ntlm::encode(c);
  auto auth_bytes = client.authenticate(challenge);
  ASSERT_TRUE(auth_bytes) << auth_bytes.error().chain();
  auto a = ntlm::decode_authenticate(*auth_bytes);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->mic);
  EXPECT_EQ(a->lm_response, std::vector<uint8_t>(24, 0));  // with a server time stamp
  EXPECT_EQ(a->user, ntlm::utf16le("User"));

  // What a server checks: the proof over its challenge and the client's blob.
  auto key = ntlm::ntowfv2("Password", "User", "Domain");
  std::vector<uint8_t> blob(a->nt_response.begin() + 16, a->nt_response.end());
  // The pairs start after the blob's 28 fixed bytes.
  auto client_pairs = ntlm::decode_av_pairs(std::span(blob).subspan(28));
  ASSERT_TRUE(client_pairs);
  bool has_flags = false, has_target = false;
  for (auto& p : *client_pairs) {
    // The value 2, as four little-endian bytes, announces to the server that a MIC is present.
    if (p.id == ntlm::AV_FLAGS) has_flags = p.value == std::vector<uint8_t>{2, 0, 0, 0};
    if (p.id == ntlm::AV_TARGET_NAME) has_target = p.value == ntlm::utf16le("TERMSRV/127.0.0.1");
  }
  EXPECT_TRUE(has_flags);
  EXPECT_TRUE(has_target);
  // The challenge must precede the blob, as the MAC depends on the order.
  std::vector<uint8_t> in(kServerChallenge.begin(), kServerChallenge.end());
  in.insert(in.end(), blob.begin(), blob.end());
  auto proof = crypto::hmac_md5(key, in);
  EXPECT_EQ(v(proof), std::vector<uint8_t>(a->nt_response.begin(), a->nt_response.begin() + 16));
  // The time stamp of the blob is the server's.
  EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 8, blob.begin() + 16),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // The same key over the proof gives the session base key, which encrypts the exported session
  // key for the server.
  auto base = crypto::hmac_md5(key, proof);
  EXPECT_EQ(crypto::rc4(base, kRandomSessionKey), a->encrypted_random_session_key);
  auto zeroed = *auth_bytes;
  // The MIC cannot cover itself, so it is computed with its own 16 bytes set to zero. The three
  // messages are then joined in the order they were sent, byte for byte, and keyed with the
  // exported session key, not the base key.
  std::fill(zeroed.begin() + ntlm::MIC_OFFSET, zeroed.begin() + ntlm::MIC_OFFSET + 16, 0);
  std::vector<uint8_t> all = negotiate;
  all.insert(all.end(), challenge.begin(), challenge.end());
  all.insert(all.end(), zeroed.begin(), zeroed.end());
  EXPECT_EQ(v(crypto::hmac_md5(kRandomSessionKey, all)), v(*a->mic));

  // Sealing towards the server uses the exported key; the server's answers open.
  ntlm::SealState server_recv(kRandomSessionKey, a->flags, ntlm::Direction::ClientToServer);
  auto sealed = client.seal(std::vector<uint8_t>{9, 8, 7});
  auto opened = server_recv.unseal(sealed);
  ASSERT_TRUE(opened);
  // Each direction has keys and a counter of its own, so the reply needs a second state, starting
  // at message 0.
  ntlm::SealState server_send(kRandomSessionKey, a->flags, ntlm::Direction::ServerToClient);
  auto reply = server_send.seal(std::vector<uint8_t>{1, 2});
  auto got = client.unseal(reply);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
}

TEST(Ntlm, ClientRefusesAServerWithoutExtendedSessionSecurity) {
  ntlm::Client client({"u", "", tarnhollow::SecretString("p")}, {});
  client.negotiate();
  // Only these two bits are set, so the answer leaves out extended session security although the
  // client asked for it.
  ntlm::ChallengeMessage c{
      ntlm::NEGOTIATE_UNICODE | ntlm::NEGOTIATE_NTLM, {}, kServerChallenge, kTargetInfo, {}};
  EXPECT_FALSE(client.authenticate(ntlm::encode(c)));
}

TEST(Ntlm, Utf16AndUpperCase) {
  // The first three characters take one unit each. U+1F600 lies above U+FFFF and becomes the pair
  // D83D DE00, written low byte first as 3d d8 00 de.
  EXPECT_EQ(ntlm::utf16le("aé€😀"), hex("6100 e900 ac20 3dd8 00de"));
  // The byte ff never occurs in UTF-8; it turns into the replacement character U+FFFD rather than
  // an error.
  EXPECT_EQ(ntlm::utf16le("\xff"), hex("fdff"));
  EXPECT_EQ(ntlm::upper("joão"), "JOÃO");
}

TEST(Ntlm, ClientRefusesWeakSealingKeys) {
  // Each challenge lacks 128-bit keys, the key exchange, or both; the password would then be
  // sealed with a 40- or 56-bit key or one derived from the password alone.
  const uint32_t strong = 0xe28a8233;
  // The first set still offers 56-bit keys, the second has 128-bit keys without the exchange, and
  // the third loses the 56-bit flag too, which leaves 40 bits.
  for (uint32_t flags :
       {strong & ~ntlm::NEGOTIATE_128, strong & ~ntlm::NEGOTIATE_KEY_EXCH,
        strong & ~(ntlm::NEGOTIATE_128 | ntlm::NEGOTIATE_KEY_EXCH | ntlm::NEGOTIATE_56)}) {
    SCOPED_TRACE(flags);
    // A client goes through one handshake, so each set of flags gets a new one.
    ntlm::Client client({"u", "", tarnhollow::SecretString("p")}, {});
    client.negotiate();
    ntlm::ChallengeMessage c{flags, {}, kServerChallenge, kTargetInfo, {}};
    auto r = client.authenticate(ntlm::encode(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "NTLM server did not negotiate 128-bit keys with key exchange");
    // A refusal must also leave the client without a sealing state, so that no password can be
    // sealed after it.
    EXPECT_FALSE(client.established());
  }
}
