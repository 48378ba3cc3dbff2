/*
 * Offers local files to the remote side and reads them back on request. A walk over the copied
 * paths yields two parallel lists, the descriptors the server sees and the records needed to
 * reopen each file, so a request's index is valid for both. The state keeps the latest list of
 * records, and a lock holds on to an older one under the server's id. A read reopens the file and
 * checks that it is still the one recorded before giving any bytes. Clipboard text naming the
 * files is parsed here as well.
 */
#include "session-rdp/clipboard/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/log.hpp"
#include "rdp/wire.hpp"

namespace tarnhollow::session_rdp::clipboard {
namespace {

namespace cl = rdp::cliprdr;

constexpr char FILES_LOG_TARGET[] = "tarnhollow_session_rdp::clipboard::files";

// Seconds between 1601 and 1970 in FILETIME units.
constexpr uint64_t EPOCH_DIFFERENCE = 116444736000000000ull;

// FILETIME counts units of 100 ns. A time 1 s and 250 ns after 1970 gives 10000000 + 2 +
// EPOCH_DIFFERENCE; a time before 1970 gives no value.
std::optional<uint64_t> filetime(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 10'000'000u +
         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100u + EPOCH_DIFFERENCE;
}

// Names are bytes on Linux: what is not valid UTF-8 becomes U+FFFD.
std::string valid_text(const std::string& name) {
  return rdp::wire::from_utf16le(rdp::wire::utf16le(name));
}

// The protocol's name limit counts UTF-16 units, not bytes: "é" is two bytes in UTF-8 but one
// unit.
size_t utf16_units(std::string_view text) {
  return rdp::wire::utf16le(text).size() / 2;
}

// Meant for a single name. A joined relative path would fail the test, since its separator is a
// backslash.
bool forbidden(std::string_view name) {
  return name.find_first_of("\"*/:<>?\\|") != std::string_view::npos;
}

// Closes the descriptor on whichever return path read_file_contents takes.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Two codes also stand for refusals made in this file: ESTALE for an entry that is no longer the
// recorded regular file, EBUSY for an answer over the budget.
const char* describe(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return "entity not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case ELOOP:
      return "symbolic link refused";
    case EISDIR:
      return "is a directory";
    case ESTALE:
      return "file changed since it was offered";
    case EBUSY:
      return "too many answers waiting";
    default:
      return "input/output error";
  }
}

ContentsAnswer refuse(uint32_t stream_id, int err) {
  log::warn(FILES_LOG_TARGET, "clipboard: arquivo indisponível para a sessão",
            {{"erro", describe(err)}});
  return {stream_id, {}, true};
}

// Opens the offered file for reading: the copied item as named (links followed there, as the
// person chose it), each level below it without following links, and only while it is still
// the regular file the walk recorded. Returns the descriptor or -errno.
int open_offered(const OfferedFile& file) {
  // O_NONBLOCK keeps the open from hanging when a FIFO has taken the file's place; such an entry
  // is then refused by the type check.
  constexpr int OPEN_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd;
  if (file.components.empty()) {
    fd = ::open(file.top.c_str(), OPEN_FLAGS);
  } else {
    fd = ::open(file.top.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    // Goes down one name at a time relative to the folder just opened, so a folder swapped for a
    // link is noticed at its own level. Only one descriptor is open between steps.
    for (size_t i = 0; fd >= 0 && i < file.components.size(); ++i) {
      const bool last = i + 1 == file.components.size();
      int next = ::openat(
          fd, file.components[i].c_str(),
          last ? OPEN_FLAGS | O_NOFOLLOW : O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
      const int saved = errno;
      ::close(fd);
      fd = next;
      // Closing the parent may change errno, and the check after the loop needs the value left by
      // openat.
      errno = saved;
    }
  }
  // Linux reports ENOTDIR for a link opened with both O_DIRECTORY and O_NOFOLLOW, so below the top
  // that code is turned into the link refusal.
  if (fd < 0) return errno == ENOTDIR && !file.components.empty() ? -ELOOP : -errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    return -saved;
  }
  int err = 0;
  if (S_ISDIR(st.st_mode)) {
    // Folders are in the list too, so the server can ask for the contents of one.
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode) || st.st_dev != file.device || st.st_ino != file.inode) {
    err = ESTALE;
  }
  if (err != 0) {
    ::close(fd);
    return -err;
  }
  return fd;
}

}  // namespace

