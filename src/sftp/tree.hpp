// Whole-tree walks for folder transfers: the local folder to upload and the remote folder to download.
// Both are held in memory before anything is written, so a refusal leaves nothing half done.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "sftp/client.hpp"
#include "sftp/ops.hpp"

namespace corvane::sftp {

// (full local path, "/"-separated relative path with U+FFFD for bytes that are not UTF-8).
using LocalFileList = std::vector<std::pair<std::filesystem::path, std::string>>;

// Depth-first walk below `root`, in the file system's own order: a folder is listed, then walked at once.
// Symbolic links are neither listed nor followed. The first I/O error ends the walk.
Result<void> collect_local_files(const std::filesystem::path& root, const std::string& prefix, LocalFileList& files,
                                 std::vector<std::string>& folders);

struct RemoteTreeFile {
  std::string remote_path;
  std::string rel_path;  // the server's bytes, components joined by "/"
  uint64_t size = 0;
};

struct RemoteTree {
  std::vector<RemoteTreeFile> files;
  std::vector<std::string> folders;  // relative paths, each before anything inside it
};

// Walks `root` (last pushed folder first) without following links, within a WalkBudget: refuses a tree of
// more than MAX_TREE_ENTRIES entries, a walk without progress for `walk_stall` and any entry whose name
// could leave the folder it is written into.
Result<RemoteTree> collect_remote_tree(Client& c, std::string_view root,
                                       std::chrono::milliseconds walk_stall = WALK_STALL_LIMIT);

}  // namespace corvane::sftp
