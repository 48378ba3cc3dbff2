// The clipboard channel, served by FreeRDP's cliprdr server context on the connection's channel
// manager. It pastes what the client copies (Unicode text, and file lists read by File Contents
// requests) and can copy text of its own.
//   --clip                 serve the clipboard channel when the client joins it
//   --clip-files           announce file streaming and locking in the server's capabilities
//   --clip-copy TEXT       after the client's first format list, copy TEXT (UTF-8) to the client
//   --clip-copy-repeat N   the copied text is TEXT N times over (for answers beyond the limits)
//   --clip-contents INDEX  after each client format list, ask the size of entry INDEX at once,
//                          whether or not files were announced
//   --clip-image FILE      after the client's first format list, copy the bitmap (CF_DIB) whose
//                          bytes FILE holds to the client
//   --clip-named N=F;...   registered formats named N holding the bytes of file F (ids from
//                          0xC0F0 on), copied to the client on the order "clip copy-named"
//   --clip-ask N;...       after each client format list, read the formats of these names that
//                          it holds, one after the other (after its text, image or files)
// Records (text and names as hex of their UTF-8 bytes):
//   clip started | clip client-caps flags=0x%08x
//   clip format-list ID:NAMEHEX ...      (every client format list)
//   clip paste HEX                       (the client's Unicode text)
//   clip image HEX                       (the client's bitmap, when it copied no text)
//   clip text-offered | clip text-requested | clip image-offered | clip image-requested
//   clip named-offered | clip named-requested NAMEHEX
//   clip named NAMEHEX HEX | clip named NAMEHEX refused   (a format read by --clip-ask)
//   clip file INDEX attrs=0x%x size=N name=HEX
//   clip size INDEX N | clip size INDEX refused
//   clip contents INDEX HEX | clip contents INDEX refused
#include <freerdp/channels/cliprdr.h>
#include <freerdp/server/cliprdr.h>
#include <freerdp/utils/cliprdr_utils.h>
#include <winpr/string.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/rdpserver/feature.hpp"