// Appends the item and then, for a folder, its contents, so a parent stands before its children.
// What cannot be read, named or held within the limits is skipped without failing the walk.
void build_file_list(const std::filesystem::path& path, const OfferedFile* parent,
                     const std::string& relative, int depth, std::vector<WalkEntry>& entries) {
  if (depth > MAX_DEPTH || entries.size() >= cl::MAX_FILES) return;
  struct stat st {};
  // Links below the copied item are left out, which matches the O_NOFOLLOW in open_offered and
  // keeps a link to a parent folder from looping the walk.
  if (depth > 0) {
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;
  }
  if (::stat(path.c_str(), &st) != 0) return;
  std::filesystem::path clean = path;
  while (clean.has_relative_path() && !clean.has_filename()) clean = clean.parent_path();
  const std::string raw_name = clean.filename().string();
  if (raw_name.empty() || raw_name == "." || raw_name == "..") return;
  // Checked again after the conversion: whatever the bytes were, the session must never be
  // offered a name that means "this folder" or "the one above".
  const std::string name = valid_text(raw_name);
  if (name.empty() || name == "." || name == "..") return;
  // For "b.txt" inside the copied folder "a" this is "a\b.txt", the form in which the server
  // rebuilds the tree.
  const std::string rel = relative.empty() ? name : relative + "\\" + name;
  if (forbidden(name) || utf16_units(rel) > cl::MAX_FILE_NAME_UNITS) {
    log::warn(FILES_LOG_TARGET, "clipboard: arquivo com nome inválido para a sessão, ignorado");
    return;
  }
  WalkEntry entry;
  entry.descriptor.name = rel;
  entry.descriptor.last_write_time = filetime(st);
  if (parent) {
    entry.file.top = parent->top;
    entry.file.components = parent->components;
    // The raw bytes are kept for opening the file, because the converted name may no longer match
    // the one on disk.
    entry.file.components.push_back(raw_name);
  } else {
    entry.file.top = clean;
  }
  entry.file.device = st.st_dev;
  entry.file.inode = st.st_ino;
  if (!S_ISDIR(st.st_mode)) {
    entry.descriptor.attributes = cl::FILE_ATTRIBUTE_NORMAL;
    entry.descriptor.size = static_cast<uint64_t>(st.st_size);
    entries.push_back(std::move(entry));
    return;
  }
  entry.descriptor.attributes = cl::FILE_ATTRIBUTE_DIRECTORY;
  entry.file.directory = true;
  // A copy, since the recursion grows entries and a reference into it could dangle after a
  // reallocation.
  const OfferedFile self = entry.file;
  entries.push_back(std::move(entry));
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return;
  // The names are gathered and the folder closed before going deeper, so open folders do not pile
  // up with the depth.
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view n = d->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());  // bytes in UTF-8 order
  for (const auto& n : names) build_file_list(path / n, &self, rel, depth + 1, entries);
}

std::vector<cl::FileDescriptor> collect_local_files(
    FileTransferState& state, const std::vector<std::filesystem::path>& paths) {
  std::vector<WalkEntry> entries;
  for (const auto& p : paths) build_file_list(p, nullptr, "", 0, entries);
  log::info(FILES_LOG_TARGET, "clipboard: arquivos locais",
            {{"entradas", std::to_string(entries.size())}});
  std::vector<cl::FileDescriptor> descriptors;
  auto offered = std::make_shared<std::vector<OfferedFile>>();
  for (auto& e : entries) {
    descriptors.push_back(std::move(e.descriptor));
    offered->push_back(std::move(e.file));
  }
  // Replaces the pointer and leaves the old list untouched, so locks taken on it still see the
  // same files.
  state.offered = std::move(offered);
  return descriptors;
}

