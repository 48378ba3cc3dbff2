// The executor's queue: unbounded, first in first out, any number of senders, one receiver.
// A send never blocks and fails only once the receiver is gone; a receive fails only when no
// sender is left.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnhollow::catalog::runtime {

template <class T>
class Channel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    size_t senders = 0;
    bool receiver = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone; the value is then dropped.
    bool send(T value) const {
      if (!s_) return false;
      {
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver) return false;
        s_->items.push_back(std::move(value));
      }
      s_->ready.notify_one();
      return true;
    }
    void reset() {
      if (!s_) return;
      bool last;
      {
        std::lock_guard lock(s_->mutex);
        last = --s_->senders == 0;
      }
      if (last) s_->ready.notify_all();
      s_.reset();
    }

   private:
    void attach() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks for the next value; none once no sender is left and nothing is queued.
    std::optional<T> receive() {
      std::unique_lock lock(s_->mutex);
      s_->ready.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (s_->items.empty()) return std::nullopt;
      T value = std::move(s_->items.front());
      s_->items.pop_front();
      return value;
    }
    // The next value without waiting, when there is one and `wanted` accepts it.
    template <class Pred>
    std::optional<T> try_receive_if(Pred&& wanted) {
      std::lock_guard lock(s_->mutex);
      if (s_->items.empty() || !wanted(s_->items.front())) return std::nullopt;
      T value = std::move(s_->items.front());
      s_->items.pop_front();
      return value;
    }
    // Like try_receive_if, but waits until `deadline` for a value while none is queued. Returns
    // at once when the next value is one `wanted` refuses.
    template <class Pred, class TimePoint>
    std::optional<T> receive_if_until(Pred&& wanted, TimePoint deadline) {
      std::unique_lock lock(s_->mutex);
      s_->ready.wait_until(lock, deadline, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (s_->items.empty() || !wanted(s_->items.front())) return std::nullopt;
      T value = std::move(s_->items.front());
      s_->items.pop_front();
      return value;
    }
    // Later sends fail; what is queued is dropped.
    void close() {
      if (!s_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(s_->mutex);
        s_->receiver = false;
        dropped.swap(s_->items);
      }
      s_.reset();
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> open() {
    auto shared = std::make_shared<Shared>();
    Sender sender(shared);
    return {std::move(sender), Receiver(std::move(shared))};
  }
};

}  // namespace tarnhollow::catalog::runtime
