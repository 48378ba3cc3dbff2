// Device redirection on the "rdpdr" static channel, sent as raw PDUs: the core exchange after
// the first activation, then print jobs for the printer the client announces.
//   --print-logon-early     the user-logged-on notice goes out before the client id confirmation
//   --print-pdf FILES       one print job per file (comma-separated), sent in 64 KiB writes
//   --print-data TEXT       one print job holding TEXT
//   --print-chunk N         server-to-client channel chunks of N bytes (1600 to 16256), so that
//                           large jobs cross in fewer PDUs
//   --print-writes WRITES   writes JOB:SIZE[*COUNT], comma-separated, in that order; every job
//                           named is created first and closed after the last write. Jobs are
//                           recorded under these numbers, the others by their order
//   --print-flood COUNT:SIZE  after the jobs above, once the order "print flood" came (control
//                           FIFO), COUNT jobs one after the other, each created, given one write
//                           of SIZE filler bytes and closed
// Each request waits for the client's answer to the one before. Record lines:
//   rdpdr client-name NAME | rdpdr client-caps TYPE:VERSION... | rdpdr sent NAME
//   rdpdr device type=T id=I dos=HEX data=HEX
//   rdpdr create job=J status=0xS file=F | rdpdr write job=J size=N status=0xS length=L
//   rdpdr close job=J status=0xS | rdpdr jobs done
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/rdpserver/feature.hpp"

namespace tarnhollow::test_rdp_server {
namespace {

constexpr uint16_t CORE = 0x4472;
constexpr uint32_t PRINTER_TYPE = 4;
constexpr size_t PDF_PIECE = 64 * 1024;

struct Out {
  std::vector<uint8_t> b;
  Out& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Out& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
  Out& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
  Out& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
  Out& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
};

struct In {
  std::span<const uint8_t> d;
  size_t at = 0;
  bool ok = true;
  uint32_t get(size_t n) {
    if (at + n > d.size()) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint32_t(d[at + i]) << (8 * i);
    at += n;
    return v;
  }
  uint16_t u16() { return uint16_t(get(2)); }
  uint32_t u32() { return get(4); }
  std::span<const uint8_t> bytes(size_t n) {
    if (at + n > d.size()) {
      ok = false;
      return {};
    }
    auto s = d.subspan(at, n);
    at += n;
    return s;
  }
};

std::string hex(std::span<const uint8_t> d) {
  std::string s;
  char two[3];
  for (uint8_t c : d) {
    std::snprintf(two, sizeof two, "%02x", c);
    s += two;
  }
  return s;
}

std::string ascii_utf16(std::span<const uint8_t> d) {
  std::string s;
  for (size_t i = 0; i + 1 < d.size(); i += 2)
    if (d[i] != 0 || d[i + 1] != 0) s += char(d[i]);
  return s;
}

struct Op {
  enum Kind { Create, Write, Close } kind = Create;
  size_t job = 0;
  size_t size = 0;
  std::vector<uint8_t> data;  // empty with a size: filler bytes
  bool flood = false;         // waits for the order "print flood"

  Op(Kind k, size_t j, size_t n = 0, std::vector<uint8_t> bytes = {})
      : kind(k), job(j), size(n), data(std::move(bytes)) {}
};

class Rdpdr : public Feature {
 public:
  std::string_view name() const override { return "rdpdr"; }
  void add_options(Options& o) override {
    o.flag("--print-logon-early", "user-logged-on before the client id confirmation", &early_);
    o.value("--print-pdf", "print jobs of these files (comma-separated)", &pdf_);
    o.value("--print-data", "a print job holding this text", &data_);
    o.value("--print-chunk", "channel chunk size towards the client", &chunk_);
    o.value("--print-writes", "jobs of these write sizes (a,b*n/c...)", &writes_);
    o.value("--print-flood", "COUNT jobs of SIZE bytes each, one after the other", &flood_);
  }