ContentsAnswer read_file_contents(const FileTransferState& state,
                                  const cl::FileContentsRequest& request, size_t budget) {
  const uint32_t id = request.stream_id;
  // An unknown lock id falls back to the current list instead of failing.
  OfferedList list = state.offered;
  if (request.clip_data_id) {
    if (auto it = state.locked.find(*request.clip_data_id); it != state.locked.end())
      list = it->second;
  }
  if (!list || request.index < 0 || static_cast<size_t>(request.index) >= list->size())
    return refuse(id, ENOENT);
  const int fd = open_offered((*list)[static_cast<size_t>(request.index)]);
  if (fd < 0) return refuse(id, -fd);
  FdCloser closer{fd};
  if (request.flags & cl::FILECONTENTS_SIZE) {
    // The size answer is 8 bytes long and counts against the budget like file data.
    if (budget < 8) return refuse(id, EBUSY);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(id, errno);
    rdp::wire::Writer w(8);
    w.u64(static_cast<uint64_t>(st.st_size));
    auto bytes = w.view();
    return {id, std::vector<uint8_t>(bytes.begin(), bytes.end()), false};
  }
  // Only what the file can give is allocated: a request for 4 GiB of a 5-byte file holds 5
  // bytes while its answer waits to be sent.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(id, errno);
  const uint64_t size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  // For a file of 5 bytes read from position 2, 3 are left. At or past the end nothing is left,
  // and the answer is an empty success.
  const uint64_t left = request.position < size ? size - request.position : 0;
  const size_t want = static_cast<size_t>(
      std::min<uint64_t>({request.requested, static_cast<uint64_t>(cl::MAX_RANGE), left}));
  if (want > budget) return refuse(id, EBUSY);
  std::vector<uint8_t> data(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t n =
        ::pread(fd, data.data() + got, want - got, static_cast<off_t>(request.position + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(id, errno);
    }
    // End of file came before the expected length; the bytes read so far are still a valid answer.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The file shrank meanwhile: keep no more room than the bytes read.
  if (got < want) data = std::vector<uint8_t>(data.begin(), data.begin() + got);
  return {id, std::move(data), false};
}

// Shares the list instead of copying it. Locking an id again moves it to the list offered now.
void lock(FileTransferState& state, uint32_t clip_data_id) {
  state.locked[clip_data_id] = state.offered;
}

void unlock(FileTransferState& state, uint32_t clip_data_id) {
  state.locked.erase(clip_data_id);
}

namespace {
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::vector<std::filesystem::path> paths_from_uri_list(std::string_view text) {
  std::vector<std::filesystem::path> paths;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Besides URI list comments, this drops the action word that some file managers put on the
    // first line.
    if (line.empty() || line.front() == '#' || line == "copy" || line == "cut") continue;
    std::string_view rest;
    if (line.starts_with("file://")) {
      rest = line.substr(7);
      // Only this machine: an empty host or localhost.
      if (rest.starts_with("localhost/")) rest.remove_prefix(9);
      if (!rest.starts_with('/')) continue;
    } else {
      continue;
    }
    std::string path;
    bool bad = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      // A percent sign without two hex digits after it is kept as it stands, so "50%" comes
      // through unchanged.
      if (rest[i] == '%' && i + 2 < rest.size() + 0 && hex(rest[i + 1]) >= 0 &&
          hex(rest[i + 2]) >= 0) {
        const char c = static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
        // A zero byte would end the name early in the system calls and point to another file, so
        // the whole line is dropped.
        if (c == '\0') bad = true;
        path.push_back(c);
        i += 2;
      } else {
        path.push_back(rest[i]);
      }
    }
    if (!bad) paths.emplace_back(path);
  }
  return paths;
}

}  // namespace tarnhollow::session_rdp::clipboard