namespace tarnhollow::test_rdp_server {
namespace {

constexpr uint32_t MAX_READ = 1u << 20;

std::string hex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string hex(const std::string& s) {
  return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// UTF-16LE units (up to a zero unit) to UTF-8, through winpr.
std::string utf8_of(const WCHAR* units, size_t count) {
  size_t n = 0;
  while (n < count && units[n] != 0) ++n;
  if (n == 0) return {};
  char* out = nullptr;
  const int len = ConvertFromUnicode(CP_UTF8, 0, units, int(n), &out, 0, nullptr, nullptr);
  std::string s = len > 0 && out ? std::string(out, size_t(len)) : std::string();
  free(out);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

class Clipboard : public Feature {
 public:
  std::string_view name() const override { return "clipboard"; }
  void add_options(Options& o) override {
    o.flag("--clip", "serve the clipboard channel", &enabled_);
    o.flag("--clip-files", "announce file streaming in the clipboard capabilities", &files_);
    o.value("--clip-copy", "text the server copies after the client's first format list", &copy_);
    o.value("--clip-copy-repeat", "the copied text is repeated this many times", &repeat_);
    o.value("--clip-contents", "entry whose size is asked after each client format list",
            &contents_index_);
    o.value("--clip-image", "a bitmap (CF_DIB bytes) the server copies to the client",
            &image_file_);
    o.value("--clip-named", "registered formats NAME=FILE;... the server copies to the client",
            &named_option_);
    o.value("--clip-ask", "names NAME;... of client formats the server reads", &ask_option_);
  }
  bool start(Record& record, std::string& error) override {
    record_ = &record;
    if (!image_file_.empty()) {
      std::ifstream in(image_file_, std::ios::binary);
      if (!in) {
        error = "--clip-image: cannot read " + image_file_;
        return false;
      }
      image_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const auto& item : split(named_option_)) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos) {
        error = "--clip-named wants NAME=FILE items";
        return false;
      }
      std::ifstream in(item.substr(eq + 1), std::ios::binary);
      if (!in) {
        error = "--clip-named: cannot read " + item.substr(eq + 1);
        return false;
      }
      named_.push_back(
          {item.substr(0, eq), std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                                    std::istreambuf_iterator<char>())});
    }
    ask_names_ = split(ask_option_);
    if (!repeat_.empty()) {
      const unsigned long n = std::strtoul(repeat_.c_str(), nullptr, 10);
      std::string one = copy_;
      copy_.clear();
      copy_.reserve(one.size() * n);
      for (unsigned long i = 0; i < n; ++i) copy_ += one;
    }
    if (!contents_index_.empty()) {
      char* end = nullptr;
      contents_ = std::strtoul(contents_index_.c_str(), &end, 10);
      if (!end || *end) {
        error = "--clip-contents wants an entry index";
        return false;
      }
    }
    return true;
  }
  void on_configure(Peer&) override { stop(); }
  void on_activated(Peer& p) override {
    if (!enabled_ || p.activations != 1 || context_) return;
    if (!p.channel_joined(CLIPRDR_SVC_CHANNEL_NAME)) {
      record_->line("clip not-joined");
      return;
    }
    context_ = cliprdr_server_context_new(p.vcm);
    if (!context_) {
      record_->line("clip failed");
      return;
    }
    context_->custom = this;
    context_->rdpcontext = p.context;
    context_->useLongFormatNames = TRUE;
    context_->streamFileClipEnabled = files_;
    context_->fileClipNoFilePaths = files_;
    context_->canLockClipData = files_;
    context_->hasHugeFileSupport = files_;
    context_->autoInitializationSequence = TRUE;
    context_->ClientCapabilities = &Clipboard::client_capabilities;
    context_->ClientFormatList = &Clipboard::client_format_list;
    context_->ClientFormatListResponse = &Clipboard::client_format_list_response;
    context_->ClientFormatDataRequest = &Clipboard::client_format_data_request;
    context_->ClientFormatDataResponse = &Clipboard::client_format_data_response;
    context_->ClientFileContentsResponse = &Clipboard::client_file_contents_response;
    if (context_->Start(context_) != CHANNEL_RC_OK) {
      record_->line("clip failed");
      cliprdr_server_context_free(context_);
      context_ = nullptr;
      return;
    }
    record_->line("clip started");
  }
  void on_closed(Peer&) override { stop(); }
  bool on_command(Peer&, std::string_view line) override {
    if (line != "clip copy-named" || !context_) return false;
    std::vector<CLIPRDR_FORMAT> formats;
    for (size_t i = 0; i < named_.size(); ++i)
      formats.push_back({UINT32(NAMED_ID + i), named_[i].name.data()});
    CLIPRDR_FORMAT_LIST ours{};
    ours.msgType = CB_FORMAT_LIST;
    ours.numFormats = UINT32(formats.size());
    ours.formats = formats.data();
    context_->ServerFormatList(context_, &ours);
    record_->line("clip named-offered");
    return true;
  }

 private:
  enum class Waiting { Text, Files, Image, Named };
  struct Ask {
    Waiting kind = Waiting::Text;
    UINT32 id = 0;
    std::string name;  // of a named format
  };
  struct Named {
    std::string name;
    std::vector<uint8_t> data;
  };
  static constexpr UINT32 NAMED_ID = 0xC0F0;

  static Clipboard* self(CliprdrServerContext* c) { return static_cast<Clipboard*>(c->custom); }

