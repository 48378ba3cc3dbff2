// A hostile server on the raw "cliprdr" channel: floods a client must live through with its
// memory and its log bounded. It offers file streaming and locking, sends Monitor Ready after
// the first activation, then waits for orders.
//   --hostile-clip          serve the clipboard channel this way (instead of --clip)
// Orders (control FIFO), each sent at once as fast as the channel takes it:
//   hostile contents N         N File Contents range requests of 0xFFFFFFFF bytes, entry 0
//   hostile data-requests N    N Format Data Requests for Unicode text
//   hostile monitor-ready N    N Monitor Ready PDUs
//   hostile garbage N          N clipboard PDUs of a type nobody knows
//   hostile names N LEN        one format list of N registered formats whose names are LEN
//                              UTF-16 units long (new names each time), and one name that is
//                              not valid UTF-16
//   hostile named-requests N   N Format Data Requests for the first registered format of the
//                              client's last list
//   hostile read ID            one Format Data Request for format ID (decimal), whether or not
//                              the client offers it; the answer is recorded
//   hostile recopy TEXT1 TEXT2 copies text; the client's first request for it is answered by a
//                              new copy first and then with TEXT1, later ones with TEXT2
// Record lines:
//   hostile started | hostile format-list files=0|1 | hostile sent KIND N
//   hostile format-ids ID ...  (every client format list)
//   hostile contents answered N ok=K | hostile data answered N ok=K   (when N answers came)
//   hostile named-format ID    (the client's list holds a registered format other than files)
//   hostile read ID HEX | hostile read ID refused
//   hostile text-requested | hostile recopied
#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/rdpserver/feature.hpp"

namespace tarnhollow::test_rdp_server {
namespace {

constexpr uint16_t MONITOR_READY = 1, FORMAT_LIST = 2, FORMAT_LIST_RESPONSE = 3, DATA_REQUEST = 4,
                   DATA_RESPONSE = 5, CLIP_CAPS = 7, CONTENTS_REQUEST = 8, CONTENTS_RESPONSE = 9;
constexpr uint16_t RESPONSE_OK = 1;

struct Out {
  std::vector<uint8_t> b;
  Out& u16(uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
    return *this;
  }
  Out& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
};

std::vector<uint8_t> pdu(uint16_t type, uint16_t flags, const std::vector<uint8_t>& body) {
  Out o;
  o.u16(type).u16(flags).u32(uint32_t(body.size()));
  o.b.insert(o.b.end(), body.begin(), body.end());
  return o.b;
}

class HostileClipboard : public Feature {
 public:
  std::string_view name() const override { return "hostile-clipboard"; }
  void add_options(Options& o) override {
    o.flag("--hostile-clip", "a hostile clipboard server on the raw channel", &enabled_);
  }

  void on_configure(Peer&) override {
    channel_ = nullptr;
    contents_ = data_ = {};
    named_id_.reset();
    read_.reset();
    recopy_.reset();
    recopied_ = false;
  }

  void on_connected(Peer& p) override {
    if (enabled_) channel_ = p.open_static("cliprdr", this);
  }

  void on_activated(Peer& p) override {
    if (!enabled_ || p.activations != 1) return;
    if (!channel_) {
      p.record->line("hostile not-joined");
      return;
    }
    // Long names, file streaming, no file paths, locking, huge files.
    Out caps;
    caps.u16(1).u16(0).u16(1).u16(12).u32(2).u32(0x3E);
    p.write_static(channel_, pdu(CLIP_CAPS, 0, caps.b));
    p.write_static(channel_, pdu(MONITOR_READY, 0, {}));
    p.record->line("hostile started");
  }

