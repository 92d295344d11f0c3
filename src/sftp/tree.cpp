/*
 * Builds in memory the lists of files and folders below a local root and below a remote root, for
 * folder transfers. The local walk recurses with a directory iterator, skips symbolic links and
 * stops at the first I/O error. The remote walk keeps an explicit stack of folders and lets a
 * WalkBudget meter each listing and entry. Both record a folder's relative path before any entry
 * inside it.
 */
#include "sftp/tree.hpp"

#include "base/utf8.hpp"
#include "sftp/ops.hpp"

namespace corvane::sftp {

namespace fs = std::filesystem;

namespace {

// `dir` is walked by its own bytes; `rel` is its display form below the root.
Result<void> walk_local(const fs::path& dir, const std::string& rel_dir, LocalFileList& files,
                        std::vector<std::string>& folders) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(Error::os(ec));
  // An error from increment(ec) can also end the loop, so ec is checked once more after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error::os(ec));
    const fs::directory_entry& e = *it;
    std::string name = utf8_lossy(e.path().filename().native());
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    auto st = e.symlink_status(ec);
    if (ec) return std::unexpected(Error::os(ec));
    // Links are skipped by their own status, never resolved, so a link to a folder is not walked.
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      folders.push_back(rel);
      if (auto r = walk_local(e.path(), rel, files, folders); !r) return r;
      continue;
    }
    // Other kinds stay listed: the upload refuses anything but a regular file with its own message.
    files.emplace_back(e.path(), std::move(rel));
  }
  if (ec) return std::unexpected(Error::os(ec));
  return {};
}

}  // namespace

Result<void> collect_local_files(const fs::path& root, const std::string& prefix, LocalFileList& files,
                                 std::vector<std::string>& folders) {
  // An empty prefix walks root itself; otherwise the walk starts at root/prefix and relative paths
  // begin with prefix.
  return walk_local(prefix.empty() ? root : root / fs::path(prefix), prefix, files, folders);
}

Result<RemoteTree> collect_remote_tree(Client& c, std::string_view root, std::chrono::milliseconds walk_stall) {
  RemoteTree tree;
  WalkBudget budget(walk_stall);
  struct Folder {
    std::string remote, rel;
    size_t depth;
  };
  // The root has depth 0; each entry gets its folder's depth plus 1.
  std::vector<Folder> stack{{std::string(root), std::string(), 0}};
  while (!stack.empty()) {
    Folder dir = std::move(stack.back());
    stack.pop_back();
    auto entries = list_dir(c, dir.remote, budget.listing());
    if (!entries) return std::unexpected(budget.ended(c, std::move(entries.error())));
    budget.progress();
    for (auto& e : *entries) {
      std::string path = join_remote_path(dir.remote, e.name);
      std::string rel = dir.rel.empty() ? e.name : dir.rel + "/" + e.name;
      // The budget weighs the name, the combined length of both paths, the kind and the depth; a
      // refusal ends the whole walk.
      if (auto t = budget.take(e.name, path.size() + rel.size(), e.is_dir, dir.depth + 1); !t)
        return std::unexpected(std::move(t.error()));
      if (e.is_dir) {
        tree.folders.push_back(rel);
        stack.push_back({std::move(path), std::move(rel), dir.depth + 1});
      } else {
        tree.files.push_back({std::move(path), std::move(rel), e.size});
      }
    }
  }
  return tree;
}

}  // namespace corvane::sftp
