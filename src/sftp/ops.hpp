// Remote file operations on a client whose lock the caller holds: folder reading, listing with totals,
// properties, the recursive removal. Paths are sent as given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sftp/client.hpp"

namespace corvane::sftp {

// Largest tree one command walks, the root included.
inline constexpr uint64_t MAX_TREE_ENTRIES = 50000;

struct DirEntry {
  std::string name;  // as the server sent it
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t mtime = 0;
};

struct DirListing {
  std::string cwd;
  std::optional<std::string> parent;
  std::optional<uint64_t> fs_total_bytes, fs_avail_bytes;
  std::vector<DirEntry> entries;
};

struct RemoteStat {
  std::string name;
  std::string file_type;  // "dir", "file", "symlink", "other"
  uint64_t size = 0;
  std::optional<std::string> permissions, permissions_octal;
  std::optional<uint32_t> uid, gid;
  std::optional<uint64_t> mtime, atime;
  std::optional<std::string> symlink_target;
  std::optional<uint64_t> dir_count;
};

// One folder without "." and "..", unordered. Fails with "读取目录失败" over the client's error.
Result<std::vector<DirEntry>> list_dir(Client& c, std::string_view path);

// "/" + name for the root; else the folder without its trailing slashes, "/", the name.
std::string join_remote_path(std::string_view dir, std::string_view name);
// The folder above `cwd`; nothing for "/".
std::optional<std::string> parent_path(std::string_view cwd);
// The last component ("" after a trailing "/"; all of it without "/").
std::string last_component(std::string_view path);

// Folders first, then by the Unicode lower-case form of the name; stable.
void sort_entries(std::vector<DirEntry>& entries);

// REALPATH of `path` ("." when empty), the folder's entries sorted, the parent and, when the server
// announces statvfs@openssh.com "2", the file-system totals (null on any failure).
Result<DirListing> list(Client& c, std::string_view path);

// LSTAT and what it leads to; fails with "读取远端属性失败".
Result<RemoteStat> stat(Client& c, std::string_view path);

// Walks the tree under `root` without following links, refuses more than MAX_TREE_ENTRIES items before
// touching anything, then removes files and then folders deepest first. `progress(removed, total)` after
// each removal. The removed count.
Result<uint64_t> remove_tree(Client& c, std::string_view root,
                             const std::function<void(uint64_t, uint64_t)>& progress);

// a*b, or 2^64-1 when that does not fit.
uint64_t mul_saturating(uint64_t a, uint64_t b);
uint64_t add_saturating(uint64_t a, uint64_t b);

}  // namespace corvane::sftp