  void on_static_channel(Peer& p, StaticChannel&, std::span<const uint8_t> m) override {
    if (m.size() < 8) return;
    const uint16_t type = uint16_t(m[0] | m[1] << 8), flags = uint16_t(m[2] | m[3] << 8);
    if (type == FORMAT_LIST) {
      // Answered, so the client's list is settled; the record says whether files are offered.
      p.write_static(channel_, pdu(FORMAT_LIST_RESPONSE, RESPONSE_OK, {}));
      const std::string body(m.begin() + 8, m.end());
      static const char units[] = "F\0i\0l\0e\0G\0r\0o\0u\0p\0";
      const std::string group(units, sizeof units - 1);
      p.record->linef("hostile format-list files=%d",
                      body.find(group) != std::string::npos ? 1 : 0);
      p.record->line("hostile format-ids" + format_ids(m.subspan(8)));
      named_id_ = first_named(m.subspan(8));
      if (named_id_) p.record->linef("hostile named-format 0x%x", *named_id_);
    } else if (type == DATA_REQUEST) {
      answer_text(p);
    } else if (type == CONTENTS_RESPONSE) {
      count(p, contents_, "contents", flags == RESPONSE_OK);
    } else if (type == DATA_RESPONSE && read_) {
      static const char digits[] = "0123456789abcdef";
      std::string hex;
      for (uint8_t b : m.subspan(8)) hex += {digits[b >> 4], digits[b & 15]};
      p.record->linef("hostile read %u %s", *read_, flags == RESPONSE_OK ? hex.c_str() : "refused");
      read_.reset();
    } else if (type == DATA_RESPONSE) {
      count(p, data_, "data", flags == RESPONSE_OK);
    }
  }

  bool on_command(Peer& p, std::string_view line) override {
    if (!enabled_ || !channel_ || !line.starts_with("hostile ")) return false;
    char kind[32] = {};
    unsigned long n = 0;
    char first[64] = {}, second[64] = {};
    if (std::sscanf(std::string(line).c_str(), "hostile recopy %63s %63s", first, second) == 2) {
      recopy_ = {first, second};
      copy_text(p);
      return true;
    }
    if (std::sscanf(std::string(line).c_str(), "hostile %31s %lu", kind, &n) != 2) return false;
    const std::string what = kind;
    if (what == "names") return send_names(p, line, n);
    if (what == "read") {
      read_ = uint32_t(n);
      Out q;
      q.u32(uint32_t(n));
      p.write_static(channel_, pdu(DATA_REQUEST, 0, q.b));
      return true;
    }
    std::vector<uint8_t> one;
    if (what == "contents") {
      contents_ = {n, 0, 0};
    } else if (what == "data-requests" || what == "named-requests") {
      if (what == "named-requests" && !named_id_) {
        p.record->line("hostile no named format");
        return true;
      }
      data_ = {n, 0, 0};
    } else if (what != "monitor-ready" && what != "garbage") {
      return false;
    }
    for (unsigned long i = 0; i < n; ++i) {
      if (what == "contents") {
        Out q;
        q.u32(uint32_t(i)).u32(0).u32(2).u32(0).u32(0).u32(0xFFFFFFFF);
        one = pdu(CONTENTS_REQUEST, 0, q.b);
      } else if (what == "data-requests" || what == "named-requests") {
        Out q;
        q.u32(what == "data-requests" ? 13 : *named_id_);
        one = pdu(DATA_REQUEST, 0, q.b);
      } else if (what == "monitor-ready") {
        one = pdu(MONITOR_READY, 0, {});
      } else {
        one = pdu(0x7777, 0, {1, 2, 3, 4});
      }
      if (!p.write_static(channel_, one)) {
        p.record->linef("hostile send failed %s %lu", kind, i);
        return true;
      }
    }
    p.record->linef("hostile sent %s %lu", kind, n);
    return true;
  }

 private:
  // The ids of a client's long-name format list, each after a space.
  static std::string format_ids(std::span<const uint8_t> body) {
    std::string out;
    size_t i = 0;
    while (i + 4 <= body.size()) {
      out += " " + std::to_string(body[i] | body[i + 1] << 8 | body[i + 2] << 16 |
                                  uint32_t(body[i + 3]) << 24);
      i += 4;
      while (i + 1 < body.size() && (body[i] || body[i + 1])) i += 2;
      i += 2;
    }
    return out;
  }

