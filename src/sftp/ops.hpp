// Remote file operations on a client whose lock the caller holds: folder reading, listing with totals,
// properties, the recursive removal. Paths are sent as given.
#pragma once

#include <chrono>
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
// What one folder listing may bring: entries, bytes of their names, and time from the first request to the
// last answer (a server may drip entries so slowly that no single answer is late).
inline constexpr size_t MAX_LIST_ENTRIES = 200000;
inline constexpr size_t MAX_LIST_NAME_BYTES = 32 << 20;
inline constexpr std::chrono::seconds LIST_TIME_LIMIT{60};
// Deepest folder and the bytes of paths one walk keeps.
inline constexpr size_t MAX_TREE_DEPTH = 256;
inline constexpr uint64_t MAX_TREE_PATH_BYTES = 64 << 20;
// Longest a walk of a remote tree may go without progress (an answered listing or check, which is how new
// entries arrive). There is no bound on the whole walk: a far link that keeps answering finishes any tree
// within MAX_TREE_ENTRIES, and closing the session ends a walk at once.
inline constexpr std::chrono::seconds WALK_STALL_LIMIT{60};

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

struct ListLimits {
  size_t max_entries = MAX_LIST_ENTRIES;
  std::string too_many;  // the refusal past max_entries; empty: "目录条目超过上限 N，已中止"
  size_t max_name_bytes = MAX_LIST_NAME_BYTES;
  std::chrono::milliseconds time = LIST_TIME_LIMIT;
  // When the walk this listing is part of gives up for want of progress, and the walk's refusal then.
  std::chrono::steady_clock::time_point walk_deadline = std::chrono::steady_clock::time_point::max();
  std::string walk_stalled;
};

// One folder without "." and "..", unordered. Fails with "读取目录失败" over the client's error, or with
// the refusal of the limit that was passed. The time limits end a wait also while an answer is arriving.
Result<std::vector<DirEntry>> list_dir(Client& c, std::string_view path, const ListLimits& limits = {});

// A name that can stand as one path component: not empty, ".", "..", and without "/" or NUL.
bool is_safe_name(std::string_view name);

// The share of the walk limits one walk of a remote tree has used. `take` checks one listed entry before
// it is joined to a path: its name, the entry count, the depth of a folder and the bytes of paths kept.
// The walk's requests wait until `deadline()`; each answer moves it on (`progress`).
struct WalkBudget {
  using Clock = std::chrono::steady_clock;
  explicit WalkBudget(std::chrono::milliseconds stall = WALK_STALL_LIMIT) : stall(stall), last_progress(Clock::now()) {}
  uint64_t entries = 0;
  uint64_t path_bytes = 0;
  std::string note;  // appended to the refusals
  std::chrono::milliseconds stall;
  Clock::time_point last_progress;
  void progress() { last_progress = Clock::now(); }
  Clock::time_point deadline() const { return last_progress + stall; }
  // Limits for the next listing: the entries the walk may still take and its deadline, refused in the
  // walk's words.
  ListLimits listing() const;
  std::string too_many() const;
  std::string stalled() const;
  Result<void> take(std::string_view name, size_t path_len, bool is_dir, size_t depth);
  // The error that ends the walk when one of its requests failed with `cause`: a stop of the client (the
  // session's close, the program's end) and a passed deadline are told as such, anything else as `cause`.
  Error ended(const Client& c, Error cause) const;
  // The walk was stopped or ran past its deadline.
  bool cut(const Client& c) const;
};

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

// Walks the tree under `root` without following links, refuses more than MAX_TREE_ENTRIES items or a walk
// without progress for `walk_stall` before touching anything, then removes files and then folders deepest
// first. `progress(removed, total)` after each removal. The removed count.
Result<uint64_t> remove_tree(Client& c, std::string_view root,
                             const std::function<void(uint64_t, uint64_t)>& progress,
                             std::chrono::milliseconds walk_stall = WALK_STALL_LIMIT);


// a*b, or 2^64-1 when that does not fit.
uint64_t mul_saturating(uint64_t a, uint64_t b);
uint64_t add_saturating(uint64_t a, uint64_t b);

}  // namespace corvane::sftp
