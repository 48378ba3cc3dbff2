/*
 * Zeroes the memory of strings and byte vectors, and uses that to replace, grow and shrink the
 * contents of two owning types. Assignments wipe the current contents before the new ones go in.
 * Growth copies into a larger block and swaps it in, so that the old block can be wiped before it
 * is freed.
 */
#include "base/secret.hpp"

#include <string.h>

namespace tarnhollow {

void wipe(void* data, size_t size) {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

void wipe(std::string& s) {
  // The whole capacity: earlier, longer contents may still sit past size().
  wipe(s.data(), s.capacity());
  s.clear();
}

void wipe(std::vector<uint8_t>& v) {
  wipe(v.data(), v.capacity());
  v.clear();
}

SecretString SecretString::adopt(std::string&& text) {
  SecretString s;
  s.s_ = std::move(text);
  text.clear();
  return s;
}

SecretString& SecretString::operator=(const SecretString& o) {
  if (this != &o) assign(o.view());
  return *this;
}

SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    wipe(s_);
    s_ = std::move(o.s_);
    o.s_.clear();
  }
  return *this;
}

void SecretString::reserve_for(size_t n) {
  if (n <= s_.capacity()) return;
  // Grow by hand so the old block is wiped before it is freed.
  std::string bigger;
  // At least doubling keeps repeated one-character appends from copying each time: a full capacity
  // of 100 asked for 101 becomes 200.
  bigger.reserve(std::max(n, s_.capacity() * 2));
  bigger.assign(s_);
  wipe(s_);
  s_.swap(bigger);
}

void SecretString::assign(std::string_view text) {
  wipe(s_);
  reserve_for(text.size());
  s_.assign(text);
}

void SecretString::append(std::string_view text) {
  reserve_for(s_.size() + text.size());
  s_.append(text);
}

void SecretString::push_back(char c) {
  reserve_for(s_.size() + 1);
  s_.push_back(c);
}

SecretBytes SecretBytes::adopt(std::vector<uint8_t>&& bytes) {
  SecretBytes b;
  b.v_ = std::move(bytes);
  bytes.clear();
  return b;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    // The old bytes go first, since the copy may free this block to get a larger one.
    wipe(v_);
    v_ = o.v_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe(v_);
    v_ = std::move(o.v_);
    o.v_.clear();
  }
  return *this;
}

void SecretBytes::resize(size_t n) {
  if (n > v_.capacity()) {
    std::vector<uint8_t> bigger;
    bigger.reserve(n);
    bigger.assign(v_.begin(), v_.end());
    wipe(v_);
    v_.swap(bigger);
  }
  // Shrinking a vector only moves its end, so the cut tail is zeroed while it is still in range.
  if (n < v_.size()) wipe(v_.data() + n, v_.size() - n);
  v_.resize(n);
}

}  // namespace tarnhollow
