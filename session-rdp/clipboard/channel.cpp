/*
 * Carries clipboard traffic between the RDP session and the local clipboard in both directions.
 * Server messages enter through process, which runs the protocol processor, hands its events to
 * the backend and returns the replies. The local side's messages are queued as commands through
 * Proxy, and clipboard_on_message later turns them into frames on the session thread. Data answers
 * waiting in that queue are counted by buffer capacity when queued and uncounted when taken out,
 * so both ends must use the same measure. Failures are logged rather than passed on to the
 * session.
 */
#include "session-rdp/clipboard/channel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/log.hpp"
#include "session-rdp/clipboard/x11.hpp"

namespace tarnhollow::session_rdp::clipboard {

namespace cl = rdp::cliprdr;

namespace {

// File Contents answers wait in the command queue until the session loop sends them; a server
// that asks faster than they leave is refused beyond this much data waiting.
constexpr size_t MAX_PENDING_CONTENTS = 64u << 20;

// A server that keeps sending format lists too large to hold is told once in the log.
std::atomic<bool> refused_list_warned{false};

// The processor answers a server's format list that is too large to hold (too many formats,
// too long a name) with a failed Format List Response.
bool refuses_format_list(const rdp::wire::Messages& messages) {
  // A clipboard message starts with its type and its flags, each 16 bits little-endian, so a
  // refusal begins with the bytes 03 00 02 00. An acceptance begins 03 00 01 00 and does not
  // match.
  constexpr uint8_t FORMAT_LIST_RESPONSE = 3, RESPONSE_FAIL = 2;
  return std::any_of(messages.begin(), messages.end(), [](const std::vector<uint8_t>& m) {
    return m.size() >= 4 && m[0] == FORMAT_LIST_RESPONSE && m[1] == 0 && m[2] == RESPONSE_FAIL &&
           m[3] == 0;
  });
}

const char* flag(bool b) {
  return b ? "true" : "false";
}

// The clipboard channel and its position in the connection's channel set. The index means nothing
// while channel is null.
struct Found {
  CliprdrChannel* channel = nullptr;
  size_t index = 0;
};

// The index goes along with the pointer because channel_frames addresses a channel by its
// position. The cast skips a channel that bears the right name but is of another type.
Found find_channel(rdp::ActiveStage& stage) {
  const auto& set = stage.connection().channels;
  if (!set) return {};
  for (size_t i = 0; i < set->size(); ++i)
    if (set->at(i).name() == cl::CHANNEL_NAME)
      if (auto* c = dynamic_cast<CliprdrChannel*>(&set->at(i))) return {c, i};
  return {};
}

// The messages of one processor operation as one frame for the session to write.
std::optional<std::vector<uint8_t>> send_cliprdr_messages(rdp::ActiveStage& stage, size_t index,
                                                          const Result<rdp::wire::Messages>& r) {
  // Takes the whole Result so that callers can pass a processor call straight in; an error ends
  // here as a log line and no frame.
  if (!r) {
    log::warn(LOG_TARGET, "clipboard: " + r.error().chain());
    return std::nullopt;
  }
  if (r->empty()) return std::nullopt;
  std::vector<uint8_t> frame;
  for (const auto& m : *r) {
    auto f = stage.channel_frames(index, m);
    // The frames gathered so far are given up as well, so that a part of an operation is not sent
    // alone.
    if (f.empty()) {
      log::warn(LOG_TARGET, "clipboard: o canal cliprdr não foi aberto pelo servidor");
      return std::nullopt;
    }
    frame.insert(frame.end(), f.begin(), f.end());
  }
  return frame;
}

}  // namespace

void Proxy::send_clipboard_message(ClipboardCommand message) const {
  (void)sender_.send(command::Clipboard{std::make_shared<ClipboardCommand>(std::move(message))});
}

// Reserves the answer's room with a compare-and-swap loop, because the local side adds to the
// count while the session thread subtracts from it. With 60 MiB waiting, an answer of 10 MiB would
// make 70, over the limit of 64, and becomes a failure; with nothing waiting, even 80 MiB is
// admitted.
void LocalAnswers::admit(clip::FormatData& answer) {
  if (answer.error) return;
  const size_t bytes = answer.data.capacity();
  // A failed exchange reloads this value, so the limit is tested again against the fresh count.
  size_t now = pending_.load();
  do {
    // One answer alone always passes: its size is bounded where it is read.
    if (now != 0 && now + bytes > MAX_PENDING) {
      if (!warned_.exchange(true))
        log::warn(LOG_TARGET, "clipboard: respostas locais demais à espera, recusadas",
                  {{"bytes", std::to_string(now)}});
      // The replacement holds no buffer, so sent later subtracts nothing for it, and the server
      // still gets a reply to its request.
      answer = clip::FormatData{{}, true};
      return;
    }
  } while (!pending_.compare_exchange_weak(now, now + bytes));
}

// Subtracts no more than what is counted: the count is unsigned, and going below zero would wrap
// it to a huge value that makes admit refuse later answers.
void LocalAnswers::sent(size_t bytes) {
  size_t now = pending_.load();
  while (!pending_.compare_exchange_weak(now, now - std::min(now, bytes))) {
  }
}

Backend::Backend(std::shared_ptr<LocalClipboard> inner, Proxy proxy, bool file_transfer,
                 std::shared_ptr<LocalAnswers> local_answers)
    : inner_(std::move(inner)), proxy_(std::move(proxy)), local_answers_(std::move(local_answers)) {
  // From here on, files_ holding a value is what says that file transfer is on; the other methods
  // test it and not the argument.
  if (file_transfer) files_.emplace();
}

// The channel's constructor reads these flags once, before any event can reset files_. Without the
// file side nothing is added.
uint32_t Backend::client_flags() const {
  if (!files_) return 0;
  return cl::CB_STREAM_FILECLIP_ENABLED | cl::CB_FILECLIP_NO_FILE_PATHS | cl::CB_CAN_LOCK_CLIPDATA |
         cl::CB_HUGE_FILE_SUPPORT_ENABLED;
}

// Walks the local files afresh on each call and replaces the offered list, so the server's file
// indexes refer to the latest walk unless it locked an older one. With no files on the clipboard
// it returns before the walk and leaves the offered list as it was.
std::optional<std::vector<cl::FileDescriptor>> Backend::local_file_list() {
  if (!files_ || !inner_) return std::nullopt;
  const auto paths = inner_->local_files();
  if (paths.empty()) return std::nullopt;
  auto descriptors = collect_local_files(*files_, paths);
  if (descriptors.empty()) return std::nullopt;
  return descriptors;
}

// The counter needs no atomic because answers are queued and uncounted on the session thread
// alone. The clamp keeps it from wrapping below zero.
void Backend::contents_sent(size_t bytes) {
  pending_contents_ -= std::min(pending_contents_, bytes);
}

void Backend::local_answer_sent(size_t bytes) {
  if (local_answers_) local_answers_->sent(bytes);
}

// The answer starts out as an error, so a request that comes while the file side is off is still
// answered under its stream id. The read gets the room left below the limit as its budget: with 60
// MiB waiting it may hold 4 MiB, and at the limit or beyond, nothing.
void Backend::file_contents(const cl::FileContentsRequest& request) {
  clip::FileContents answer{request.stream_id, {}, true};
  if (files_) {
    auto read = read_file_contents(
        *files_, request,
        pending_contents_ < MAX_PENDING_CONTENTS ? MAX_PENDING_CONTENTS - pending_contents_ : 0);
    answer.data = std::move(read.data);
    answer.error = read.error;
  }
  // What waits is counted as held (the buffer's room), not as the bytes it carries.
  pending_contents_ += answer.data.capacity();
  proxy_.send_clipboard_message({std::move(answer)});
}

// Picks the branch by event type at compile time; an event type without a branch is passed over
// silently. The visitor takes a non-const reference so that formats and data can be moved out
// instead of copied.
void Backend::on_event(cl::Event event) {
  std::visit(
      [this](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, cl::NegotiatedCapabilities>) {
          // A server that cannot stream files: no file side for this connection.
          if (!(e.flags & cl::CB_STREAM_FILECLIP_ENABLED)) files_.reset();
        } else if constexpr (std::is_same_v<E, cl::FormatListRequested>) {
          if (inner_) inner_->announce_local();
        } else if constexpr (std::is_same_v<E, cl::Ready>) {
          // Files already on the local clipboard are offered without a new copy.
          if (auto files = local_file_list())
            proxy_.send_clipboard_message({clip::CopyFiles{std::move(*files)}});
        } else if constexpr (std::is_same_v<E, cl::RemoteCopy>) {
          // Files copied on the remote side are not brought here.
          const bool remote_files = std::any_of(
              e.formats.begin(), e.formats.end(),
              [](const cl::Format& f) { return f.name == cl::FILE_GROUP_DESCRIPTOR_W; });
          // One file format among the others empties the whole list, so text copied along with
          // files is not offered locally either.
          if (inner_)
            inner_->remote_copy(remote_files ? std::vector<cl::Format>{} : std::move(e.formats));
        } else if constexpr (std::is_same_v<E, cl::FormatDataRequested>) {
          if (inner_) inner_->local_data_requested(e.format_id);
        } else if constexpr (std::is_same_v<E, cl::FormatDataReceived>) {
          if (inner_) inner_->remote_data(e.format_id, e.ok, std::move(e.data));
        } else if constexpr (std::is_same_v<E, cl::FileContentsRequested>) {
          file_contents(e.request);
        } else if constexpr (std::is_same_v<E, cl::Locked>) {
          if (files_) lock(*files_, e.clip_data_id);
        } else if constexpr (std::is_same_v<E, cl::Unlocked>) {
          if (files_) unlock(*files_, e.clip_data_id);
        }
      },
      event);
}