  static std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < list.size()) {
      const size_t end = std::min(list.find(';', from), list.size());
      if (end > from) out.push_back(list.substr(from, end - from));
      from = end + 1;
    }
    return out;
  }

  void stop() {
    if (context_) {
      context_->Stop(context_);
      cliprdr_server_context_free(context_);
      context_ = nullptr;
    }
    std::lock_guard lock(mu_);
    copied_ = false;
    asks_.clear();
    reads_.clear();
    in_flight_.reset();
  }

  static UINT client_capabilities(CliprdrServerContext* c, const CLIPRDR_CAPABILITIES* caps) {
    // The general set is the only one there is.
    if (caps->cCapabilitiesSets >= 1 && caps->capabilitySets &&
        caps->capabilitySets->capabilitySetType == CB_CAPSTYPE_GENERAL) {
      const auto* g = reinterpret_cast<const CLIPRDR_GENERAL_CAPABILITY_SET*>(caps->capabilitySets);
      self(c)->record_->linef("clip client-caps flags=0x%08x", g->generalFlags);
    }
    return CHANNEL_RC_OK;
  }

  static UINT client_format_list(CliprdrServerContext* c, const CLIPRDR_FORMAT_LIST* list) {
    auto* s = self(c);
    std::string line = "clip format-list";
    std::optional<UINT32> text, group, image;
    std::deque<Ask> named;
    for (UINT32 i = 0; i < list->numFormats; ++i) {
      const auto& f = list->formats[i];
      const std::string name = f.formatName ? f.formatName : "";
      line += " " + std::to_string(f.formatId) + ":" + hex(name);
      if (f.formatId == CF_UNICODETEXT) text = f.formatId;
      if (name == "FileGroupDescriptorW") group = f.formatId;
      if (f.formatId == CF_DIB) image = f.formatId;
    }
    for (const auto& wanted : s->ask_names_)
      for (UINT32 i = 0; i < list->numFormats; ++i)
        if (list->formats[i].formatName && wanted == list->formats[i].formatName)
          named.push_back({Waiting::Named, list->formats[i].formatId, wanted});
    s->record_->line(line);
    CLIPRDR_FORMAT_LIST_RESPONSE ok{};
    ok.msgType = CB_FORMAT_LIST_RESPONSE;
    ok.msgFlags = CB_RESPONSE_OK;
    c->ServerFormatListResponse(c, &ok);

    {
      std::lock_guard lock(s->mu_);
      s->asks_ = std::move(named);
      if (group)
        s->asks_.push_front({Waiting::Files, *group, {}});
      else if (text)
        s->asks_.push_front({Waiting::Text, *text, {}});
      else if (image)
        s->asks_.push_front({Waiting::Image, *image, {}});
    }
    s->ask_next(c);
    if (s->contents_) s->request(c, {uint32_t(*s->contents_), FILECONTENTS_SIZE, 0, 8});
    bool copy = false;
    {
      std::lock_guard lock(s->mu_);
      copy = (!s->copy_.empty() || !s->image_.empty()) && !s->copied_;
      s->copied_ = true;
    }
    if (copy && !s->image_.empty()) {
      CLIPRDR_FORMAT format{CF_DIB, nullptr};
      CLIPRDR_FORMAT_LIST ours{};
      ours.msgType = CB_FORMAT_LIST;
      ours.numFormats = 1;
      ours.formats = &format;
      c->ServerFormatList(c, &ours);
      s->record_->line("clip image-offered");
    } else if (copy) {
      CLIPRDR_FORMAT format{CF_UNICODETEXT, nullptr};
      CLIPRDR_FORMAT_LIST ours{};
      ours.msgType = CB_FORMAT_LIST;
      ours.numFormats = 1;
      ours.formats = &format;
      c->ServerFormatList(c, &ours);
      s->record_->line("clip text-offered");
    }
    return CHANNEL_RC_OK;
  }

  static UINT client_format_list_response(CliprdrServerContext*,
                                          const CLIPRDR_FORMAT_LIST_RESPONSE*) {
    return CHANNEL_RC_OK;
  }

  static UINT client_format_data_request(CliprdrServerContext* c,
                                         const CLIPRDR_FORMAT_DATA_REQUEST* r) {
    auto* s = self(c);
    CLIPRDR_FORMAT_DATA_RESPONSE answer{};
    answer.msgType = CB_FORMAT_DATA_RESPONSE;
    const size_t named = r->requestedFormatId - NAMED_ID;
    if (r->requestedFormatId >= NAMED_ID && named < s->named_.size()) {
      s->record_->line("clip named-requested " + hex(s->named_[named].name));
      answer.msgFlags = CB_RESPONSE_OK;
      answer.dataLen = UINT32(s->named_[named].data.size());
      answer.requestedFormatData = s->named_[named].data.data();
      c->ServerFormatDataResponse(c, &answer);
      return CHANNEL_RC_OK;
    }
    if (r->requestedFormatId == CF_DIB && !s->image_.empty()) {
      s->record_->line("clip image-requested");
      answer.msgFlags = CB_RESPONSE_OK;
      answer.dataLen = UINT32(s->image_.size());
      answer.requestedFormatData = s->image_.data();
      c->ServerFormatDataResponse(c, &answer);
      return CHANNEL_RC_OK;
    }
    s->record_->line("clip text-requested");
    WCHAR* units = nullptr;
    int n = 0;
    if (r->requestedFormatId == CF_UNICODETEXT)
      n = ConvertToUnicode(CP_UTF8, 0, s->copy_.c_str(), -1, &units, 0);  // with its zero
    if (n > 0 && units) {
      answer.msgFlags = CB_RESPONSE_OK;
      answer.dataLen = UINT32(n) * 2;
      answer.requestedFormatData = reinterpret_cast<const BYTE*>(units);
    } else {
      answer.msgFlags = CB_RESPONSE_FAIL;
    }
    c->ServerFormatDataResponse(c, &answer);
    free(units);
    return CHANNEL_RC_OK;
  }

  static UINT client_format_data_response(CliprdrServerContext* c,
                                          const CLIPRDR_FORMAT_DATA_RESPONSE* r) {
    auto* s = self(c);
    std::optional<Ask> asked;
    {
      std::lock_guard lock(s->mu_);
      if (!s->asks_.empty()) {
        asked = std::move(s->asks_.front());
        s->asks_.pop_front();
      }
    }
    if (!asked) return CHANNEL_RC_OK;
    s->record_answer(c, *asked, r);
    s->ask_next(c);
    return CHANNEL_RC_OK;
  }

  // Sends the request at the head of the queue.
  void ask_next(CliprdrServerContext* c) {
    std::optional<UINT32> id;
    {
      std::lock_guard lock(mu_);
      if (!asks_.empty()) id = asks_.front().id;
    }
    if (!id) return;
    CLIPRDR_FORMAT_DATA_REQUEST r{};
    r.msgType = CB_FORMAT_DATA_REQUEST;
    r.dataLen = 4;  // the library sends as much as the header says
    r.requestedFormatId = *id;
    c->ServerFormatDataRequest(c, &r);
  }

  // What the client answered to one request.
  void record_answer(CliprdrServerContext* c, const Ask& asked,
                     const CLIPRDR_FORMAT_DATA_RESPONSE* r) {
    auto* s = this;
    const Waiting* what = &asked.kind;
    if (!(r->msgFlags & CB_RESPONSE_OK)) {
      s->record_->line(*what == Waiting::Text    ? "clip paste refused"
                       : *what == Waiting::Image ? "clip image refused"
                       : *what == Waiting::Named ? "clip named " + hex(asked.name) + " refused"
                                                 : "clip files refused");
      return;
    }
    if (*what == Waiting::Named) {
      s->record_->line("clip named " + hex(asked.name) + " " +
                       hex(r->requestedFormatData, r->dataLen));
      return;
    }
    if (*what == Waiting::Image) {
      s->record_->line(
          "clip image " +
          hex(std::string(reinterpret_cast<const char*>(r->requestedFormatData), r->dataLen)));
      return;
    }
    if (*what == Waiting::Text) {
      const auto* units = reinterpret_cast<const WCHAR*>(r->requestedFormatData);
      s->record_->line("clip paste " + hex(utf8_of(units, r->dataLen / 2)));
      return;
    }
    FILEDESCRIPTORW* files = nullptr;
    UINT32 count = 0;
    if (cliprdr_parse_file_list(r->requestedFormatData, r->dataLen, &files, &count) != 0) {
      s->record_->line("clip files unreadable");
      return;
    }
    for (UINT32 i = 0; i < count; ++i) {
      const auto& f = files[i];
      const uint64_t size = uint64_t(f.nFileSizeHigh) << 32 | f.nFileSizeLow;
      const std::string name = utf8_of(f.cFileName, 260);
      s->record_->linef("clip file %u attrs=0x%x size=%llu name=%s", i, f.dwFileAttributes,
                        static_cast<unsigned long long>(size), hex(name).c_str());
      // Files, not folders: their size, then their bytes.
      if (!(f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        s->request(c, {i, FILECONTENTS_SIZE, 0, 8});
    }
    free(files);
    return;
  }

  struct Read {
    uint32_t index = 0;
    uint32_t flags = 0;
    uint64_t position = 0;
    uint32_t size = 0;
  };

  // One File Contents Request at a time: the next goes out when the answer to the last came.
  void request(CliprdrServerContext* c, Read r) {
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      idle = !in_flight_;
      reads_.push_back(r);
    }
    if (idle) send_next(c);
  }

  void send_next(CliprdrServerContext* c) {
    Read r;
    {
      std::lock_guard lock(mu_);
      if (reads_.empty()) {
        in_flight_.reset();
        return;
      }
      r = reads_.front();
      reads_.pop_front();
      in_flight_ = r;
    }
    CLIPRDR_FILE_CONTENTS_REQUEST q{};
    q.msgType = CB_FILECONTENTS_REQUEST;
    q.dataLen = 24;
    q.streamId = r.index + 100;
    q.listIndex = r.index;
    q.dwFlags = r.flags;
    q.nPositionLow = uint32_t(r.position);
    q.nPositionHigh = uint32_t(r.position >> 32);
    q.cbRequested = r.size;
    c->ServerFileContentsRequest(c, &q);
  }

  static UINT client_file_contents_response(CliprdrServerContext* c,
                                            const CLIPRDR_FILE_CONTENTS_RESPONSE* r) {
    auto* s = self(c);
    Read done;
    {
      std::lock_guard lock(s->mu_);
      if (!s->in_flight_) return CHANNEL_RC_OK;
      done = *s->in_flight_;
    }
    const bool ok = (r->msgFlags & CB_RESPONSE_OK) && r->streamId == done.index + 100;
    if (done.flags & FILECONTENTS_SIZE) {
      if (!ok || r->cbRequested < 8) {
        s->record_->linef("clip size %u refused", done.index);
      } else {
        uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = size << 8 | r->requestedData[i];
        s->record_->linef("clip size %u %llu", done.index, static_cast<unsigned long long>(size));
        std::lock_guard lock(s->mu_);
        s->reads_.push_front(
            {done.index, FILECONTENTS_RANGE, 0, uint32_t(std::min<uint64_t>(size, MAX_READ))});
      }
    } else if (!ok) {
      s->record_->linef("clip contents %u refused", done.index);
    } else {
      s->record_->linef("clip contents %u %s", done.index,
                        hex(r->requestedData, r->cbRequested).c_str());
    }
    s->send_next(c);
    return CHANNEL_RC_OK;
  }

  Record* record_ = nullptr;
  bool enabled_ = false;
  bool files_ = false;
  std::string copy_;
  std::string contents_index_;
  std::string image_file_;
  std::vector<uint8_t> image_;
  std::string repeat_;
  std::optional<unsigned long> contents_;
  std::string named_option_, ask_option_;
  std::vector<Named> named_;
  std::vector<std::string> ask_names_;
  CliprdrServerContext* context_ = nullptr;

  std::mutex mu_;
  bool copied_ = false;
  std::deque<Ask> asks_;  // data requests: the first is out, the others follow its answer
  std::deque<Read> reads_;
  std::optional<Read> in_flight_;
};

}  // namespace

std::unique_ptr<Feature> make_clipboard_feature() {
  return std::make_unique<Clipboard>();
}

}  // namespace tarnhollow::test_rdp_server
