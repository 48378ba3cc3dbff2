// The file side of the clipboard: the walk that turns copied paths into the file list offered
// to the server, and the answers to its File Contents requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rdp/cliprdr.hpp"

namespace tarnhollow::session_rdp::clipboard {

inline constexpr const char* LOG_TARGET = "tarnhollow_session_rdp::clipboard";
inline constexpr int MAX_DEPTH = 32;

// One offered entry: where it lives and what it was when the walk saw it. Below the copied
// item the path is kept as components so that reading can refuse links on the way down.
struct OfferedFile {
  std::filesystem::path top;            // the copied item, as the person chose it
  std::vector<std::string> components;  // below `top`, in order
  bool directory = false;
  uint64_t device = 0;
  uint64_t inode = 0;
};
using OfferedList = std::shared_ptr<const std::vector<OfferedFile>>;

struct FileTransferState {
  OfferedList offered = std::make_shared<std::vector<OfferedFile>>();
  std::map<uint32_t, OfferedList> locked;
};

struct WalkEntry {
  rdp::cliprdr::FileDescriptor descriptor;
  OfferedFile file;
};

// Walks each copied path in order (links followed only at the top), publishes the new offered
// list and returns the descriptors.
std::vector<rdp::cliprdr::FileDescriptor> collect_local_files(
    FileTransferState& state, const std::vector<std::filesystem::path>& paths);
// The recursive step; `relative` is empty for a copied item.
void build_file_list(const std::filesystem::path& path, const OfferedFile* parent,
                     const std::string& relative, int depth, std::vector<WalkEntry>& entries);

struct ContentsAnswer {
  uint32_t stream_id = 0;
  std::vector<uint8_t> data;
  bool error = false;
};
// Reads what the request asks of the file, up to the channel's MAX_RANGE and the file's end; an
// answer that would hold more than `budget` bytes is refused instead.
ContentsAnswer read_file_contents(const FileTransferState& state,
                                  const rdp::cliprdr::FileContentsRequest& request,
                                  size_t budget = rdp::cliprdr::MAX_RANGE);

void lock(FileTransferState& state, uint32_t clip_data_id);
void unlock(FileTransferState& state, uint32_t clip_data_id);

// Paths of a text/uri-list (or of the file manager's copied-files form, whose first line says
// "copy" or "cut"): local file: URIs only, percent-decoded; comments and other URIs skipped.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view text);

}  // namespace tarnhollow::session_rdp::clipboard
