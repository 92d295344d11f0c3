/*
 * Carries out the SFTP panel's commands against an SSH session: listing, stat, edits, removal, and
 * uploads and downloads of files, folders and archives. get_sftp_session opens an SFTP client on
 * the session's connection once and caches the handle on the session. Each command then takes an
 * SftpLock on that handle, so requests on one client run one at a time. A CommandStop ends the
 * waits when the program stops or the session closes. Transfers report through "sftp-progress"
 * events and end with one event marked done, carrying the count or the error, before the request
 * is answered.
 */
#include "app/cmd_sftp.hpp"

#include "app/app.hpp"
#include "app/frozen.hpp"
#include "app/ssh_session.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "sftp/archive.hpp"
#include "sftp/ops.hpp"
#include "sftp/tree.hpp"
#include "sftp/transfer.hpp"
#include "ssh/connection.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

namespace corvane {
namespace {

// Frozen check first, then the session id; nothing when the request has been answered.
std::optional<Uuid> frame_session_id(App& app, Request& req, const std::string& text) {
  // The frozen refusal comes before the id is parsed, so a frozen app refuses even a malformed id.
  if (auto refusal = frozen_refusal(app, FrozenAction::Sftp)) {
    req.reject(*refusal);
    return std::nullopt;
  }
  auto id = Uuid::read(text);
  if (!id) {
    req.reject(id.error());
    return std::nullopt;
  }
  return *id;
}

// Ends a command's waits on the program's stop and on the close of its session.
struct CommandStop {
  CommandStop(App& app, const Uuid& id) : either(app.pool.stop_token(), ssh_session_closing(*app.state, id)) {}
  std::stop_token token() const { return either.token(); }
  runtime::StopEither either;
};

// The rest of the frame: the client and its lock. Nothing when the request has been answered.
struct Held {
  // The stop and the lock sit behind unique_ptr, so their addresses do not change when Held is
  // moved into the optional and returned.
  std::unique_ptr<CommandStop> stop;
  SftpHandle handle;
  std::unique_ptr<SftpLock> lock;
  sftp::Client& client() const { return lock->client(); }
};

std::optional<Held> frame_lock(App& app, Request& req, const Uuid& id) {
  auto stop = std::make_unique<CommandStop>(app, id);
  auto h = get_sftp_session(app, id, stop->token());
  if (!h) {
    req.reject(h.error());
    return std::nullopt;
  }
  Held held{std::move(stop), std::move(*h), nullptr};
  held.lock = std::make_unique<SftpLock>(held.handle, held.stop->token());
  // A false lock means the stop came before the client was free, so the request is refused with
  // "stopped".
  if (!*held.lock) {
    req.reject("stopped");
    return std::nullopt;
  }
  return held;
}

Json entry_json(const sftp::DirEntry& e) {
  Json j = Json::object();
  // Remote names are raw bytes, and utf8_lossy turns them into valid JSON text.
  j["name"] = utf8_lossy(e.name);
  j["is_dir"] = e.is_dir;
  j["size"] = e.size;
  j["mtime"] = e.mtime;
  return j;
}

template <class T>
Json opt(const std::optional<T>& v) {
  // Absent values become JSON null rather than a missing key.
  return v ? Json(*v) : Json(nullptr);
}

Json text_opt(const std::optional<std::string>& v) { return v ? Json(utf8_lossy(*v)) : Json(nullptr); }

}  // namespace

std::expected<SftpHandle, std::string> get_sftp_session(App& app, const Uuid& id) {
  return get_sftp_session(app, id, app.pool.stop_token());
}

std::expected<SftpHandle, std::string> get_sftp_session(App& app, const Uuid& id, std::stop_token stop) {
  AppState& st = *app.state;
  std::shared_ptr<ssh::Connection> client;
  {
    std::lock_guard lk(st.ssh_mu);
    auto it = st.ssh_sessions.find(id);
    if (it == st.ssh_sessions.end()) return std::unexpected("SSH 会话不存在");
    // A client opened earlier is reused. The lock is held only for the lookup and the copy of the
    // connection.
    if (it->second->sftp) return it->second->sftp;
    client = it->second->connection.client;
  }
  if (!client) return std::unexpected(std::string("为 SFTP 打开 channel 失败: connection closed"));
  // The open waits for the server as long as any request of the client would.
  const sftp::Client::Options opts;
  auto ch = client->open_channel(stop, std::chrono::steady_clock::now() + opts.answer_limit);
  // A timeout is told apart by its exact message and is reported together with the limit it
  // waited.
  if (!ch && ch.error().message() == ssh::CHANNEL_OPEN_TIMED_OUT)
    return std::unexpected(timeout_text("为 SFTP 打开 channel ", opts.answer_limit));
  if (!ch) return std::unexpected(std::move(ch.error()).context("为 SFTP 打开 channel 失败").full());
  if (auto r = (*ch)->request_subsystem("sftp"); !r)
    return std::unexpected(std::move(r.error()).context("请求 sftp 子系统被拒绝（服务器可能未启用 SFTP）").full());
  auto c = sftp::Client::start(sftp::make_channel_stream(std::move(*ch)), opts, stop);
  if (!c) return std::unexpected(std::move(c.error()).context("初始化 SFTP 子系统失败").full());
  auto handle = std::make_shared<SftpClientRef>(std::move(*c));
  SftpHandle replaced;
  {
    std::lock_guard lk(st.ssh_mu);
    auto it = st.ssh_sessions.find(id);
    // The session may have been closed while the channel was opened without the lock; in that case
    // the new client is not kept.
    if (it == st.ssh_sessions.end()) return std::unexpected("SSH 会话不存在");
    // A handle that another caller installed meanwhile is swapped out. `replaced` lives past the
    // lock's scope, so it is dropped only after ssh_mu is released.
    replaced = std::exchange(it->second->sftp, handle);
  }
  return handle;
}

void emit_sftp_progress(App& app, const sftp::Progress& p) {
  Json j = Json::object();
  j["session_id"] = p.session_id;
  j["name"] = utf8_lossy(p.name);
  j["direction"] = p.direction;
  j["transferred"] = p.transferred;
  j["total"] = p.total;
  j["done"] = p.done;
  // The error is null unless the progress carries one.
  j["error"] = text_opt(p.error);
  app.shell.emit("sftp-progress", std::move(j));
}

void cmd_sftp_list(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto path = req.arg<std::optional<std::string>>("path");
  if (!path) return;
  auto id = frame_session_id(app, req, *sid);
  if (!id) return;
  auto held = frame_lock(app, req, *id);
  if (!held) return;
  // An absent path is passed as the empty string.
  auto listing = sftp::list(held->client(), path->value_or(""));
  // The lock is released before the JSON is built, so the next command on this client does not
  // wait for that work.
  held->lock->release();
  if (!listing) return req.reject(listing.error().message());
  Json entries = Json::array();
  for (auto& e : listing->entries) entries.push_back(entry_json(e));
  Json j = Json::object();
  j["cwd"] = utf8_lossy(listing->cwd);
  j["parent"] = text_opt(listing->parent);
  j["fs_total_bytes"] = opt(listing->fs_total_bytes);
  j["fs_avail_bytes"] = opt(listing->fs_avail_bytes);
  j["entries"] = std::move(entries);
  req.resolve(std::move(j));
}

void cmd_sftp_stat(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto path = req.arg<std::string>("path");
  if (!path) return;
  auto id = frame_session_id(app, req, *sid);
  if (!id) return;
  auto held = frame_lock(app, req, *id);
  if (!held) return;
  auto s = sftp::stat(held->client(), *path);
  held->lock->release();
  if (!s) return req.reject(s.error().message());
  Json j = Json::object();
  j["name"] = utf8_lossy(s->name);
  j["file_type"] = s->file_type;
  j["size"] = s->size;
  j["permissions"] = opt(s->permissions);
  j["permissions_octal"] = opt(s->permissions_octal);
  j["uid"] = opt(s->uid);
  // Owner and group names are not looked up: user and group are always null, and only the numeric
  // ids may be set.
  j["user"] = nullptr;
  j["gid"] = opt(s->gid);
  j["group"] = nullptr;
  j["mtime"] = opt(s->mtime);
  j["atime"] = opt(s->atime);
  j["symlink_target"] = text_opt(s->symlink_target);
  j["dir_count"] = opt(s->dir_count);
  req.resolve(std::move(j));
}

namespace {
// One request inside the frame, answered with null or the client's text.
template <class F>
void single(App& app, Request& req, const std::string& sid, F&& op) {
  auto id = frame_session_id(app, req, sid);
  if (!id) return;
  auto held = frame_lock(app, req, *id);
  if (!held) return;
  Result<void> r = op(held->client());
  held->lock->release();
  if (!r) return req.reject(r.error().message());
  req.resolve(nullptr);
}
}  // namespace

void cmd_sftp_mkdir(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto path = req.arg<std::string>("path");
  if (!path) return;
  single(app, req, *sid, [&](sftp::Client& c) { return c.mkdir(*path); });
}

void cmd_sftp_rename(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto from = req.arg<std::string>("oldPath");
  if (!from) return;
  auto to = req.arg<std::string>("newPath");
  if (!to) return;
  single(app, req, *sid, [&](sftp::Client& c) { return c.rename(*from, *to); });
}

void cmd_sftp_remove(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto path = req.arg<std::string>("path");
  if (!path) return;
  auto is_dir = req.arg<bool>("isDir");
  if (!is_dir) return;
  single(app, req, *sid, [&](sftp::Client& c) { return *is_dir ? c.rmdir(*path) : c.remove(*path); });
}

void cmd_sftp_remove_dir_recursive(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto path = req.arg<std::string>("path");
  if (!path) return;
  auto id = frame_session_id(app, req, *sid);
  if (!id) return;
  auto held = frame_lock(app, req, *id);
  if (!held) return;
  std::string name = sftp::last_component(*path);
  auto report = sftp::delete_progress([&app](const sftp::Progress& p) { emit_sftp_progress(app, p); }, *sid, name);
  // The callback forwards each (removed, total) pair to report, which emits the progress events
  // while the tree is removed.
  auto removed = sftp::remove_tree(held->client(), *path, [&](uint64_t n, uint64_t total) { report(n, total); });
  held->lock->release();
  // The done event goes out on both success and failure. Success puts the removed count in both
  // transferred and total; failure leaves them at 0 and sets the error.
  sftp::Progress fin{*sid, name, "delete", 0, 0, true, std::nullopt};
  if (removed) {
    fin.transferred = fin.total = *removed;
  } else {
    fin.error = removed.error().message();
  }
  emit_sftp_progress(app, fin);
  if (!removed) return req.reject(removed.error().message());
  req.resolve(nullptr);
}

std::expected<void, std::string> upload_local_file(App& app, const SftpHandle& handle, const std::string& session_id,
                                                   const std::string& local_path, const std::string& name,
                                                   const std::string& remote_path, std::stop_token stop,
                                                   bool follow_link) {
  auto sink = [&app](const sftp::Progress& p) { emit_sftp_progress(app, p); };
  sftp::Progress fin{session_id, name, "upload", 0, 0, true, std::nullopt};
  // The local file is opened before the lock: a FIFO or a device is refused without holding anyone up.
  auto src = sftp::open_local_source(local_path, follow_link);
  // This is a placeholder that both branches below overwrite.
  Result<uint64_t> r = std::unexpected(Error(""));
  if (!src) {
    r = std::unexpected(std::move(src.error()));
  } else {
    auto report = sftp::upload_progress(sink, session_id, name);
    // The lock is taken per file, so other commands on the session can run between the files of a
    // batch.
    SftpLock lock(handle, stop);
    if (!lock)
      r = std::unexpected(Error("stopped"));
    else
      r = sftp::upload_file(lock.client(), std::move(*src), remote_path, [&](uint64_t a, uint64_t b) { report(a, b); });
  }
  if (r) {
    fin.transferred = fin.total = *r;
  } else {
    fin.error = r.error().message();
  }
  // The done event is sent whatever happened, and the caller gets only the message text.
  emit_sftp_progress(app, fin);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

void cmd_sftp_download(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto remote = req.arg<std::string>("remotePath");
  if (!remote) return;
  auto file_name = req.arg<std::string>("fileName");
  if (!file_name) return;
  auto id = frame_session_id(app, req, *sid);
  if (!id) return;
  auto local = app.shell.save_file("保存到", *file_name);
  // Cancelling the save dialog answers null, not an error, and no SFTP client is opened.
  if (!local) return req.resolve(nullptr);
  CommandStop stop(app, *id);
  auto h = get_sftp_session(app, *id, stop.token());
  if (!h) return req.reject(h.error());
  auto report = sftp::download_progress([&app](const sftp::Progress& p) { emit_sftp_progress(app, p); }, *sid, *file_name);
  // This stays "stopped" when the lock is not obtained.
  Result<uint64_t> r = std::unexpected(Error("stopped"));
  {
    // The lock's scope ends before the done event and the reply, so other commands are not held up
    // by them.
    SftpLock lock(*h, stop.token());
    if (lock) r = sftp::download_file(lock.client(), *remote, *local, [&](uint64_t a, uint64_t b) { report(a, b); });
  }
  sftp::Progress fin{*sid, *file_name, "download", 0, 0, true, std::nullopt};
  if (r) {
    fin.transferred = fin.total = *r;
  } else {
    fin.error = r.error().message();
  }
  emit_sftp_progress(app, fin);
  if (!r) return req.reject(r.error().message());
  req.resolve(nullptr);
}

void cmd_sftp_upload(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto remote_dir = req.arg<std::string>("remoteDir");
  if (!remote_dir) return;
  auto id = frame_session_id(app, req, *sid);
  if (!id) return;
  auto files = app.shell.pick_files("选择要上传的文件");
  // A cancelled dialog or an empty pick answers 0.
  if (!files || files->empty()) return req.resolve(0);
  CommandStop stop(app, *id);
  auto h = get_sftp_session(app, *id, stop.token());
  if (!h) return req.reject(h.error());
  uint32_t count = 0;
  for (auto& f : *files) {
    std::string name = std::filesystem::path(f).filename().string();
    // A name that is not valid UTF-8 is emptied rather than sent in a lossy form.
    if (utf8_lossy(name) != name) name.clear();
    // A failed file is reported only through its progress event. The reply is the number that
    // succeeded; for example, 2 successes out of 3 files gives 2.
    if (upload_local_file(app, *h, *sid, f, name, sftp::join_remote_path(*remote_dir, name), stop.token(), true))
      ++count;
  }
  req.resolve(count);
}

void cmd_sftp_read_text(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto path = req.arg<std::string>("path");
  if (!path) return;
  auto id = frame_session_id(app, req, *sid);
  if (!id) return;
  auto held = frame_lock(app, req, *id);
  if (!held) return;
  auto t = sftp::read_text(held->client(), *path);
  held->lock->release();
  if (!t) return req.reject(t.error().message());
  Json j = Json::object();
  j["path"] = *path;
  j["size"] = t->size;
  j["content"] = std::move(t->content);
  req.resolve(std::move(j));
}

void cmd_sftp_write_text(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto path = req.arg<std::string>("path");
  if (!path) return;
  auto content = req.arg<std::string>("content");
  if (!content) return;
  if (auto refusal = frozen_refusal(app, FrozenAction::Sftp)) return req.reject(*refusal);
  // The size bound is checked before any session lookup, so an oversized edit opens no client.
  if (content->size() > sftp::MAX_EDIT_BYTES) return req.reject("内容超过 1 MiB 上限，无法保存");
  single(app, req, *sid, [&](sftp::Client& c) {
    return sftp::write_file(c, *path, std::span(reinterpret_cast<const uint8_t*>(content->data()), content->size()));
  });
}

}  // namespace corvane

namespace corvane {

namespace {
namespace fs = std::filesystem;

// The last component of a local path as text; empty when there is none or it is not UTF-8.
std::string local_name(const fs::path& p, bool lossy) {
  fs::path q = p;
  // A trailing separator leaves no filename, so "/home/me/docs/" is taken as "/home/me/docs",
  // giving "docs". The root "/" gives the empty name.
  if (!q.has_filename() && q.has_parent_path() && q != q.root_path()) q = q.parent_path();
  std::string name = q.filename().native();
  if (lossy) return utf8_lossy(name);
  // Strict mode keeps the bytes only when the lossy form equals them, that is, when they are
  // already valid UTF-8.
  return utf8_lossy(name) == name ? name : std::string();
}

// True when `p` is `root` or lies below it, compared lexically.
bool stays_under(const fs::path& root, const fs::path& p) {
  auto r = root.lexically_normal(), q = p.lexically_normal();
  auto [a, b] = std::mismatch(r.begin(), r.end(), q.begin(), q.end());
  // All of root's parts must match in order, except that a trailing empty part of root, from a
  // final '/', may differ. Example: root "/x/y/" and p "/x/y/z" differ only at that empty part, so
  // p stays under; p "/x/w" does not.
  return a == r.end() || (std::next(a) == r.end() && a->empty());
}
}  // namespace

void cmd_sftp_upload_folder(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto remote_dir = req.arg<std::string>("remoteDir");
  if (!remote_dir) return;
  auto id = frame_session_id(app, req, *sid);
  if (!id) return;
  auto picked = app.shell.pick_folder("选择要上传的文件夹");
  if (!picked) return req.resolve(0);
  std::string folder_name = local_name(*picked, false);
  sftp::LocalFileList files;
  std::vector<std::string> folders;
  // The local tree is walked and its size limited before the session is touched, so a refusal
  // opens no client.
  if (auto r = sftp::collect_local_files(*picked, "", files, folders); !r) return req.reject(r.error().message());
  if (files.size() > sftp::MAX_TREE_ENTRIES)
    return req.reject("文件夹包含 " + std::to_string(files.size()) + " 个文件，超过 5 万上限");
  CommandStop stop(app, *id);
  auto h = get_sftp_session(app, *id, stop.token());
  if (!h) return req.reject(h.error());
  std::string root = sftp::join_remote_path(*remote_dir, folder_name);
  {
    SftpLock lock(*h, stop.token());
    if (!lock) return req.reject("stopped");
    // An existing folder is reused; one that cannot be made shows up as its files' failures.
    (void)lock.client().mkdir(root);
    for (auto& rel : folders) (void)lock.client().mkdir(sftp::join_remote_path(root, rel));
  }
  uint32_t count = 0;
  const size_t n = files.size();
  for (size_t i = 0; i < n; ++i) {
    auto& [local, rel] = files[i];
    // The label numbers the files: the 3rd of 12, "docs/a.txt", shows as "[3/12] docs/a.txt".
    std::string name = "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + rel;
    // follow_link is false, so links found inside the folder are not followed, unlike files picked
    // one by one.
    if (upload_local_file(app, *h, *sid, local.native(), name, sftp::join_remote_path(root, rel), stop.token(), false))
      ++count;
  }
  req.resolve(count);
}

void cmd_sftp_upload_paths(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto remote_dir = req.arg<std::string>("remoteDir");
  if (!remote_dir) return;
  auto paths = req.arg<std::vector<std::string>>("localPaths");
  if (!paths) return;
  auto id = frame_session_id(app, req, *sid);
  if (!id) return;
  // An empty list answers 0 before any client is opened.
  if (paths->empty()) return req.resolve(0);
  CommandStop stop(app, *id);
  auto h = get_sftp_session(app, *id, stop.token());
  if (!h) return req.reject(h.error());
  uint32_t count = 0;
  for (auto& p : *paths) {
    std::string name = local_name(p, true);
    // A path with no usable last part, such as "/", is named by its whole text.
    if (name.empty()) name = p;
    // The error code is ignored: a path that cannot be examined is not treated as a folder here,
    // and its upload attempt reports the failure.
    std::error_code ec;
    // A dropped link is uploaded as what it points to only when that is a regular file (the upload refuses
    // the rest), so only a real folder gets the folder message.
    if (fs::is_directory(fs::symlink_status(p, ec))) {
      emit_sftp_progress(app, sftp::Progress{*sid, name, "upload", 0, 0, true,
                                             std::string("暂不支持拖拽文件夹，请点击「上传文件夹」")});
      continue;
    }
    if (upload_local_file(app, *h, *sid, p, name, sftp::join_remote_path(*remote_dir, name), stop.token(), true))
      ++count;
  }
  req.resolve(count);
}

void cmd_sftp_upload_bytes(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto remote_dir = req.arg<std::string>("remoteDir");
  if (!remote_dir) return;
  auto rel = req.arg<std::string>("relPath");
  if (!rel) return;
  auto b64 = req.arg<std::string>("b64");
  if (!b64) return;
  auto id = frame_session_id(app, req, *sid);
  if (!id) return;
  auto bytes = b64::decode(*b64);
  // The bytes are decoded before any progress event or session lookup.
  if (!bytes) return req.reject("base64 解码失败: " + bytes.error());
  std::string remote = sftp::join_remote_path(*remote_dir, *rel);
  auto slash = rel->rfind('/');
  // Progress shows only the part after the last '/', so relPath "a/b/c.txt" shows as "c.txt".
  std::string name = slash == std::string::npos ? *rel : rel->substr(slash + 1);
  const uint64_t total = bytes->size();
  // This first event shows 0 of total and is not done, because the write below reports no progress
  // of its own.
  emit_sftp_progress(app, sftp::Progress{*sid, name, "upload", 0, total, false, std::nullopt});
  CommandStop stop(app, *id);
  auto h = get_sftp_session(app, *id, stop.token());
  if (!h) return req.reject(h.error());
  Result<void> r = std::unexpected(Error("stopped"));
  {
    SftpLock lock(*h, stop.token());
    // The whole buffer goes out in one write under a single hold of the lock.
    if (lock) r = sftp::write_file(lock.client(), remote, *bytes);
  }
  if (!r) {
    std::string text = r.error().full();
    emit_sftp_progress(app, sftp::Progress{*sid, name, "upload", 0, total, true, text});
    return req.reject(text);
  }
  emit_sftp_progress(app, sftp::Progress{*sid, name, "upload", total, total, true, std::nullopt});
  req.resolve(nullptr);
}

void cmd_sftp_download_dir(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto remote = req.arg<std::string>("remotePath");
  if (!remote) return;
  auto dir_name = req.arg<std::string>("dirName");
  if (!dir_name) return;
  auto id = frame_session_id(app, req, *sid);
  if (!id) return;
  auto chosen = app.shell.pick_folder("选择保存位置（将创建同名文件夹）");
  if (!chosen) return req.resolve(0);
  // The local folder's name comes from the page: it must stay one component inside the chosen folder.
  if (!sftp::is_safe_name(*dir_name)) return req.reject("目录名不合法: " + utf8_lossy(*dir_name));
  CommandStop stop(app, *id);
  auto h = get_sftp_session(app, *id, stop.token());
  if (!h) return req.reject(h.error());
  Result<sftp::RemoteTree> tree = std::unexpected(Error("stopped"));
  {
    SftpLock lock(*h, stop.token());
    // The remote tree is collected under a single hold of the lock, before any local folder is
    // made.
    if (lock) tree = sftp::collect_remote_tree(lock.client(), *remote);
  }
  if (!tree) return req.reject(tree.error().full());
  // A tree with no files and no folders is refused before anything is created locally.
  if (tree->files.empty() && tree->folders.empty()) return req.reject("远端目录为空或不可读");

  const fs::path base = fs::path(*chosen);
  // The dialog promises a new folder: an existing one of that name is never written into, the next free
  // name "name (2)", "name (3)"... is made instead.
  fs::path root;
  for (int k = 1; root.empty(); ++k) {
    fs::path p = base / (k == 1 ? *dir_name : *dir_name + " (" + std::to_string(k) + ")");
    // mkdir fails with EEXIST on any existing entry, so the folder used is always one this call
    // created. Example: with "logs" and "logs (2)" present, "logs (3)" is made.
    if (::mkdir(p.c_str(), 0777) == 0)
      root = p;
    else if (errno != EEXIST || k >= 10000)
      return req.reject("创建本地目录失败: " + os_error_text(errno));
  }
  auto local_of = [&](const std::string& rel) { return root / fs::path(rel); };
  // Names were checked one by one; the whole path is checked again, and no folder on the way may be a link
  // (an existing link would carry the files elsewhere).
  auto make_dir = [&](const fs::path& p) -> std::optional<std::string> {
    std::error_code ec;
    if (!stays_under(root, p)) return "创建本地目录失败: " + sftp::display_path(p);
    fs::create_directories(p, ec);
    if (ec) return "创建本地目录失败: " + os_error_text(ec.value());
    if (fs::is_symlink(fs::symlink_status(p, ec)))
      return "创建本地目录失败: " + sftp::display_path(p) + " 是符号链接";
    return std::nullopt;
  };
  // All folders are made before any file, so each file's folder exists when the file is written.
  // The first folder that fails ends the command.
  for (auto& rel : tree->folders)
    if (auto e = make_dir(local_of(rel))) return req.reject(*e);

  uint64_t folder_total = 0;
  // Sizes come from the remote listing and are summed with saturation, so an overflowing total
  // sticks at the maximum.
  for (auto& f : tree->files) folder_total = sftp::add_saturating(folder_total, f.size);
  uint64_t finished = 0;
  uint32_t done = 0;
  const size_t n = tree->files.size();
  auto sink = [&app](const sftp::Progress& p) { emit_sftp_progress(app, p); };
  for (size_t i = 0; i < n; ++i) {
    const auto& f = tree->files[i];
    std::string name = n == 1 ? f.rel_path
                              : "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + f.rel_path;
    fs::path local = local_of(f.rel_path);
    Result<uint64_t> r = std::unexpected(Error("stopped"));
    std::error_code ec;
    // This is checked per file as well: the file's own place must not be an existing link.
    if (!stays_under(root, local) || fs::is_symlink(fs::symlink_status(local, ec))) {
      r = std::unexpected(Error("创建本地文件失败: " + sftp::display_path(local)));
    } else {
      // The reporter gets the bytes of earlier files and this file's size, so progress counts over
      // the whole folder.
      sftp::DirDownloadReporter report(sink, *sid, name, folder_total, finished, f.size);
      SftpLock lock(*h, stop.token());
      if (lock)
        r = sftp::download_file(lock.client(), f.remote_path, local, [&](uint64_t a, uint64_t b) { report(a, b); });
    }
    if (!r) {
      std::string text = r.error().full();
      emit_sftp_progress(app, sftp::Progress{*sid, name, "download", finished, folder_total, true, text});
      // The first failed file ends the download, and files already written stay.
      return req.reject("下载 " + utf8_lossy(f.rel_path) + " 失败: " + text);
    }
    ++done;
    // This advances by the listed size, not by the bytes the download returned.
    finished = sftp::add_saturating(finished, f.size);
  }
  // The closing event carries dirName even when a "(k)" folder was made.
  emit_sftp_progress(app, sftp::Progress{*sid, *dir_name, "download", folder_total, folder_total, true, std::nullopt});
  // On this path the count equals the number of listed files.
  req.resolve(done);
}

void cmd_sftp_download_tar(App& app, Request& req) {
  auto sid = req.arg<std::string>("sessionId");
  if (!sid) return;
  auto remote = req.arg<std::string>("remotePath");
  if (!remote) return;
  auto name = req.arg<std::string>("name");
  if (!name) return;
  auto id = frame_session_id(app, req, *sid);
  if (!id) return;
  std::string archive = *name + ".tar.gz";
  auto local = app.shell.save_file("保存压缩包到", archive);
  // A cancelled dialog answers null.
  if (!local) return req.resolve(nullptr);
  auto slash = remote->rfind('/');
  if (slash == std::string::npos) return req.reject("远端路径不合法");
  // Example: "/var/log" gives parent "/var" and member "log", and "/log" gives parent "/". A path
  // with no '/' was already refused.
  std::string parent = slash == 0 ? "/" : remote->substr(0, slash);
  // The member packed is the path's own last component, never a different or climbing name.
  if (remote->substr(slash + 1) != *name || !sftp::is_safe_name(*name)) return req.reject("远端路径不合法");
  // The archive comes from a command run on the SSH connection itself, not on the SFTP client, so
  // no SftpLock is taken. ssh_mu is held only to copy the connection.
  std::shared_ptr<ssh::Connection> client;
  {
    std::lock_guard lk(app.state->ssh_mu);
    auto it = app.state->ssh_sessions.find(*id);
    if (it == app.state->ssh_sessions.end()) return req.reject("SSH 会话不存在");
    client = it->second->connection.client;
  }
  CommandStop stop(app, *id);
  Result<uint64_t> r = std::unexpected(Error("stopped"));
  {
    auto report = sftp::tar_progress([&app](const sftp::Progress& p) { emit_sftp_progress(app, p); }, *sid, archive);
    r = sftp::exec_stream_to_file(client, sftp::tar_command(parent, *name), *local,
                                  [&](uint64_t a, uint64_t b) { report(a, b); }, stop.token());
  }
  // The done event again carries the byte count on success or the full error text on failure.
  sftp::Progress fin{*sid, archive, "download", 0, 0, true, std::nullopt};
  if (r) {
    fin.transferred = fin.total = *r;
  } else {
    fin.error = r.error().full();
  }
  emit_sftp_progress(app, fin);
  if (!r) return req.reject(r.error().full());
  req.resolve(nullptr);
}

}  // namespace corvane