// The processor's settings read the backend's flags, and members initialise in declaration order,
// so backend_ must stay declared before processor_.
CliprdrChannel::CliprdrChannel(std::unique_ptr<Backend> backend, Clock clock)
    : backend_(std::move(backend)),
      processor_(cl::Settings{backend_->client_flags(), 60'000, 7'200'000, 60'000}),
      clock_(std::move(clock)) {}

// Incoming messages, paste requests and sweeps all take their time from here, so the processor
// compares readings of one clock. The steady clock does not jump when the system time is set.
uint64_t CliprdrChannel::now() const {
  if (clock_) return clock_();
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

Result<std::vector<std::vector<uint8_t>>> CliprdrChannel::process(
    std::span<const uint8_t> message) {
  // Taken before the call so that the warning appears only when the count leaves zero, not at each
  // further repeat.
  const uint64_t ignored = processor_.ignored_monitor_ready();
  auto out = processor_.process(message, now());
  if (ignored == 0 && processor_.ignored_monitor_ready() > 0)
    log::warn(LOG_TARGET, "clipboard: MonitorReady repetido cedo demais, ignorado");
  // The exchange stands last in the condition so that only a real refusal sets the flag, which is
  // shared by all channels of the process.
  if (out && refuses_format_list(out->messages) && !refused_list_warned.exchange(true)) {
    log::warn(LOG_TARGET, "clipboard: lista de formatos do servidor grande demais, recusada");
  }
  if (!out) {
    // One unreadable clipboard PDU costs the clipboard that PDU, not the session.
    log::warn(LOG_TARGET, "clipboard: " + out.error().chain());
    return std::vector<std::vector<uint8_t>>{};
  }
  // Answers that the backend queues while handling these events go through the command queue and
  // are not part of the returned messages.
  for (auto& e : out->events) backend_->on_event(std::move(e));
  return std::move(out->messages);
}

Result<std::vector<std::vector<uint8_t>>> CliprdrChannel::process_oversized(
    std::span<const uint8_t>, size_t length) {
  log::warn(LOG_TARGET, "clipboard: dados remotos grandes demais, descartados",
            {{"bytes", std::to_string(length)}});
  // The paste waiting for the dropped data is ended through the normal event path, so it need not
  // run into its time-out.
  if (auto given_up = processor_.give_up_request()) backend_->on_event(std::move(*given_up));
  return std::vector<std::vector<uint8_t>>{};
}

// Each call gives a backend with file state and file counter of its own, while the local component
// and the count of local answers are shared between connections.
std::unique_ptr<Backend> ClipboardBackendFactory::build_backend() const {
  return std::make_unique<Backend>(component, Proxy(sender), file_transfer, local_answers);
}

std::unique_ptr<rdp::svc::StaticChannel> ClipboardBackendFactory::build_channel() const {
  return std::make_unique<CliprdrChannel>(build_backend());
}

std::optional<std::pair<std::shared_ptr<LocalClipboard>, ClipboardBackendFactory>> start_clipboard(
    const CommandSender& sender, bool file_transfer, const std::string& display,
    const ComponentStarter& starter) {
  Proxy proxy(sender);
  auto answers = std::make_shared<LocalAnswers>();
  auto sink = [proxy, answers](ClipboardCommand c) {
    // The answer must be counted before it is queued. Otherwise the session thread could subtract
    // it first, and its bytes would then stay in the count.
    if (auto* data = std::get_if<clip::FormatData>(&c.kind)) answers->admit(*data);
    proxy.send_clipboard_message(std::move(c));
  };
  // The lambda names its return type because its two returns differ and both arms of the
  // conditional need a common type.
  Result<std::shared_ptr<LocalClipboard>> component =
      starter ? starter(sink) : [&]() -> Result<std::shared_ptr<LocalClipboard>> {
    auto x11 = X11Clipboard::start(display, sink);
    if (!x11) return fail(std::move(x11).error());
    return std::shared_ptr<LocalClipboard>(std::move(*x11));
  }();
  if (!component) {
    log::warn(LOG_TARGET, "área de transferência indisponível: " + component.error().chain());
    return std::nullopt;
  }
  auto local = *component;
  return std::make_pair(local, ClipboardBackendFactory{local, sender, file_transfer, answers});
}

// Turns one queued command into a processor call and the resulting messages into a frame. When the
// connection has no clipboard channel, the command is dropped.
std::optional<std::vector<uint8_t>> clipboard_on_message(rdp::ActiveStage& stage,
                                                         ClipboardCommand message) {
  auto [channel, index] = find_channel(stage);
  if (!channel) return std::nullopt;
  auto& processor = channel->processor();
  auto& backend = channel->backend();
  return std::visit(
      [&](auto& m) -> std::optional<std::vector<uint8_t>> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, clip::CopyFormats>) {
          const bool has_files =
              std::any_of(m.formats.begin(), m.formats.end(),
                          [](const cl::Format& f) { return f.id == cl::CF_HDROP; });
          // Copied files go out as a file list. If the walk leaves nothing to offer, or the
          // processor refuses the list, control falls through and the plain formats are announced,
          // so the server still learns of the copy.
          if (has_files) {
            if (auto files = backend.local_file_list()) {
              auto r = processor.announce_files(*files);
              if (r) return send_cliprdr_messages(stage, index, r);
              log::warn(LOG_TARGET,
                        "clipboard: lista de arquivos não enviada: " + r.error().chain());
            }
          }
          log::info(LOG_TARGET, "clipboard: FormatList enviada",
                    {{"formatos", std::to_string(m.formats.size())}});
          return send_cliprdr_messages(stage, index, processor.announce_formats(m.formats));
        } else if constexpr (std::is_same_v<M, clip::FormatData>) {
          log::info(LOG_TARGET, "clipboard: FormatDataResponse enviada",
                    {{"bytes", std::to_string(m.data.size())}, {"erro", flag(m.error)}});
          // Uncounted by capacity, as admit counted it, and before the reply is built, so the room
          // is given back even when no frame comes out.
          backend.local_answer_sent(m.data.capacity());
          return send_cliprdr_messages(stage, index, processor.respond_data(!m.error, m.data));
        } else if constexpr (std::is_same_v<M, clip::PasteRequest>) {
          log::info(LOG_TARGET, "clipboard: FormatDataRequest enviado",
                    {{"formato", std::to_string(m.format_id)}});
          // The request is stamped with the same clock that clipboard_sweep passes to the
          // processor.
          return send_cliprdr_messages(stage, index,
                                       processor.request_data(m.format_id, channel->now()));
        } else if constexpr (std::is_same_v<M, clip::FileContents>) {
          log::info(LOG_TARGET, "clipboard: FileContentsResponse enviada",
                    {{"bytes", std::to_string(m.data.size())}, {"erro", flag(m.error)}});
          backend.contents_sent(m.data.capacity());
          return send_cliprdr_messages(
              stage, index, processor.respond_file_contents(m.stream_id, !m.error, m.data));
        } else if constexpr (std::is_same_v<M, clip::CopyFiles>) {
          log::info(LOG_TARGET, "clipboard: lista de arquivos enviada",
                    {{"arquivos", std::to_string(m.files.size())}});
          return send_cliprdr_messages(stage, index, processor.announce_files(m.files));
        } else {
          // Breaks the build when ClipboardCommand gains an alternative that has no branch here,
          // instead of letting it pass as a failure.
          static_assert(std::is_same_v<M, clip::Failure>);
          log::warn(LOG_TARGET, "clipboard: " + m.message);
          return std::nullopt;
        }
      },
      message.kind);
}

// Events go to the backend as they do in process. The sweep itself cannot fail, so its messages
// are wrapped in a Result only to share the framing code; with no messages there is no frame.
std::optional<std::vector<uint8_t>> clipboard_sweep(rdp::ActiveStage& stage) {
  auto [channel, index] = find_channel(stage);
  if (!channel) return std::nullopt;
  auto out = channel->processor().sweep(channel->now());
  for (auto& e : out.events) channel->backend().on_event(std::move(e));
  return send_cliprdr_messages(stage, index, Result<rdp::wire::Messages>(std::move(out.messages)));
}

}  // namespace tarnhollow::session_rdp::clipboard