  bool start(Record&, std::string& error) override {
    size_t jobs = 0;
    std::stringstream files(pdf_);
    for (std::string f; std::getline(files, f, ',');) {
      if (f.empty()) continue;
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        error = "--print-pdf: cannot read " + f;
        return false;
      }
      std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
      const size_t job = jobs++;
      labels_.push_back(jobs);
      script_.push_back({Op::Create, job});
      for (size_t at = 0; at < bytes.size(); at += PDF_PIECE) {
        const size_t n = std::min(PDF_PIECE, bytes.size() - at);
        script_.push_back({Op::Write, job, n, {bytes.begin() + at, bytes.begin() + at + n}});
      }
      script_.push_back({Op::Close, job});
    }
    if (!data_.empty()) {
      const size_t job = jobs++;
      labels_.push_back(jobs);
      script_.push_back({Op::Create, job});
      script_.push_back({Op::Write, job, data_.size(), {data_.begin(), data_.end()}});
      script_.push_back({Op::Close, job});
    }
    if (!writes_.empty()) {
      // Jobs are numbered in the switch from 1; each is created before the first write.
      std::vector<size_t> order;  // switch number of each job, in order of appearance
      std::vector<Op> writes;
      std::stringstream ws(writes_);
      for (std::string w; std::getline(ws, w, ',');) {
        unsigned long long job = 0, size = 0, count = 1;
        if (std::sscanf(w.c_str(), "%llu:%llu*%llu", &job, &size, &count) < 2 || job == 0 ||
            count == 0) {
          error = "--print-writes: bad write " + w;
          return false;
        }
        size_t index = std::find(order.begin(), order.end(), job) - order.begin();
        if (index == order.size()) order.push_back(job);
        for (unsigned long long i = 0; i < count; ++i)
          writes.push_back({Op::Write, jobs + index, size_t(size)});
      }
      for (size_t j = 0; j < order.size(); ++j) {
        script_.push_back({Op::Create, jobs + j});
        labels_.push_back(order[j]);
      }
      for (auto& w : writes) script_.push_back(std::move(w));
      for (size_t j = 0; j < order.size(); ++j) script_.push_back({Op::Close, jobs + j});
      jobs += order.size();
    }
    if (!flood_.empty()) {
      unsigned long long count = 0, size = 0;
      if (std::sscanf(flood_.c_str(), "%llu:%llu", &count, &size) != 2 || count == 0 ||
          count > 100000) {
        error = "--print-flood: bad value " + flood_;
        return false;
      }
      for (unsigned long long i = 0; i < count; ++i) {
        const size_t job = jobs++;
        labels_.push_back(jobs);
        script_.push_back({Op::Create, job});
        script_.push_back({Op::Write, job, size_t(size)});
        script_.push_back({Op::Close, job});
        for (size_t k = script_.size() - 3; k < script_.size(); ++k) script_[k].flood = true;
      }
    }
    file_ids_.assign(jobs, 0);
    return true;
  }

  void on_configure(Peer& p) override {
    if (!chunk_.empty()) p.settings->VirtualChannelChunkSize = uint32_t(std::stoul(chunk_));
    channel_ = nullptr;
    pending_ = script_;
    waiting_ = false;
    flood_ordered_ = false;
    std::fill(file_ids_.begin(), file_ids_.end(), 0);
  }

  void on_connected(Peer& p) override { channel_ = p.open_static("rdpdr", this); }

  void on_activated(Peer& p) override {
    if (p.activations != 1) return;
    if (!channel_) {
      p.record->line("rdpdr not joined");
      return;
    }
    Out a;
    a.u16(CORE).u16(0x496E).u16(1).u16(0x000C).u32(7);
    send(p, a, "server-announce");
  }

  void on_static_channel(Peer& p, StaticChannel&, std::span<const uint8_t> m) override {
    In r{m};
    const uint16_t component = r.u16(), packet = r.u16();
    if (!r.ok || component != CORE) {
      p.record->line("rdpdr unexpected " + hex(m.subspan(0, std::min<size_t>(m.size(), 16))));
      return;
    }
    switch (packet) {
      case 0x4343:  // client announce reply
        p.record->line("rdpdr client-announce-reply");
        break;
      case 0x434E: {  // client name
        r.u32();
        r.u32();
        const uint32_t n = r.u32();
        p.record->line("rdpdr client-name " + ascii_utf16(r.bytes(n)));
        send_core_setup(p);
        break;
      }
      case 0x4350: {  // client capabilities
        const uint16_t count = r.u16();
        r.u16();
        std::string caps;
        for (uint16_t i = 0; i < count && r.ok; ++i) {
          const uint16_t type = r.u16(), length = r.u16();
          const uint32_t version = r.u32();
          if (length >= 8) r.bytes(length - 8);
          caps += " " + std::to_string(type) + ":" + std::to_string(version);
        }
        p.record->line("rdpdr client-caps" + caps);
        break;
      }
      case 0x4441: {  // device list announce
        const uint32_t count = r.u32();
        for (uint32_t i = 0; i < count && r.ok; ++i) {
          const uint32_t type = r.u32(), id = r.u32();
          auto dos = r.bytes(8);
          auto data = r.bytes(r.u32());
          if (!r.ok) break;
          char head[64];
          std::snprintf(head, sizeof head, "rdpdr device type=%u id=%u dos=", type, id);
          p.record->line(head + hex(dos) + " data=" + hex(data));
          if (type == PRINTER_TYPE) printer_ = id;
        }
        Out reply;
        reply.u16(CORE).u16(0x6472).u32(printer_).u32(0);
        send(p, reply, "device-reply");
        next(p);
        break;
      }
      case 0x4943:  // I/O completion
        on_completion(p, r);
        break;
      default:
        p.record->linef("rdpdr client-packet 0x%04x", packet);
    }
  }

