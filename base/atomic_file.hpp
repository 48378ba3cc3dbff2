// Whole-file reads and replacements. A file is rewritten by writing a temporary file in the
// same folder and renaming it over the old one, so a reader sees the old or the new content,
// never a part.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::atomic_file {

// The kind of a failed system call: the errno value. Its text is the system's text.
struct SystemError {
  int code;
};
Error system_error(int code);

// The whole content of `path`, which must not be a symbolic link (ELOOP); a failure has the
// kind SystemError (ENOENT when missing).
Result<std::vector<uint8_t>> read(const std::filesystem::path& path);

// A new content for `target`, written into a temporary file beside it and put in place only by
// commit(). Dropped without commit, the temporary file is removed and `target` is untouched.
class Pending {
 public:
  static Result<Pending> create(const std::filesystem::path& target, mode_t mode = 0600);
  Pending(Pending&& o) noexcept;
  Pending& operator=(Pending&&) = delete;
  Pending(const Pending&) = delete;
  ~Pending();

  // Appends the bytes (interrupted writes are resumed).
  Status write(std::span<const uint8_t> bytes);
  Status write(std::string_view bytes);
  // Flushes the data to disk and renames the temporary file over `target`.
  Status commit();

 private:
  Pending(int fd, std::filesystem::path temp, std::filesystem::path target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  void discard();
  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path target_;
};

// create + write + commit.
Status write(const std::filesystem::path& target, std::string_view content, mode_t mode = 0600);

// Deletes `path`; a file that does not exist counts as success.
Status remove_if_exists(const std::filesystem::path& path);

}  // namespace tarnhollow::atomic_file
