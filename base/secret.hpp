// Buffers for secrets (tokens, keys, passwords, verifiers, proofs): their memory is wiped
// over its whole capacity when they are freed, cleared or grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnhollow {

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot drop.
void wipe(void* data, size_t size);
void wipe(std::string& s);  // whole capacity, then clears
void wipe(std::vector<uint8_t>& v);

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { assign(text); }
  // Takes over `text` without copying; the moved-from string is left empty.
  static SecretString adopt(std::string&& text);
  SecretString(const SecretString& o) { assign(o.view()); }
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.s_.clear(); }
  SecretString& operator=(const SecretString& o);
  SecretString& operator=(SecretString&& o) noexcept;
  ~SecretString() { wipe(s_); }

  void assign(std::string_view text);
  void append(std::string_view text);
  void push_back(char c);
  void clear() { wipe(s_); }
  // Room for `n` bytes in one block, so that a known size is written without growing.
  void reserve(size_t n) { reserve_for(n); }

  std::string_view view() const { return s_; }
  const char* c_str() const { return s_.c_str(); }
  const char* data() const { return s_.data(); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  bool operator==(const SecretString& o) const { return s_ == o.s_; }

 private:
  void reserve_for(size_t n);
  std::string s_;
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : v_(n) {}
  explicit SecretBytes(std::span<const uint8_t> bytes) : v_(bytes.begin(), bytes.end()) {}
  static SecretBytes adopt(std::vector<uint8_t>&& bytes);
  SecretBytes(const SecretBytes& o) : v_(o.v_) {}
  SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(v_); }

  uint8_t* data() { return v_.data(); }
  const uint8_t* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void resize(size_t n);
  std::span<const uint8_t> span() const { return v_; }
  std::span<uint8_t> span() { return v_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(v_.data()), v_.size()}; }
  bool operator==(const SecretBytes& o) const { return v_ == o.v_; }

 private:
  std::vector<uint8_t> v_;
};

}  // namespace tarnhollow
