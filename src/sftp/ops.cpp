/*
 * Implements folder reading, listing, properties and recursive removal on an SFTP Client. list_dir
 * keeps READDIR requests pipelined under limits on entries, name bytes and time. list adds
 * REALPATH, sorting and an optional statvfs query on top of it, and stat turns LSTAT attributes
 * into display fields. remove_tree first walks the whole tree, charging each entry to a WalkBudget
 * whose deadline moves on with every answered request, and removes nothing until the walk has
 * finished. WalkBudget also supplies each listing's limits and refusal texts, so a listing cut
 * short inside a walk reports the walk's reason.
 */
#include "sftp/ops.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/time.hpp"
#include "base/utf8.hpp"

namespace corvane::sftp {
namespace {

// Values of the POSIX file-type field of the mode; a type is the masked bits compared for
// equality, since a symbolic link (0120000) shares a bit with a regular file (0100000).
constexpr uint32_t S_IFMT_ = 0170000, S_IFDIR_ = 0040000, S_IFREG_ = 0100000, S_IFLNK_ = 0120000;

// A missing permissions attribute counts as not a folder.
bool is_dir_attrs(const Attrs& a) { return a.permissions && (*a.permissions & S_IFMT_) == S_IFDIR_; }

// A missing size or mtime becomes 0.
DirEntry to_entry(NameEntry&& n) {
  DirEntry e;
  e.is_dir = is_dir_attrs(n.attrs);
  e.size = n.attrs.size.value_or(0);
  e.mtime = n.attrs.mtime.value_or(0);
  e.name = std::move(n.name);
  return e;
}

Error read_dir_failed(Error cause) { return std::move(cause).context("读取目录失败"); }

// Sort key. An all-ASCII name is lowered byte by byte without ICU ("ReadMe" gives "readme"); any
// other name is first made valid UTF-8 by utf8_lossy, then lowered with ICU's root locale, so the
// result does not depend on the user's locale.
std::string lower_key(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (ascii) {
    std::string k(name);
    for (auto& ch : k)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return k;
  }
  std::string valid = utf8_lossy(name);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Big-endian 64-bit value from the 8 bytes at p; the caller checks that they exist.
uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

// For example, 2^40 blocks of 2^30 bytes do not fit in 64 bits, so the result is UINT64_MAX.
uint64_t mul_saturating(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t add_saturating(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

Result<std::vector<DirEntry>> list_dir(Client& c, std::string_view path, const ListLimits& limits) {
  using Clock = std::chrono::steady_clock;
  // The listing's own limit and the walk's deadline both apply; the earlier one wins.
  const auto own = Clock::now() + limits.time;
  const auto deadline = std::min(own, limits.walk_deadline);
  auto too_long = [&] {
    // The listing's own timeout text is used when its own limit set the deadline or the walk gave
    // no text; otherwise the walk's refusal is used. For example, with 60 s of its own and a walk
    // deadline 10 s away, the text is walk_stalled.
    return Error(deadline == own || limits.walk_stalled.empty() ? timeout_text("读取目录", limits.time)
                                                                 : limits.walk_stalled);
  };
  // A request that failed once the deadline had passed was cut by it, whatever it waited for.
  auto failed = [&](Error cause) { return Clock::now() >= deadline ? too_long() : read_dir_failed(std::move(cause)); };
  auto h = c.opendir(path, deadline);
  if (!h) return std::unexpected(failed(std::move(h.error())));
  std::vector<DirEntry> out;
  size_t name_bytes = 0;
  // Every way out after a successful OPENDIR releases the handle through close_nowait.
  auto give_up = [&](Error why) -> Result<std::vector<DirEntry>> {
    c.close_nowait(*h);
    return std::unexpected(std::move(why));
  };
  // One READDIR stays queued at the server while the previous answer travels back and is read here, so the
  // server never waits for a round trip between batches.
  auto next = c.send_readdir(*h);
  for (;;) {
    // Each round sends a new READDIR before waiting for the previous one, so two are outstanding
    // while a batch is processed.
    auto ahead = c.send_readdir(*h);
    auto batch = c.wait_names(next, deadline);
    if (!batch) return give_up(failed(std::move(batch.error())));
    if (!*batch) break;  // `ahead` is answered (EOF) before the CLOSE; nobody waits for it
    for (auto& n : **batch) {
      if (n.name == "." || n.name == "..") continue;
      name_bytes += n.name.size();
      // The limit is checked before each push: with max_entries 3 the fourth real name fails, and
      // with 0 the first one does. Name bytes already include the refused name.
      if (out.size() >= limits.max_entries)
        return give_up(Error(limits.too_many.empty()
                                 ? "目录条目超过上限 " + std::to_string(limits.max_entries) + "，已中止"
                                 : limits.too_many));
      if (name_bytes > limits.max_name_bytes) return give_up(Error("目录名称总长度超过上限，已中止"));
      out.push_back(to_entry(std::move(n)));
    }
    // Checked after each batch as well, because a server that answers every request in time can
    // still run past the total limit.
    if (Clock::now() >= deadline) return give_up(too_long());
    next = std::move(ahead);
  }
  // Even after every entry has arrived, a failed CLOSE fails the listing.
  if (auto r = c.close(*h); !r) return std::unexpected(read_dir_failed(std::move(r.error())));
  return out;
}

bool is_safe_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

ListLimits WalkBudget::listing() const {
  ListLimits l;
  // The entries still left to the whole walk, clamped at 0. With 49990 taken, this listing may
  // bring only 10, and it refuses in the walk's words.
  l.max_entries = static_cast<size_t>(MAX_TREE_ENTRIES - std::min(entries, MAX_TREE_ENTRIES));
  l.too_many = too_many();
  l.walk_deadline = deadline();
  l.walk_stalled = stalled();
  return l;
}

std::string WalkBudget::too_many() const {
  return "目录条目超过上限 " + std::to_string(MAX_TREE_ENTRIES) + "，已中止" + note;
}

std::string WalkBudget::stalled() const { return timeout_text("遍历目录无新条目", stall) + "，已中止" + note; }

bool WalkBudget::cut(const Client& c) const {
  return c.failure() == STOPPED || Clock::now() >= deadline();
}

// A stop is checked before the deadline, so a stop that comes after the deadline passed is still
// reported as a cancel.
Error WalkBudget::ended(const Client& c, Error cause) const {
  if (c.failure() == STOPPED) return Error("已取消" + note);
  if (Clock::now() >= deadline()) return Error(stalled());
  return cause;
}

// `depth` is the entry's own depth, and children of the root have depth 1. The checks run in
// order: name, count, folder depth, then path bytes. path_bytes grows even when its own check
// fails, and entries grows only once every check has passed. Only folders are held to
// MAX_TREE_DEPTH.
Result<void> WalkBudget::take(std::string_view name, size_t path_len, bool is_dir, size_t depth) {
  // Names are joined to paths (and become local path components in downloads): one that could climb out
  // or split is refused before anything is done.
  if (!is_safe_name(name)) return fail("远端名称不合法，已中止: " + utf8_lossy(name));
  if (entries >= MAX_TREE_ENTRIES) return fail(too_many());
  if (is_dir && depth > MAX_TREE_DEPTH)
    return fail("目录层级超过上限 " + std::to_string(MAX_TREE_DEPTH) + "，已中止" + note);
  path_bytes += path_len;
  if (path_bytes > MAX_TREE_PATH_BYTES) return fail("目录路径总长度超过上限，已中止" + note);
  ++entries;
  return {};
}

// Trailing slashes are stripped: "/x//" and "a" give "/x/a". An empty dir, or one made only of
// slashes, gives "/a".
std::string join_remote_path(std::string_view dir, std::string_view name) {
  std::string out;
  if (dir == "/") {
    out.reserve(1 + name.size());
    out += '/';
  } else {
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    out.reserve(dir.size() + 1 + name.size());
    out += dir;
    out += '/';
  }
  out += name;
  return out;
}

// "/a/b/" gives "/a", "/a" gives "/" (slash at 0), and a path without any slash, such as "a", also
// gives "/".
std::optional<std::string> parent_path(std::string_view cwd) {
  if (cwd == "/") return std::nullopt;
  while (!cwd.empty() && cwd.back() == '/') cwd.remove_suffix(1);
  size_t slash = cwd.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::string("/");
  return std::string(cwd.substr(0, slash));
}

std::string last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Each lower-case key is computed once per entry rather than in every comparison; the entries are
// then moved out by index in sorted order.
void sort_entries(std::vector<DirEntry>& entries) {
  if (entries.size() < 2) return;
  struct Keyed {
    std::string key;
    size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.push_back({lower_key(entries[i].name), i});
  // Folders come before files. Keys compare byte-wise, which for UTF-8 is code point order, and
  // stable_sort keeps the server's order for equal keys.
  std::stable_sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
    bool da = entries[a.index].is_dir, db = entries[b.index].is_dir;
    if (da != db) return da;
    return a.key < b.key;
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  for (auto& k : keys) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

Result<DirListing> list(Client& c, std::string_view path) {
  DirListing out;
  auto cwd = c.realpath(path.empty() ? std::string_view(".") : path);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  out.cwd = std::move(*cwd);
  // Default limits apply here: no walk deadline, and no walk texts.
  auto entries = list_dir(c, out.cwd);
  if (!entries) return std::unexpected(std::move(entries.error()));
  out.entries = std::move(*entries);
  sort_entries(out.entries);
  out.parent = parent_path(out.cwd);
  // The request is the path as an SFTP string, a big-endian uint32 length and then the bytes. The
  // reply holds 8-byte big-endian fields; offsets 8, 16 and 32 are frsize, blocks and bavail. A
  // failed or short reply leaves both totals empty and the listing still succeeds.
  if (c.has_extension("statvfs@openssh.com", "2")) {
    std::vector<uint8_t> payload;
    uint32_t n = static_cast<uint32_t>(out.cwd.size());
    payload = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    payload.insert(payload.end(), out.cwd.begin(), out.cwd.end());
    auto r = c.extended("statvfs@openssh.com", payload);
    if (r && r->size() >= 88) {
      uint64_t frsize = be64(r->data() + 8), blocks = be64(r->data() + 16), bavail = be64(r->data() + 32);
      out.fs_total_bytes = mul_saturating(blocks, frsize);
      out.fs_avail_bytes = mul_saturating(bavail, frsize);
    }
  }
  return out;
}

Result<RemoteStat> stat(Client& c, std::string_view path) {
  auto a = c.lstat(path);
  if (!a) return std::unexpected(std::move(a.error()).context("读取远端属性失败"));
  RemoteStat s;
  std::string_view last = path;
  // The name is the text after the last slash, unless the path ends in "/", where it is the whole
  // path: "/a/b" gives "b", "/a/" gives "/a/".
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash + 1 < path.size())
    last = path.substr(slash + 1);
  s.name = std::string(last);
  s.file_type = "other";
  if (a->permissions) {
    uint32_t t = *a->permissions & S_IFMT_;
    s.file_type = t == S_IFDIR_ ? "dir" : t == S_IFREG_ ? "file" : t == S_IFLNK_ ? "symlink" : "other";
    // Only the 0777 bits are shown, so special bits are dropped: 0755 gives "rwxr-xr-x" and "755".
    uint32_t m = *a->permissions & 0777;
    std::string rwx(9, '-');
    static constexpr char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
      if (m & (0400u >> i)) rwx[static_cast<size_t>(i)] = letters[i];
    s.permissions = rwx;
    char oct[8];
    std::snprintf(oct, sizeof oct, "%o", m);
    s.permissions_octal = oct;
  }
  s.size = a->size.value_or(0);
  s.uid = a->uid;
  s.gid = a->gid;
  if (a->mtime) s.mtime = *a->mtime;
  if (a->atime) s.atime = *a->atime;
  // A failed READLINK or listing just leaves the field empty; dir_count excludes "." and "..".
  if (s.file_type == "symlink") {
    if (auto t = c.readlink(path)) s.symlink_target = std::move(*t);
  } else if (s.file_type == "dir") {
    if (auto e = list_dir(c, path)) s.dir_count = e->size();
  }
  return s;
}

Result<uint64_t> remove_tree(Client& c, std::string_view root,
                             const std::function<void(uint64_t, uint64_t)>& progress,
                             std::chrono::milliseconds walk_stall) {
  WalkBudget budget(walk_stall);
  // The root counts toward MAX_TREE_ENTRIES.
  budget.entries = 1;  // the root
  budget.note = "（尚未删除任何内容）";
  // A root that is a symbolic link is not walked: OPENDIR would follow it into the target.
  auto ra = c.lstat(root, budget.deadline());
  // Only a stop or a passed deadline ends the walk here; any other LSTAT failure falls through to
  // the root's listing, which reports its own error.
  if (!ra && budget.cut(c)) return std::unexpected(budget.ended(c, std::move(ra.error())));
  if (ra && ra->permissions && (*ra->permissions & S_IFMT_) == S_IFLNK_)
    return std::unexpected(Error("symbolic link not followed").context("读取目录失败"));
  budget.progress();
  std::vector<std::string> files, dirs{std::string(root)};
  // Depth-first. dirs records each parent before its children, so removing in reverse empties
  // every child before its parent: root, root/a, root/a/b are removed as b, a, root.
  std::vector<std::pair<std::string, size_t>> stack{{std::string(root), 0}};
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    auto entries = list_dir(c, dir, budget.listing());
    if (!entries) return std::unexpected(budget.ended(c, std::move(entries.error())));
    budget.progress();
    for (auto& e : *entries) {
      std::string full = join_remote_path(dir, e.name);
      // The entry is charged before any further request is made for it.
      if (auto t = budget.take(e.name, full.size(), e.is_dir, depth + 1); !t) return std::unexpected(std::move(t.error()));
      bool descend = e.is_dir;
      if (descend) {
        // The listing may describe a link by its target; only a real folder is entered.
        auto la = c.lstat(full, budget.deadline());
        if (!la) return std::unexpected(budget.ended(c, std::move(la.error()).context("读取目录失败")));
        budget.progress();
        descend = is_dir_attrs(*la);
      }
      if (descend) {
        dirs.push_back(full);
        stack.emplace_back(std::move(full), depth + 1);
      } else {
        files.push_back(std::move(full));
      }
    }
  }
  // The total includes the root folder.
  const uint64_t total = files.size() + dirs.size();
  uint64_t removed = 0;
  for (auto& f : files) {
    // The first failure stops the removal; items already removed stay removed.
    if (auto r = c.remove(f); !r) return std::unexpected(std::move(r.error()).context("删除文件失败: " + utf8_lossy(f)));
    progress(++removed, total);
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (auto r = c.rmdir(*it); !r) return std::unexpected(std::move(r.error()).context("删除目录失败: " + utf8_lossy(*it)));
    progress(++removed, total);
  }
  return removed;
}

}  // namespace corvane::sftp