  bool on_command(Peer& p, std::string_view line) override {
    if (line != "print flood") return false;
    flood_ordered_ = true;
    if (channel_ && printer_ != 0) next(p);
    return true;
  }

 private:
  void send(Peer& p, const Out& o, const char* what) {
    if (!p.write_static(channel_, o.b))
      p.record->linef("rdpdr send failed %s", what);
    else
      p.record->linef("rdpdr sent %s", what);
  }

  void send_core_setup(Peer& p) {
    Out caps;
    caps.u16(CORE).u16(0x5350).u16(2).u16(0);
    caps.u16(1).u16(44).u32(2).u32(0).u32(0).u16(1).u16(0x000C).u32(0xFFFF).u32(0).u32(7);
    caps.u32(0).u32(0).u32(0);
    caps.u16(2).u16(8).u32(1);
    send(p, caps, "server-caps");
    Out confirm, logged_on;
    confirm.u16(CORE).u16(0x4343).u16(1).u16(0x000C).u32(7);
    logged_on.u16(CORE).u16(0x554C);
    if (early_) {
      send(p, logged_on, "user-logged-on");
      send(p, confirm, "client-id-confirm");
    } else {
      send(p, confirm, "client-id-confirm");
      send(p, logged_on, "user-logged-on");
    }
  }

  // Sends the next request of the script once the previous one was answered.
  void next(Peer& p) {
    if (waiting_) return;
    if (pending_.empty()) {
      if (!done_said_) p.record->line("rdpdr jobs done");
      done_said_ = true;
      return;
    }
    const Op& op = pending_.front();
    if (op.flood && !flood_ordered_) return;
    Out o;
    const uint32_t completion = ++completion_;
    o.u16(CORE).u16(0x4952).u32(printer_).u32(file_ids_[op.job]).u32(completion);
    switch (op.kind) {
      case Op::Create:
        o.u32(0).u32(0);  // IRP_MJ_CREATE
        o.u32(0x40000000).u64(0).u32(0).u32(0).u32(2).u32(0).u32(0);
        break;
      case Op::Write:
        o.u32(4).u32(0).u32(uint32_t(op.size)).u64(0).zeros(20);
        o.b.reserve(o.b.size() + op.size);
        if (op.data.empty())
          o.zeros(op.size);
        else
          o.b.insert(o.b.end(), op.data.begin(), op.data.end());
        break;
      case Op::Close:
        o.u32(2).u32(0).zeros(32);
        break;
    }
    waiting_ = true;
    if (!p.write_static(channel_, o.b)) p.record->line("rdpdr send failed request");
  }

  void on_completion(Peer& p, In& r) {
    r.u32();  // device id
    r.u32();  // completion id
    const uint32_t status = r.u32();
    if (!waiting_ || pending_.empty()) {
      p.record->linef("rdpdr unexpected-completion status=0x%08x", status);
      return;
    }
    Op op = std::move(pending_.front());
    pending_.pop_front();
    waiting_ = false;
    switch (op.kind) {
      case Op::Create: {
        const uint32_t file = r.u32();
        file_ids_[op.job] = file;
        p.record->linef("rdpdr create job=%zu status=0x%08x file=%u", labels_[op.job], status,
                        file);
        break;
      }
      case Op::Write: {
        const uint32_t length = r.u32();
        p.record->linef("rdpdr write job=%zu size=%zu status=0x%08x length=%u", labels_[op.job],
                        op.size, status, length);
        break;
      }
      case Op::Close:
        p.record->linef("rdpdr close job=%zu status=0x%08x", labels_[op.job], status);
        break;
    }
    next(p);
  }

  bool early_ = false;
  std::string pdf_, data_, writes_, chunk_, flood_;
  std::deque<Op> script_, pending_;
  std::vector<uint32_t> file_ids_;
  std::vector<size_t> labels_;  // the job number in the record lines
  StaticChannel* channel_ = nullptr;
  uint32_t printer_ = 0;
  uint32_t completion_ = 0;
  bool waiting_ = false;
  bool done_said_ = false;
  bool flood_ordered_ = false;
};

}  // namespace

std::unique_ptr<Feature> make_rdpdr_feature() {
  return std::make_unique<Rdpdr>();
}

}  // namespace tarnhollow::test_rdp_server
