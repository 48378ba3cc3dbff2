// The terminal frame reader and the decoders of what the gateway and the agent send must never
// crash, whatever the bytes and however they are cut into messages. The first byte picks what
// the rest feeds: 0 a raw received stream, 1 frames sealed by a genuine agent (so the decoding
// behind authentication is reached), 2 the grant, agent key and JSON payload readers (the
// second byte picks one).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "cli/terminal/protocol.hpp"

namespace term = tarnhollow::terminal;

namespace {

term::FrameKeys fixed_keys() {
  std::vector<uint8_t> material(64);
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 13 + 1);
  auto keys = term::FrameKeys::from_material(material);
  if (!keys) std::abort();
  return std::move(*keys);
}

// Delivers `stream` to the client in messages whose sizes come from `cuts`, draining events.
void deliver(term::FrameCodec& client, std::span<const uint8_t> stream,
             std::span<const uint8_t> cuts, bool hello_first) {
  bool in_session = !hello_first;
  size_t pos = 0, c = 0;
  while (pos < stream.size()) {
    size_t n = cuts.empty() ? stream.size() : 1 + cuts[c++ % cuts.size()] * 17;
    n = std::min(n, stream.size() - pos);
    auto msg = stream.subspan(pos, n);
    pos += n;
    if (!in_session) {
      auto r = client.receive_hello(msg);
      if (!r) return;
      in_session = *r;
      if (!in_session) continue;
    } else if (!client.receive(msg)) {
      return;
    }
    while (client.has_queued()) {
      auto in = client.next();
      if (!in) return;
      if (in->event && in->event->bytes.size() > term::kMaxSealedPayload) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 3;
  if (mode == 2) {
    // One reader per input, picked by the second byte: each refusal costs a thrown error or
    // a built message, and trying all five on every input slowed the runs down.
    std::span<const uint8_t> rest(data + 2, size - 2);
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[1] % 5) {
      case 0:
        (void)term::check_grant_jwt(text);
        break;
      case 1:
        (void)term::decode_agent_public_key(text);
        break;
      case 2:
        (void)term::parse_agent_public_key(rest);
        break;
      case 3:
        (void)term::decode_control(rest);
        break;
      case 4:
        (void)term::check_hello_answer(rest);
        break;
    }
    return 0;
  }
  const size_t ncuts = data[1] % 8;
  if (size < 2 + ncuts) return 0;
  std::span<const uint8_t> cuts(data + 2, ncuts);
  std::span<const uint8_t> rest(data + 2 + ncuts, size - 2 - ncuts);

  if (mode == 0) {
    term::FrameCodec client(fixed_keys());
    deliver(client, rest, cuts, (ncuts & 1) != 0);
  } else {
    // Records: type, length (one byte), payload; sealed by the agent, then delivered.
    term::FrameCodec agent(fixed_keys(), term::Role::Agent);
    term::FrameCodec client(fixed_keys());
    std::vector<uint8_t> stream;
    size_t pos = 0;
    while (pos + 2 <= rest.size()) {
      uint8_t type = rest[pos];
      size_t len = std::min<size_t>(rest[pos + 1], rest.size() - pos - 2);
      auto frame = agent.seal(static_cast<term::FrameType>(type), rest.subspan(pos + 2, len));
      if (!frame) std::abort();
      stream.insert(stream.end(), frame->begin(), frame->end());
      pos += 2 + len;
    }
    deliver(client, stream, cuts, false);
  }
  return 0;
}
