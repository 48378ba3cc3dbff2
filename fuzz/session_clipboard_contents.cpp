// The server asks for the content of copied files: any request (index, flags, position, size,
// lock id) against a small offered tree, a link out of it included, is answered with data or
// an error, never a crash, and never with more than was asked for or allowed.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "session-rdp/clipboard/files.hpp"

namespace c = tarnhollow::session_rdp::clipboard;
namespace fs = std::filesystem;

namespace {

// A copied folder with a file, a subfolder and a link out, and a copied file, offered once.
c::FileTransferState& offered() {
  static c::FileTransferState state = [] {
    char dir[] = "/tmp/th-fuzz-clipboard.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    fs::path root(dir);
    fs::create_directories(root / "pasta" / "sub");
    std::ofstream(root / "pasta" / "a.txt") << "conteúdo do arquivo a";
    std::ofstream(root / "pasta" / "sub" / "b.bin") << std::string(70000, 'b');
    std::error_code ec;
    fs::create_symlink("/etc/hostname", root / "pasta" / "link", ec);
    std::ofstream(root / "solto.txt") << "solto";
    c::FileTransferState s;
    (void)c::collect_local_files(s, {root / "pasta", root / "solto.txt"});
    c::lock(s, 7);
    return s;
  }();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t bytes[25] = {};
  std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  tarnhollow::rdp::cliprdr::FileContentsRequest request;
  std::memcpy(&request.stream_id, bytes, 4);
  std::memcpy(&request.index, bytes + 4, 4);
  std::memcpy(&request.flags, bytes + 8, 4);
  std::memcpy(&request.position, bytes + 12, 8);
  std::memcpy(&request.requested, bytes + 20, 4);
  if (bytes[24] & 1) request.clip_data_id = bytes[24] >> 1;
  c::ContentsAnswer answer = c::read_file_contents(offered(), request);
  if (answer.stream_id != request.stream_id) std::abort();
  if (!answer.error && answer.data.size() > std::max<size_t>(request.requested, 8)) std::abort();
  if (answer.data.size() > tarnhollow::rdp::cliprdr::MAX_RANGE) std::abort();
  return 0;
}
