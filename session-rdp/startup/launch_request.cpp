/*
 * Reads one request line from a descriptor into storage that is zeroed before it is released, then
 * parses it. The buffer fills in place and doubles when full, and its text is valid only until the
 * wipe that follows the parse or a failed read.
 */
#include "session-rdp/startup/launch_request.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace tarnhollow::session_rdp {

WipedLineBuffer::WipedLineBuffer(size_t reserve)
    : storage_(new char[reserve == 0 ? 1 : reserve]()), capacity_(reserve == 0 ? 1 : reserve) {}

WipedLineBuffer::~WipedLineBuffer() {
  wipe_all();
}

void WipedLineBuffer::wipe_all() {
  wipe(storage_.get(), capacity_);
  size_ = 0;
}

void WipedLineBuffer::grow() {
  const size_t bigger = capacity_ * 2;
  std::unique_ptr<char[]> next(new char[bigger]());
  // Only the used bytes move, but the old block is wiped whole before the assignment frees it.
  std::memcpy(next.get(), storage_.get(), size_);
  wipe(storage_.get(), capacity_);
  storage_ = std::move(next);
  capacity_ = bigger;
}

Status WipedLineBuffer::read_line(int fd, size_t limit) {
  size_ = 0;
  while (true) {
    // With the default sizes the storage doubles twice, from 262144 to 1048576 bytes, and this
    // check ends the loop before a third time.
    if (size_ >= limit)
      return fail(Error::of(LineTooLong{limit}, fmt::format("pedido maior que {} bytes", limit)));
    if (size_ == capacity_) grow();
    ssize_t n = ::read(fd, storage_.get() + size_, capacity_ - size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    const char* start = storage_.get() + size_;
    const void* nl = std::memchr(start, '\n', static_cast<size_t>(n));
    // With 5 bytes held and "ab\ncd" just read, the line ends at 5 + 2 + 1 = 8 and the 2 bytes
    // after it are wiped.
    if (nl != nullptr) {
      // Whatever came after the line is no part of the request.
      const size_t line_end = size_ + static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      wipe(storage_.get() + line_end, size_ + static_cast<size_t>(n) - line_end);
      size_ = line_end;
      break;
    }
    size_ += static_cast<size_t>(n);
  }
  if (!text::is_utf8(text())) return fail("stream did not contain valid UTF-8");
  return {};
}

Result<Opening> read_launch_request(int fd, WipedLineBuffer& buffer) {
  if (auto read = buffer.read_line(fd); !read) {
    buffer.wipe_all();
    Error error = std::move(read).error();
    if (error.kind<LineTooLong>() != nullptr)
      return fail(std::move(error).context("credencial inválida recebida no stdin"));
    return fail(std::move(error));
  }
  auto opening = session_launch::read_opening(text::trim_space(buffer.text()));
  // Wiped before the result is looked at, so a failed parse leaves nothing behind either.
  buffer.wipe_all();
  if (!opening)
    return fail(std::move(opening).error().context("credencial inválida recebida no stdin"));
  return opening;
}

}  // namespace tarnhollow::session_rdp