  // A copy of Unicode text (its data asked for later).
  void copy_text(Peer& p) {
    Out list;
    list.u32(13).u16(0);
    p.write_static(channel_, pdu(FORMAT_LIST, 0, list.b));
  }

  // The client pastes the copied text: the first time a new copy goes out before the answer.
  void answer_text(Peer& p) {
    p.record->line("hostile text-requested");
    std::string text;
    if (recopy_ && !recopied_) {
      copy_text(p);
      p.record->line("hostile recopied");
      recopied_ = true;
      text = recopy_->first;
    } else if (recopy_) {
      text = recopy_->second;
    } else {
      p.write_static(channel_, pdu(DATA_RESPONSE, 0, {}));
      return;
    }
    std::vector<uint8_t> units;
    for (char c : text) units.push_back(uint8_t(c)), units.push_back(0);  // ASCII
    units.push_back(0), units.push_back(0);
    p.write_static(channel_, pdu(DATA_RESPONSE, RESPONSE_OK, units));
  }

  // The first registered format of a client's long-name format list that is not the file list.
  static std::optional<uint32_t> first_named(std::span<const uint8_t> body) {
    size_t i = 0;
    while (i + 4 <= body.size()) {
      const uint32_t id =
          uint32_t(body[i] | body[i + 1] << 8 | body[i + 2] << 16 | body[i + 3] << 24);
      i += 4;
      std::string name;
      while (i + 1 < body.size() && (body[i] || body[i + 1])) {
        name.push_back(char(body[i]));  // ASCII is enough to tell the file list
        i += 2;
      }
      i += 2;
      if (id >= 0xC000 && !name.starts_with("FileGroupDescriptor") && name != "FileContents")
        return id;
    }
    return std::nullopt;
  }

  bool send_names(Peer& p, std::string_view line, unsigned long n) {
    unsigned long len = 0;
    if (std::sscanf(std::string(line).c_str(), "hostile names %*u %lu", &len) != 1) return false;
    ++lists_;
    Out list;
    for (unsigned long i = 0; i < n; ++i) {
      list.u32(uint32_t(0xC000 + i % 0x3FFF));
      std::string name = "l" + std::to_string(lists_) + "n" + std::to_string(i) + "-";
      name.resize(std::max<size_t>(len, name.size()), 'x');
      for (char c : name) list.u16(uint16_t(uint8_t(c)));
      list.u16(0);
    }
    // A high surrogate without its low half.
    list.u32(0xFFFF).u16('b').u16(0xD800).u16('d').u16(0);
    if (!p.write_static(channel_, pdu(FORMAT_LIST, 0, list.b))) {
      p.record->linef("hostile send failed names %lu", n);
      return true;
    }
    p.record->linef("hostile sent names %lu", n);
    return true;
  }

  struct Answers {
    unsigned long expected = 0, got = 0, ok = 0;
  };

  void count(Peer& p, Answers& a, const char* what, bool ok) {
    ++a.got;
    if (ok) ++a.ok;
    if (a.got == a.expected) p.record->linef("hostile %s answered %lu ok=%lu", what, a.got, a.ok);
  }

  bool enabled_ = false;
  StaticChannel* channel_ = nullptr;
  Answers contents_, data_;
  std::optional<uint32_t> named_id_;
  unsigned long lists_ = 0;
  std::optional<uint32_t> read_;
  std::optional<std::pair<std::string, std::string>> recopy_;
  bool recopied_ = false;
};

}  // namespace

std::unique_ptr<Feature> make_hostile_clipboard_feature() {
  return std::make_unique<HostileClipboard>();
}

}  // namespace tarnhollow::test_rdp_server
