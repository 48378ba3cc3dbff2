// Sealing and opening 32 KiB terminal frames against OpenSSL's raw AES-256-GCM on the same
// buffers: the frame layer should keep at least 0.97 of the raw rate. The ratio counters of
// BM_SealRatio and BM_OpenRatio are that figure, raw and framed measured in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <time.h>

#include <cstdlib>
#include <vector>

#include "cli/terminal/protocol.hpp"

namespace term = tarnhollow::terminal;

namespace {

constexpr size_t kPayload = 32768;
constexpr int kBatch = 256;  // frames opened per iteration (counters must run in order)

std::vector<uint8_t> material() {
  std::vector<uint8_t> m(64);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 29 + 3);
  return m;
}

term::FrameKeys keys() {
  auto k = term::FrameKeys::from_material(material());
  if (!k) std::abort();
  return std::move(*k);
}

std::vector<uint8_t> payload() {
  std::vector<uint8_t> p(kPayload);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

struct RawGcm {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  RawGcm() {
    auto m = material();
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, m.data() + 32, nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, m.data() + 32, nullptr);
  }
  ~RawGcm() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  void seal(const uint8_t* nonce, const std::vector<uint8_t>& in, uint8_t* out) {
    int len = 0;
    uint8_t aad = 2;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, nullptr, &len, &aad, 1);
    EVP_EncryptUpdate(enc, out, &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(enc, out + in.size(), &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, out + in.size());
  }
  bool open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) {
    int len = 0;
    uint8_t aad = 2;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, nullptr, &len, &aad, 1);
    EVP_DecryptUpdate(dec, out, &len, in, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(in + n));
    return EVP_DecryptFinal_ex(dec, out + n, &len) > 0;
  }
};

// The thread's own CPU time: on a shared machine, time spent waiting for a core would
// otherwise count against whichever side happened to be running.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void nonce_for(uint8_t nonce[12], uint8_t dir, uint64_t counter) {
  nonce[0] = dir;
  nonce[1] = nonce[2] = nonce[3] = 0;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
}

void BM_RawSeal(benchmark::State& state) {
  RawGcm raw;
  auto in = payload();
  std::vector<uint8_t> out(kPayload + 16);
  uint64_t counter = 0;
  for (auto _ : state) {
    uint8_t nonce[12];
    nonce_for(nonce, 1, counter++);
    raw.seal(nonce, in, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

void BM_FrameSeal(benchmark::State& state) {
  term::FrameCodec codec(keys());
  auto in = payload();
  for (auto _ : state) {
    auto frame = codec.seal(term::FrameType::Data, in);
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

// The agent's frames, sealed once: whole frames for the codec, bare ciphertexts for raw GCM.
const std::vector<term::FrameBytes>& agent_frames() {
  static const auto frames = [] {
    term::FrameCodec agent(keys(), term::Role::Agent);
    auto in = payload();
    std::vector<term::FrameBytes> out;
    for (int i = 0; i < kBatch; ++i) out.push_back(*agent.seal(term::FrameType::Data, in));
    return out;
  }();
  return frames;
}

void BM_RawOpen(benchmark::State& state) {
  RawGcm raw;
  const auto& frames = agent_frames();
  std::vector<uint8_t> out(kPayload);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      uint8_t nonce[12];
      nonce_for(nonce, 2, static_cast<uint64_t>(i));
      if (!raw.open(nonce, frames[i].data() + 13, kPayload, out.data())) std::abort();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kPayload));
}

// Received messages through the frame reader, the counter check and the decryption.
void BM_FrameOpen(benchmark::State& state) {
  const auto& frames = agent_frames();
  for (auto _ : state) {
    term::FrameCodec client(keys());
    for (int i = 0; i < kBatch; ++i) {
      if (!client.receive(frames[i])) std::abort();
      auto in = client.next();
      if (!in || !in->event) std::abort();
      benchmark::DoNotOptimize(in->event->bytes.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kPayload));
}

// Raw and framed work interleaved batch by batch, so that the load of a shared machine falls on
// both alike; the counters give each rate and their ratio (from thread CPU time).
void BM_SealRatio(benchmark::State& state) {
  RawGcm raw;
  term::FrameCodec codec(keys());
  auto in = payload();
  std::vector<uint8_t> out(kPayload + 16);
  double raw_s = 0, frame_s = 0;
  uint64_t counter = 0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    for (int i = 0; i < kBatch; ++i) {
      uint8_t nonce[12];
      nonce_for(nonce, 1, counter++);
      raw.seal(nonce, in, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    const double t1 = thread_seconds();
    for (int i = 0; i < kBatch; ++i) {
      auto frame = codec.seal(term::FrameType::Data, in);
      benchmark::DoNotOptimize(frame->data());
    }
    const double t2 = thread_seconds();
    raw_s += t1 - t0;
    frame_s += t2 - t1;
  }
  double bytes = static_cast<double>(state.iterations()) * kBatch * kPayload;
  state.counters["raw_GBps"] = bytes / raw_s / 1e9;
  state.counters["frame_GBps"] = bytes / frame_s / 1e9;
  state.counters["ratio"] = raw_s / frame_s;
}

void BM_OpenRatio(benchmark::State& state) {
  RawGcm raw;
  const auto& frames = agent_frames();
  std::vector<uint8_t> out(kPayload);
  double raw_s = 0, frame_s = 0;
  for (auto _ : state) {
    // A codec per batch, as its counters start at zero; its keys are set up once per
    // connection, outside what is measured, as the raw contexts are.
    term::FrameCodec client(keys());
    const double t0 = thread_seconds();
    for (int i = 0; i < kBatch; ++i) {
      uint8_t nonce[12];
      nonce_for(nonce, 2, static_cast<uint64_t>(i));
      if (!raw.open(nonce, frames[i].data() + 13, kPayload, out.data())) std::abort();
      benchmark::DoNotOptimize(out.data());
    }
    const double t1 = thread_seconds();
    for (int i = 0; i < kBatch; ++i) {
      if (!client.receive(frames[i])) std::abort();
      auto in = client.next();
      if (!in || !in->event) std::abort();
      benchmark::DoNotOptimize(in->event->bytes.data());
    }
    const double t2 = thread_seconds();
    raw_s += t1 - t0;
    frame_s += t2 - t1;
  }
  double bytes = static_cast<double>(state.iterations()) * kBatch * kPayload;
  state.counters["raw_GBps"] = bytes / raw_s / 1e9;
  state.counters["frame_GBps"] = bytes / frame_s / 1e9;
  state.counters["ratio"] = raw_s / frame_s;
}

BENCHMARK(BM_SealRatio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenRatio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSeal);
BENCHMARK(BM_FrameSeal);
BENCHMARK(BM_RawOpen);
BENCHMARK(BM_FrameOpen);

}  // namespace
