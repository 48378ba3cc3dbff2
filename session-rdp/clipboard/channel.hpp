// The clipboard inside the session: the local clipboard component started with the window, the
// backend that sits between the channel processor and that component (adding the file side),
// the "cliprdr" static channel of one connection attempt, and the session thread's handling of
// the component's messages and of the periodic time-out sweep.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rdp/active.hpp"
#include "rdp/cliprdr.hpp"
#include "rdp/svc.hpp"
#include "session-rdp/clipboard/command.hpp"
#include "session-rdp/clipboard/files.hpp"
#include "session-rdp/clipboard/local.hpp"
#include "session-rdp/command_queue.hpp"

namespace tarnhollow::session_rdp::clipboard {

// The way from the clipboard side to the session thread: one sending end of the command queue.
// A message sent after the session thread is gone is dropped without a word.
class Proxy {
 public:
  explicit Proxy(CommandSender sender) : sender_(std::move(sender)) {}
  void send_clipboard_message(ClipboardCommand message) const;

 private:
  CommandSender sender_;
};

// The local data answers on their way from the local clipboard to the session thread. A server
// may ask for the local text as often as it likes; past MAX_PENDING bytes waiting, an answer is
// replaced by a failure answer.
class LocalAnswers {
 public:
  static constexpr size_t MAX_PENDING = 64u << 20;
  // Called by the local side for each answer: counts it, or turns it into a failure.
  void admit(clip::FormatData& answer);
  // Called by the session thread once an answer left; `bytes` is the room its data held.
  void sent(size_t bytes);
  size_t pending() const { return pending_.load(); }

 private:
  std::atomic<size_t> pending_{0};
  std::atomic<bool> warned_{false};
};

// One per connection attempt: passes the processor's events on to the local clipboard and
// answers the file requests itself while file transfer is on.
class Backend {
 public:
  Backend(std::shared_ptr<LocalClipboard> inner, Proxy proxy, bool file_transfer,
          std::shared_ptr<LocalAnswers> local_answers = {});

  // Flags added to the client's capabilities (the processor adds long format names itself).
  uint32_t client_flags() const;
  // One event of the processor.
  void on_event(rdp::cliprdr::Event event);
  // The local clipboard's files as descriptors; nothing when file transfer is off, when the
  // clipboard holds no files or when none survives the walk. Publishes the offered list.
  std::optional<std::vector<rdp::cliprdr::FileDescriptor>> local_file_list();

  bool file_transfer() const { return files_.has_value(); }
  const FileTransferState* file_state() const { return files_ ? &*files_ : nullptr; }
  // A File Contents answer queued by this backend has been sent; `bytes` is the room its data
  // held (its capacity), as counted when it was queued.
  void contents_sent(size_t bytes);
  // A local data answer has been sent; `bytes` is the room its data held.
  void local_answer_sent(size_t bytes);

 private:
  void file_contents(const rdp::cliprdr::FileContentsRequest& request);

  std::shared_ptr<LocalClipboard> inner_;
  Proxy proxy_;
  std::optional<FileTransferState> files_;
  size_t pending_contents_ = 0;  // bytes held by answers queued and not yet sent
  std::shared_ptr<LocalAnswers> local_answers_;
};

// The "cliprdr" static channel: the protocol processor and its backend. A clipboard PDU that
// cannot be read is logged and skipped; it never ends the session.
class CliprdrChannel final : public rdp::svc::StaticChannel {
 public:
  using Clock = std::function<uint64_t()>;  // milliseconds of a monotonic clock
  explicit CliprdrChannel(std::unique_ptr<Backend> backend, Clock clock = {});
  std::string_view name() const override { return rdp::cliprdr::CHANNEL_NAME; }
  Result<std::vector<std::vector<uint8_t>>> process(std::span<const uint8_t> message) override;
  // A message too large to hold is read and dropped: only a Format Data Response can be that
  // large, and the paste waiting for it fails at once.
  size_t oversized_head() const override { return 8; }
  Result<std::vector<std::vector<uint8_t>>> process_oversized(std::span<const uint8_t> head,
                                                              size_t length) override;

  rdp::cliprdr::CliprdrClient& processor() { return processor_; }
  Backend& backend() { return *backend_; }
  uint64_t now() const;

 private:
  std::unique_ptr<Backend> backend_;
  rdp::cliprdr::CliprdrClient processor_;
  Clock clock_;
};

// Builds the backend and the channel of each connection attempt. Owned by the session thread
// once the window has started the clipboard.
struct ClipboardBackendFactory {
  std::shared_ptr<LocalClipboard> component;
  CommandSender sender;
  bool file_transfer = false;
  std::shared_ptr<LocalAnswers> local_answers = std::make_shared<LocalAnswers>();

  std::unique_ptr<Backend> build_backend() const;
  std::unique_ptr<rdp::svc::StaticChannel> build_channel() const;
};

// Starts the local clipboard on `display` (the default display when empty). Nothing when it
// cannot be started: the session then runs without a clipboard channel.
using ComponentStarter =
    std::function<Result<std::shared_ptr<LocalClipboard>>(std::function<void(ClipboardCommand)>)>;
std::optional<std::pair<std::shared_ptr<LocalClipboard>, ClipboardBackendFactory>> start_clipboard(
    const CommandSender& sender, bool file_transfer, const std::string& display = {},
    const ComponentStarter& starter = {});

// The session thread's side, inside the active session loop: a message of the clipboard side,
// and the periodic sweep. Each returns the frame to send, or nothing; neither fails.
std::optional<std::vector<uint8_t>> clipboard_on_message(rdp::ActiveStage& stage,
                                                         ClipboardCommand message);
std::optional<std::vector<uint8_t>> clipboard_sweep(rdp::ActiveStage& stage);

}  // namespace tarnhollow::session_rdp::clipboard
