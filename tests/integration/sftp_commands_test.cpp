// The file manager's commands through the dispatcher, against a real sshd as the unprivileged test user
// (permission refusals are the server's own) and against the fake SFTP server run as the sshd's subsystem.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "../support/fake_shell.hpp"
#include "../support/ssh_login_fixture.hpp"
#include "../support/temp_home.hpp"
#include "app/ssh_session.hpp"
#include "crypto/base64.hpp"
#include "sftp/archive.hpp"
#include "sftp/handle.hpp"
#include "sftp/ops.hpp"
#include "sftp/transfer.hpp"
#include "ssh/connection.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::call;
namespace fs = std::filesystem;

// One app with an open SSH session to the suite's server.
class SftpAppBase {
 protected:
  void open_session(testnet::LoginServer& server) {
    setup_app(app);
    ok("vault_create", {{"master", "correct horse"}});
    entry = ok("vault_add", {{"label", "t"}, {"host", "127.0.0.1"}, {"port", server.port},
                             {"username", server.user}, {"authKind", "password"},
                             {"secret", testnet::LoginServer::kPassword}, {"proxy", {{"mode", "direct"}}}})
                .get<std::string>();
    reconnect();
  }
  // A new session to the same server.
  void reconnect() { sid = ok("ssh_connect", {{"entryId", entry}, {"cols", 80}, {"rows", 24}}).get<std::string>(); }
  // The first session of a table, or a fresh one for each further row.
  void session_for_row(testnet::LoginServer& server) {
    if (entry.empty())
      open_session(server);
    else
      reconnect();
  }
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = call(app, cmd, std::move(args));
    EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
    return r.value;
  }
  Json err(const std::string& cmd, Json args = Json::object()) {
    auto r = call(app, cmd, std::move(args));
    EXPECT_FALSE(r.ok) << cmd << ": " << r.value.dump();
    return r.value;
  }
  Json with_sid(Json args) {
    args["sessionId"] = sid;
    return args;
  }
  std::vector<Json> progress_events() {
    std::lock_guard lk(shell.mu);
    std::vector<Json> out;
    for (auto& e : shell.events)
      if (e.name == "sftp-progress") out.push_back(e.payload);
    return out;
  }
  // The last progress event; a failure (not a crash) when there is none.
  Json last_progress() {
    auto evs = progress_events();
    if (evs.empty()) {
      ADD_FAILURE() << "no sftp-progress event";
      return Json::object();
    }
    return evs.back();
  }
  void clear_events() {
    std::lock_guard lk(shell.mu);
    shell.events.clear();
  }
  std::string screen() {
    std::lock_guard lk(shell.mu);
    std::string out;
    for (auto& e : shell.events)
      if (e.name == "ssh-event" && e.payload["id"] == sid && e.payload["type"] == "data") {
        auto bytes = b64::decode(e.payload["data"].get<std::string>());
        if (bytes) out.append(bytes->begin(), bytes->end());
      }
    return out;
  }
  SftpHandle handle_of_session() {
    std::lock_guard lk(app.state->ssh_mu);
    return app.state->ssh_sessions.at(*Uuid::parse(sid))->sftp;
  }

  test::TempHome home;
  test::FakeShell shell;
  App app{shell};
  std::string entry, sid;
};

class SftpCommandsTest : public testnet::LoginServerSuite, public SftpAppBase {
 protected:
  void SetUp() override {
    LoginServerSuite::SetUp();
    if (IsSkipped()) return;
    open_session(*server_);
    // A folder the test user owns, inside the fixture's world-readable temp folder.
    work = server_->tmp.path() / ("work-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(work);
    chown_user(work);
  }
  void chown_user(const fs::path& p) { testnet::run_capture("chown -R '" + server_->user + ":' '" + p.string() + "'"); }
  void file(const fs::path& p, const std::string& content = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string w(const std::string& rel) const { return (work / rel).string(); }

  fs::path work;
  static inline int counter = 0;
};

const char* kAllSftp[] = {"sftp_list",   "sftp_stat",     "sftp_mkdir",     "sftp_remove",    "sftp_rename",
                          "sftp_remove_dir_recursive", "sftp_upload", "sftp_download", "sftp_read_text",
                          "sftp_write_text", "sftp_upload_folder", "sftp_upload_paths", "sftp_upload_bytes",
                          "sftp_download_dir", "sftp_download_tar"};

TEST_F(SftpCommandsTest, FrameRefusals) {
  ok("vault_lock");
  for (const char* cmd : kAllSftp) {
    SCOPED_TRACE(cmd);
    Json args = {{"sessionId", "not-a-uuid"}, {"path", "/"},        {"oldPath", "/a"},   {"newPath", "/b"},
                 {"isDir", false},          {"remoteDir", "/"}, {"remotePath", "/"}, {"fileName", "f"},
                 {"content", ""},           {"localPaths", {"/x"}}, {"relPath", "x"}, {"b64", ""},
                 {"dirName", "d"},          {"name", "n"}};
    EXPECT_EQ(err(cmd, args), Json("Vault 已锁定，文件管理不可用；请先解锁"));
  }
  ok("vault_unlock", {{"master", "correct horse"}});
  std::string bad = err("sftp_list", {{"sessionId", "not-a-uuid"}, {"path", nullptr}}).get<std::string>();
  EXPECT_NE(bad, "SSH 会话不存在");
  EXPECT_FALSE(bad.empty());
  EXPECT_EQ(err("sftp_list", {{"sessionId", "7d9f2c1e-0000-4000-8000-000000000001"}, {"path", nullptr}}),
            Json("SSH 会话不存在"));
  // A missing argument is the bridge's refusal.
  EXPECT_NE(err("sftp_stat", {{"sessionId", sid}}).get<std::string>().find("path"), std::string::npos);
}

TEST_F(SftpCommandsTest, ListingStatAndOneChannel) {
  file(work / "b.txt", "bb");
  file(work / "A.txt", "a");
  file(work / "Zeta/inner", "x");
  file(work / "数据.csv", "1,2");
  file(work / std::string("raw\xff"), "");
  fs::create_directory_symlink(work / "Zeta", work / "zlink");
  chown_user(work);

  Json l = ok("sftp_list", with_sid({{"path", work.string()}}));
  EXPECT_EQ(l["cwd"], work.string());
  EXPECT_EQ(l["parent"], work.parent_path().string());
  EXPECT_TRUE(l["fs_total_bytes"].is_number_unsigned());
  EXPECT_TRUE(l["fs_avail_bytes"].is_number_unsigned());
  std::vector<std::string> names;
  for (auto& e : l["entries"]) names.push_back(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "A.txt", "b.txt", "raw\xef\xbf\xbd", "zlink", "数据.csv"}));
  EXPECT_EQ(l["entries"][0].dump().substr(0, 30), R"({"name":"Zeta","is_dir":true,")");
  EXPECT_EQ(l["entries"][4]["is_dir"], false);
  EXPECT_EQ(l["entries"][5]["size"], 3);
  SftpHandle first = handle_of_session();
  ASSERT_TRUE(first);

  // The login folder for a null path.
  Json home_list = ok("sftp_list", with_sid({{"path", nullptr}}));
  EXPECT_NE(home_list["cwd"], ".");
  EXPECT_EQ(handle_of_session(), first);  // no second channel

  Json s = ok("sftp_stat", with_sid({{"path", w("zlink")}}));
  EXPECT_EQ(s["file_type"], "symlink");
  EXPECT_EQ(s["symlink_target"], w("Zeta"));
  EXPECT_EQ(s["dir_count"], nullptr);
  EXPECT_EQ(s["user"], nullptr);
  Json d = ok("sftp_stat", with_sid({{"path", w("Zeta")}}));
  EXPECT_EQ(d.dump().substr(0, 48), R"({"name":"Zeta","file_type":"dir","size":4096,"pe)");
  EXPECT_EQ(d["dir_count"], 1);
  EXPECT_EQ(err("sftp_stat", with_sid({{"path", w("none")}})), Json("读取远端属性失败"));
  EXPECT_EQ(err("sftp_list", with_sid({{"path", w("b.txt")}})), Json("读取目录失败"));
  EXPECT_EQ(err("sftp_list", with_sid({{"path", w("none")}})), Json("读取目录失败"));
}

TEST_F(SftpCommandsTest, ChangesAndRealRefusals) {
  EXPECT_EQ(ok("sftp_mkdir", with_sid({{"path", w("made")}})), Json(nullptr));
  EXPECT_TRUE(fs::is_directory(work / "made"));
  EXPECT_EQ(err("sftp_mkdir", with_sid({{"path", w("made")}})), Json("SSH_FX_FAILURE: Failure"));
  file(work / "made/f", "x");
  chown_user(work);
  EXPECT_EQ(err("sftp_remove", with_sid({{"path", w("made")}, {"isDir", true}})), Json("SSH_FX_FAILURE: Failure"));
  EXPECT_TRUE(fs::exists(work / "made/f"));
  EXPECT_FALSE(err("sftp_remove", with_sid({{"path", w("made")}, {"isDir", false}})).get<std::string>().empty());
  EXPECT_EQ(ok("sftp_rename", with_sid({{"oldPath", w("made/f")}, {"newPath", w("g")}})), Json(nullptr));
  EXPECT_TRUE(fs::exists(work / "g"));
  EXPECT_EQ(ok("sftp_remove", with_sid({{"path", w("g")}, {"isDir", false}})), Json(nullptr));
  EXPECT_EQ(ok("sftp_remove", with_sid({{"path", w("made")}, {"isDir", true}})), Json(nullptr));
  // The user may not touch a root-owned file in a root-owned folder.
  fs::path locked = server_->shared_dir() / "owned-by-root";
  file(locked, "keep");
  EXPECT_EQ(err("sftp_remove", with_sid({{"path", locked.string()}, {"isDir", false}})),
            Json("SSH_FX_PERMISSION_DENIED: Permission denied"));
  EXPECT_EQ(err("sftp_mkdir", with_sid({{"path", (server_->shared_dir() / "x").string()}})),
            Json("SSH_FX_PERMISSION_DENIED: Permission denied"));
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(SftpCommandsTest, RecursiveDeleteWithEvents) {
  for (int i = 0; i < 30; ++i) file(work / "tree/a" / std::to_string(i), "x");
  for (int i = 0; i < 28; ++i) file(work / "tree/b/c" / std::to_string(i), "y");
  chown_user(work);
  // 30 + 28 files, tree, a, b, c: 62 items.
  EXPECT_EQ(ok("sftp_remove_dir_recursive", with_sid({{"path", w("tree")}})), Json(nullptr));
  EXPECT_FALSE(fs::exists(work / "tree"));
  auto evs = progress_events();
  std::vector<uint64_t> at;
  for (auto& e : evs) at.push_back(e["transferred"].get<uint64_t>());
  EXPECT_EQ(at, (std::vector<uint64_t>{25, 50, 62, 62}));
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().dump(),
            R"({"session_id":")" + sid + R"(","name":"tree","direction":"delete","transferred":62,"total":62,"done":true,"error":null})");

  // A part the user may not remove: what came before it is gone, the rest stays.
  file(work / "mixed/0-mine", "x");
  chown_user(work);
  fs::create_directories(work / "mixed/sub");
  file(work / "mixed/sub/roots", "x");  // root-owned folder and file
  clear_events();
  std::string why = err("sftp_remove_dir_recursive", with_sid({{"path", w("mixed")}})).get<std::string>();
  EXPECT_EQ(why, "删除文件失败: " + w("mixed/sub/roots"));
  EXPECT_TRUE(fs::exists(work / "mixed/sub/roots"));
  auto fin = last_progress();
  EXPECT_EQ(fin["transferred"], 0);
  EXPECT_EQ(fin["total"], 0);
  EXPECT_EQ(fin["error"], why);

  // A missing root: the listing's text, no removal.
  clear_events();
  EXPECT_EQ(err("sftp_remove_dir_recursive", with_sid({{"path", w("gone/")}})), Json("读取目录失败"));
  auto last = progress_events();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["name"], "");
}


std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(SftpCommandsTest, UploadAndDownloadRoundTrips) {
  testnet::TempDir local;
  std::mt19937 rng(7);
  const size_t sizes[] = {0, 1, 261119, 261120, 261121, 262143, 262144, 262145, 10 << 20};
  std::vector<std::string> picked;
  for (size_t n : sizes) {
    std::string data(n, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    auto p = local.path() / ("f" + std::to_string(n));
    std::ofstream(p, std::ios::binary) << data;
    picked.push_back(p.string());
  }
  shell.files_answer = picked;
  EXPECT_EQ(ok("sftp_upload", with_sid({{"remoteDir", work.string()}})), Json(std::size(sizes)));
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::string name = "f" + std::to_string(n);
    EXPECT_EQ(read_all(work / name), read_all(local.path() / name));
    auto back = local.path() / ("back-" + name);
    shell.folder_answer = back.string();
    EXPECT_EQ(ok("sftp_download", with_sid({{"remotePath", w(name)}, {"fileName", name}})), Json(nullptr));
    EXPECT_EQ(read_all(back), read_all(local.path() / name));
  }
  // Every transfer ended with one final event carrying its size.
  size_t finals = 0;
  for (auto& e : progress_events())
    if (e["done"] == true) {
      ++finals;
      EXPECT_EQ(e["error"], nullptr);
      EXPECT_EQ(e["transferred"], e["total"]);
    }
  EXPECT_EQ(finals, 2 * std::size(sizes));
  // A pseudo file reports size 0 and still comes down whole.
  std::string version = read_all("/proc/version");
  EXPECT_FALSE(version.empty());
  shell.folder_answer = (local.path() / "version").string();
  EXPECT_EQ(ok("sftp_download", with_sid({{"remotePath", "/proc/version"}, {"fileName", "version"}})), Json(nullptr));
  EXPECT_EQ(read_all(local.path() / "version"), version);
  EXPECT_EQ(last_progress()["transferred"], version.size());
  // A cancelled dialog does nothing.
  shell.files_answer.reset();
  EXPECT_EQ(ok("sftp_upload", with_sid({{"remoteDir", work.string()}})), Json(0));
  shell.folder_answer.reset();
  EXPECT_EQ(ok("sftp_download", with_sid({{"remotePath", w("f1")}, {"fileName", "f1"}})), Json(nullptr));
}

TEST_F(SftpCommandsTest, ProgressOfA3MiBDownload) {
  testnet::TempDir local;
  file(work / "three", std::string(3 << 20, 'z'));
  chown_user(work);
  shell.folder_answer = (local.path() / "three").string();
  clear_events();
  ok("sftp_download", with_sid({{"remotePath", w("three")}, {"fileName", "three"}}));
  std::vector<std::pair<uint64_t, bool>> seen;
  for (auto& e : progress_events()) seen.emplace_back(e["transferred"].get<uint64_t>(), e["done"].get<bool>());
  const uint64_t M = 1 << 20;
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, bool>>{{M, false}, {2 * M, false}, {3 * M, false}, {3 * M, true}}));
}

TEST_F(SftpCommandsTest, TransferRefusals) {
  testnet::TempDir local;
  // A FIFO is refused before anything remote happens, and the panel is not held up.
  auto fifo = local.path() / "fifo";
  ::mkfifo(fifo.c_str(), 0644);
  shell.files_answer = std::vector<std::string>{fifo.string()};
  EXPECT_EQ(ok("sftp_upload", with_sid({{"remoteDir", work.string()}})), Json(0));
  auto fin = last_progress();
  EXPECT_EQ(fin["error"], "打开本地文件失败: " + fifo.string());
  EXPECT_FALSE(fs::exists(work / "fifo"));
  // A remote file the user may not read: nothing local is left.
  fs::path secret = server_->shared_dir() / "secret";
  file(secret, "x");
  ::chmod(secret.c_str(), 0600);
  shell.folder_answer = (local.path() / "secret").string();
  EXPECT_EQ(err("sftp_download", with_sid({{"remotePath", secret.string()}, {"fileName", "secret"}})),
            Json("打开远程文件失败"));
  EXPECT_FALSE(fs::exists(local.path() / "secret"));
  EXPECT_EQ(last_progress()["error"], "打开远程文件失败");
  // A folder the user may not write into.
  auto plain = local.path() / "plain";
  std::ofstream(plain) << "x";
  shell.files_answer = std::vector<std::string>{plain.string()};
  EXPECT_EQ(ok("sftp_upload", with_sid({{"remoteDir", server_->shared_dir().string()}})), Json(0));
  EXPECT_EQ(last_progress()["error"], "打开远程文件失败");
}

TEST_F(SftpCommandsTest, TextEditing) {
  std::string crlf_bom = "\xEF\xBB\xBFline one\r\nline two\r\n";
  file(work / "crlf.txt", crlf_bom);
  file(work / "exact", std::string(1 << 20, 'a'));
  file(work / "over", std::string((1 << 20) + 1, 'a'));
  file(work / "nul", std::string("a\0\xff", 3));
  file(work / "latin1", "caf\xe9");
  chown_user(work);
  Json t = ok("sftp_read_text", with_sid({{"path", w("crlf.txt")}}));
  EXPECT_EQ(t["path"], w("crlf.txt"));
  EXPECT_EQ(t["size"], crlf_bom.size());
  EXPECT_EQ(t["content"], crlf_bom);
  EXPECT_EQ(ok("sftp_read_text", with_sid({{"path", w("exact")}}))["content"].get<std::string>().size(), 1u << 20);
  EXPECT_EQ(err("sftp_read_text", with_sid({{"path", w("over")}})), Json("文件 1048577 字节，超过 1 MiB 上限，不支持在线编辑"));
  EXPECT_EQ(err("sftp_read_text", with_sid({{"path", w("nul")}})), Json("内容含二进制数据（NUL 字节），不支持在线编辑"));
  EXPECT_EQ(err("sftp_read_text", with_sid({{"path", w("latin1")}})), Json("不是 UTF-8 文本，暂不支持在线编辑"));
  EXPECT_EQ(err("sftp_read_text", with_sid({{"path", w("none")}})), Json("SSH_FX_NO_SUCH_FILE: No such file"));

  std::string edited = crlf_bom + "line three\r\n";
  EXPECT_EQ(ok("sftp_write_text", with_sid({{"path", w("crlf.txt")}, {"content", edited}})), Json(nullptr));
  EXPECT_EQ(read_all(work / "crlf.txt"), edited);
  EXPECT_EQ(ok("sftp_write_text", with_sid({{"path", w("new.txt")}, {"content", ""}})), Json(nullptr));
  EXPECT_TRUE(fs::exists(work / "new.txt"));
  std::string three(349525 * 3, '\0');
  for (size_t i = 0; i < three.size(); i += 3) three.replace(i, 3, "\xe4\xb8\xad");
  EXPECT_EQ(ok("sftp_write_text", with_sid({{"path", w("cjk.txt")}, {"content", three}})), Json(nullptr));
  EXPECT_EQ(err("sftp_write_text", with_sid({{"path", w("cjk.txt")}, {"content", three + "\xe4\xb8\xad"}})),
            Json("内容超过 1 MiB 上限，无法保存"));
  EXPECT_EQ(fs::file_size(work / "cjk.txt"), three.size());
  ok("vault_lock");
  EXPECT_EQ(err("sftp_write_text", with_sid({{"path", w("x")}, {"content", std::string(2 << 20, 'a')}})),
            Json("Vault 已锁定，文件管理不可用；请先解锁"));
}


// Every regular file below `root` by relative path, with its content; folders by relative path with "/".
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = read_all(e.path());
  }
  return out;
}

TEST_F(SftpCommandsTest, FolderTreeRoundTrip) {
  testnet::TempDir local;
  fs::path proj = local.path() / "my proj";
  std::ofstream((fs::create_directories(proj / "src" / "深 层"), proj / "src" / "深 层" / "数据 'q' \"dq\".txt"))
      << "non-ascii";
  std::ofstream(proj / "a.txt") << "a";
  std::ofstream(proj / "src" / "b.rs") << std::string(300000, 'b');
  std::ofstream(proj / "empty file");
  fs::create_directories(proj / "empty dir" / "deeper");
  fs::create_directories(proj / "it's");
  // Neither a link nor what it points to is taken; a FIFO is listed and refused on its own.
  fs::create_symlink("/etc/passwd", proj / "link");
  fs::create_directory_symlink(local.path(), proj / "dirlink");
  ::mkfifo((proj / "fifo").c_str(), 0644);

  shell.folder_answer = proj.string();
  clear_events();
  EXPECT_EQ(ok("sftp_upload_folder", with_sid({{"remoteDir", work.string()}})), Json(4));
  fs::remove(proj / "fifo");
  fs::remove(proj / "link");
  fs::remove(proj / "dirlink");
  EXPECT_EQ(tree_of(work / "my proj"), tree_of(proj));
  // Each file's events are named by its position; the FIFO's final event carries the refusal.
  size_t finals = 0;
  for (auto& e : progress_events()) {
    std::string name = e["name"];
    EXPECT_EQ(name.rfind("[", 0), 0u) << name;
    EXPECT_NE(name.find("/5] "), std::string::npos) << name;
    if (e["done"] == true) {
      ++finals;
      if (name.ends_with("fifo"))
        EXPECT_EQ(e["error"], "打开本地文件失败: " + (proj / "fifo").string());
      else
        EXPECT_EQ(e["error"], nullptr) << name;
    }
  }
  EXPECT_EQ(finals, 5u);

  // And back, into a new folder named by the page below the chosen one.
  testnet::TempDir back;
  shell.folder_answer = back.path().string();
  clear_events();
  EXPECT_EQ(ok("sftp_download_dir", with_sid({{"remotePath", w("my proj")}, {"dirName", "copy"}})), Json(4));
  EXPECT_EQ(tree_of(back.path() / "copy"), tree_of(proj));
  auto fin = last_progress();
  EXPECT_EQ(fin["name"], "copy");
  EXPECT_EQ(fin["transferred"], 300000 + 1 + 9);
  EXPECT_EQ(fin["total"], 300000 + 1 + 9);

  // A page-given name that would leave the chosen folder is refused before anything is made.
  for (const char* bad : {"..", ".", "", "a/../../x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(err("sftp_download_dir", with_sid({{"remotePath", w("my proj")}, {"dirName", bad}})),
              Json(std::string("目录名不合法: ") + bad));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(back.path()), fs::directory_iterator()), 1);
  // An empty remote folder, and a cancelled dialog.
  fs::create_directory(work / "nothing");
  chown_user(work);
  EXPECT_EQ(err("sftp_download_dir", with_sid({{"remotePath", w("nothing")}, {"dirName", "n"}})),
            Json("远端目录为空或不可读"));
  EXPECT_FALSE(fs::exists(back.path() / "n"));
  shell.folder_answer.reset();
  EXPECT_EQ(ok("sftp_upload_folder", with_sid({{"remoteDir", work.string()}})), Json(0));
  EXPECT_EQ(ok("sftp_download_dir", with_sid({{"remotePath", w("nothing")}, {"dirName", "n"}})), Json(0));
}

TEST_F(SftpCommandsTest, DroppedPathsAndPageBytes) {
  testnet::TempDir local;
  fs::create_directory(local.path() / "folder");
  std::ofstream(local.path() / "one.txt") << "one";
  clear_events();
  Json paths = Json::array({(local.path() / "folder").string(), (local.path() / "one.txt").string()});
  EXPECT_EQ(ok("sftp_upload_paths", with_sid({{"remoteDir", work.string()}, {"localPaths", paths}})), Json(1));
  EXPECT_EQ(read_all(work / "one.txt"), "one");
  auto evs = progress_events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.front().dump(), Json({{"session_id", sid}, {"name", "folder"}, {"direction", "upload"},
                                      {"transferred", 0}, {"total", 0}, {"done", true},
                                      {"error", "暂不支持拖拽文件夹，请点击「上传文件夹」"}}).dump());
  EXPECT_EQ(ok("sftp_upload_paths", with_sid({{"remoteDir", work.string()}, {"localPaths", Json::array()}})), Json(0));

  // A picked or dropped link to a regular file uploads what it points to, under the link's name; a link to
  // anything else is refused as not a regular file.
  std::ofstream(local.path() / "target.txt") << "target";
  for (const char* l : {"dropped", "picked"}) fs::create_symlink(local.path() / "target.txt", local.path() / l);
  fs::create_directory_symlink(local.path() / "folder", local.path() / "dirlink");
  clear_events();
  Json links = Json::array({(local.path() / "dropped").string(), (local.path() / "dirlink").string()});
  EXPECT_EQ(ok("sftp_upload_paths", with_sid({{"remoteDir", work.string()}, {"localPaths", links}})), Json(1));
  EXPECT_EQ(last_progress()["error"], "打开本地文件失败: " + (local.path() / "dirlink").string());
  shell.files_answer = std::vector<std::string>{(local.path() / "picked").string()};
  EXPECT_EQ(ok("sftp_upload", with_sid({{"remoteDir", work.string()}})), Json(1));
  for (const char* l : {"dropped", "picked"}) {
    EXPECT_FALSE(fs::is_symlink(work / l));
    EXPECT_EQ(read_all(work / l), "target");
  }
  EXPECT_FALSE(fs::exists(work / "dirlink"));

  fs::create_directory(work / "docs");
  chown_user(work);
  clear_events();
  EXPECT_EQ(ok("sftp_upload_bytes", with_sid({{"remoteDir", work.string()}, {"relPath", "docs/readme.md"},
                                              {"b64", b64::encode("hello")}})),
            Json(nullptr));
  EXPECT_EQ(read_all(work / "docs" / "readme.md"), "hello");
  std::vector<std::string> seen;
  for (auto& e : progress_events()) seen.push_back(e.dump());
  std::string head = R"({"session_id":")" + sid + R"(","name":"readme.md","direction":"upload",)";
  EXPECT_EQ(seen, (std::vector<std::string>{head + R"("transferred":0,"total":5,"done":false,"error":null})",
                                            head + R"("transferred":5,"total":5,"done":true,"error":null})"}));
  std::string missing = err("sftp_upload_bytes", with_sid({{"remoteDir", work.string()}, {"relPath", "nope/x"},
                                                           {"b64", ""}}))
                            .get<std::string>();
  EXPECT_EQ(last_progress()["error"], missing);
  EXPECT_FALSE(fs::exists(work / "nope"));
  EXPECT_EQ(err("sftp_upload_bytes", with_sid({{"remoteDir", work.string()}, {"relPath", "x"}, {"b64", "a"}}))
                .get<std::string>()
                .rfind("base64 解码失败: ", 0),
            0u);
}

TEST_F(SftpCommandsTest, ArchiveOfHostileFolderNames) {
  testnet::TempDir local;
  const std::string names[] = {"-x", "--checkpoint-action=exec=touch P", "it's $(touch P) `touch P`"};
  for (auto& n : names) {
    file(work / n / "inner.txt", "in " + n);
    fs::create_directories(work / n / "empty");
  }
  chown_user(work);
  for (auto& n : names) {
    SCOPED_TRACE(n);
    auto out = local.path() / "out.tar.gz";
    shell.folder_answer = out.string();
    clear_events();
    EXPECT_EQ(ok("sftp_download_tar", with_sid({{"remotePath", w(n)}, {"name", n}})), Json(nullptr));
    std::string listing = testnet::run_capture("tar tzf '" + out.string() + "' | sort");
    EXPECT_EQ(listing, n + "/\n" + n + "/empty/\n" + n + "/inner.txt\n");
    auto fin = last_progress();
    EXPECT_EQ(fin["name"], n + ".tar.gz");
    EXPECT_EQ(fin["transferred"], fs::file_size(out));
    EXPECT_EQ(fin["error"], nullptr);
  }
  // No name became an option or a command.
  std::string home = testnet::run_capture("getent passwd '" + server_->user + "' | cut -d: -f6");
  while (!home.empty() && home.back() == '\n') home.pop_back();
  EXPECT_EQ(testnet::run_capture("find '" + server_->tmp.path().string() + "' '" + home + "' /tmp -maxdepth 3 -name P 2>/dev/null"), "");

  // A name that is not the path's last component, a path without "/", a folder that is gone.
  shell.folder_answer = (local.path() / "bad.tar.gz").string();
  EXPECT_EQ(err("sftp_download_tar", with_sid({{"remotePath", w("-x")}, {"name", ".."}})), Json("远端路径不合法"));
  EXPECT_EQ(err("sftp_download_tar", with_sid({{"remotePath", w("-x")}, {"name", "other"}})), Json("远端路径不合法"));
  EXPECT_EQ(err("sftp_download_tar", with_sid({{"remotePath", "nos"}, {"name", "nos"}})), Json("远端路径不合法"));
  std::string gone = err("sftp_download_tar", with_sid({{"remotePath", w("gone")}, {"name", "gone"}})).get<std::string>();
  EXPECT_EQ(gone.rfind("远端命令失败（退出码 Some(2)）：tar: gone: ", 0), 0u) << gone;
  EXPECT_EQ(last_progress()["error"], gone);
  EXPECT_FALSE(fs::exists(local.path() / "bad.tar.gz"));
  shell.folder_answer.reset();
  clear_events();
  EXPECT_EQ(ok("sftp_download_tar", with_sid({{"remotePath", w("-x")}, {"name", "-x"}})), Json(nullptr));
  EXPECT_TRUE(progress_events().empty());
}

TEST(ArchiveCommand, Quoting) {
  EXPECT_EQ(sftp::quote_posix_arg(""), "''");
  EXPECT_EQ(sftp::quote_posix_arg("it's"), "'it'\\''s'");
  EXPECT_EQ(sftp::tar_command("/srv", "data"), "tar czf - -C '/srv' -- 'data'");
  EXPECT_EQ(sftp::tar_command("/", "$x `y`"), "tar czf - -C '/' -- '$x `y`'");
}

// ---- the fake server as the sshd's sftp subsystem ----

class FakeSftpSuite : public ::testing::Test, public SftpAppBase {
 protected:
  static void SetUpTestSuite() {
    server_ = new testnet::LoginServer;
    // The server runs as the test user and writes its logs next to the mode file.
    fs::path logs = server_->tmp.path() / "fake";
    fs::create_directories(logs);
    ::chmod(logs.c_str(), 01777);
    mode_file_ = logs / "fake-mode";
    server_->sftp_subsystem = "/usr/bin/python3 " + (testnet::support_dir() / "fake_sftp_server.py").string() + " @" +
                              mode_file_.string();
    skip_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  void mode(const std::string& m) {
    std::ofstream(mode_file_) << m;
    ::chmod(mode_file_.c_str(), 0644);
  }
  // The paths the server was asked to remove since the last call.
  std::string removals() {
    fs::path log = mode_file_.string() + ".log";
    std::string out = testnet::LoginServer::read_file(log);
    fs::remove(log);
    return out;
  }
  static inline testnet::LoginServer* server_ = nullptr;
  static inline std::string skip_;
  static inline fs::path mode_file_;
};

TEST_F(FakeSftpSuite, InitNeverAnsweredThenANewChannel) {
  mode("silent-init");
  open_session(*server_);
  EXPECT_EQ(err("sftp_list", with_sid({{"path", nullptr}})), Json("初始化 SFTP 子系统失败: Timeout"));
  EXPECT_FALSE(handle_of_session());
  mode("basic");
  Json l = ok("sftp_list", with_sid({{"path", nullptr}}));
  EXPECT_EQ(l["cwd"], "/fake");
  EXPECT_EQ(l["parent"], "/");
  EXPECT_EQ(l["fs_total_bytes"], nullptr);
  std::vector<std::string> names;
  for (auto& e : l["entries"]) names.push_back(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "../x", "a/b", "noattrs"}));
}

TEST_F(FakeSftpSuite, StalledServerTimesOutWhileTheTerminalWorks) {
  // A server that never answers, and one that feeds its answer a byte every 2 s: neither is progress.
  const struct {
    const char* mode;
    const char* cmd;
    Json args;
  } cases[] = {
      {"stall", "sftp_mkdir", {{"path", "/x"}}},
      {"byte-fed", "sftp_list", {{"path", "/fake"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    mode(c.mode);
    session_for_row(*server_);
    std::atomic<bool> done{false};
    test::Reply reply;
    const std::string echo = std::string("alive-") + c.mode;
    std::thread t([&] {
      reply = call(app, c.cmd, with_sid(c.args));
      done = true;
    });
    // The terminal of the same connection answers while the SFTP request waits.
    ok("ssh_write", with_sid({{"data", b64::encode("echo alive-\"\"" + std::string(c.mode) + "\r")}}));
    EXPECT_TRUE(testnet::eventually([&] { return screen().find(echo) != std::string::npos; }, 8s));
    EXPECT_FALSE(done.load());
    t.join();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json("Timeout"));
    ok("ssh_close", with_sid({}));
  }
}

TEST_F(FakeSftpSuite, BrokenFramingFailsEveryLaterCommand) {
  mode("oversize");
  open_session(*server_);
  std::string want = "bad packet: length 2147483632 exceeds the limit of 263168";
  EXPECT_EQ(err("sftp_mkdir", with_sid({{"path", "/x"}})), Json(want));
  SftpHandle h = handle_of_session();
  // The failed client stays with the session; nothing reopens it.
  EXPECT_EQ(err("sftp_stat", with_sid({{"path", "/x"}})), Json("读取远端属性失败"));
  EXPECT_EQ(err("sftp_rename", with_sid({{"oldPath", "/x"}, {"newPath", "/y"}})), Json(want));
  EXPECT_EQ(handle_of_session(), h);
  mode("statvfs-short");
  EXPECT_EQ(err("sftp_list", with_sid({{"path", nullptr}})), Json(want));
}

TEST_F(FakeSftpSuite, ShortStatvfsReplyLeavesTotalsNull) {
  mode("statvfs-short");
  open_session(*server_);
  Json l = ok("sftp_list", with_sid({{"path", "/fake"}}));
  EXPECT_EQ(l["fs_total_bytes"], nullptr);
  EXPECT_EQ(l["fs_avail_bytes"], nullptr);
  Json s = ok("sftp_stat", with_sid({{"path", "/fake/noattrs"}}));
  EXPECT_EQ(s.dump(), R"({"name":"noattrs","file_type":"other","size":0,"permissions":null,"permissions_octal":null,"uid":null,"user":null,"gid":null,"group":null,"mtime":null,"atime":null,"symlink_target":null,"dir_count":null})");
}

TEST_F(FakeSftpSuite, UnreportedSizeStreamsAndIsNotEdited) {
  mode("nosize");
  open_session(*server_);
  EXPECT_EQ(err("sftp_read_text", with_sid({{"path", "/fake/stream"}})), Json("文件超过 1 MiB 上限，不支持在线编辑"));
  testnet::TempDir local;
  shell.folder_answer = (local.path() / "stream").string();
  ok("sftp_download", with_sid({{"remotePath", "/fake/stream"}, {"fileName", "stream"}}));
  EXPECT_EQ(fs::file_size(local.path() / "stream"), 50u << 20);
  auto evs = progress_events();
  ASSERT_FALSE(evs.empty());
  for (auto& e : evs)
    if (e["done"] == false) { EXPECT_EQ(e["total"], 0); }
  EXPECT_EQ(evs.back()["transferred"], 50u << 20);
}

TEST_F(FakeSftpSuite, HostileNamesWriteNothingOutsideTheChosenFolder) {
  mode("basic");
  open_session(*server_);
  testnet::TempDir local;
  fs::path chosen = local.path() / "chosen";
  fs::create_directory(chosen);
  shell.folder_answer = chosen.string();
  clear_events();
  EXPECT_EQ(err("sftp_download_dir", with_sid({{"remotePath", "/fake"}, {"dirName", "fake"}})),
            Json("远端名称不合法，已中止: ../x"));
  EXPECT_TRUE(progress_events().empty());
  // Nothing at all was made, inside the chosen folder or next to it.
  EXPECT_EQ(tree_of(local.path()), (std::map<std::string, std::string>{{"chosen/", ""}}));
}

// Peak resident memory of this process.
uint64_t peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// Hidden unfinished copies (".NAME.*.part") anywhere below `dir`.
std::vector<std::string> partial_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".") && n.ends_with(".part")) out.push_back(e.path().string());
  }
  return out;
}

// The counts the fake server keeps in `path` ("name count" a line); none when it wrote none.
std::map<std::string, uint64_t> read_counts(const fs::path& path) {
  std::map<std::string, uint64_t> out;
  std::ifstream in(path);
  std::string name;
  uint64_t n = 0;
  while (in >> name >> n) out[name] = n;
  return out;
}

// Levels of the fake's deep tree (every folder holds one folder with a 60000-byte name) that a walk takes
// before the paths it keeps pass their limit. A download keeps each folder's path below the root as well.
uint64_t deep_tree_levels(bool download) {
  uint64_t path = std::string("/fake").size(), kept = 0, levels = 0;
  while (kept <= sftp::MAX_TREE_PATH_BYTES) {
    path += 1 + 60000;
    kept += path + (download ? path - std::string("/fake/").size() : 0);
    ++levels;
  }
  return levels;
}

// Every case runs on a session of its own against a chosen folder that already holds the user's files; the
// folder must end as it began, plus only what the case allows, with no unfinished copy anywhere. While the
// command waits, the rest of the program answers.
//
// What ends a case is checked by its kind, never by the length of the whole job, which follows the CPU the
// test gets: a product timeout must fire (within that timeout and kTimeoutSlack, and the reply names it);
// a walk or a download that ends at a limit of the product's is held to what that limit lets the fake
// answer (its counts); the rest end at an answer or at the end of a file. The call's own 120 s is only the
// guard against a hang.
TEST_F(FakeSftpSuite, HostileServerCasesStayBounded) {
  // Slack on a product timeout for a machine that gives the suite half its share.
  constexpr auto kTimeoutSlack = 30s;
  // A count the fake keeps (opendirs, listings, entries, reads, data) and the range the product's limit allows.
  struct Counted {
    const char* what;
    uint64_t at_least, at_most;
  };
  struct Case {
    const char* name;
    const char* mode;
    const char* cmd;
    Json args;
    const char* dialog;  // relative to the chosen folder
    std::string want;    // the reply: an error, or "ok"
    std::map<std::string, std::string> added;
    std::chrono::milliseconds timeout{0};  // the product timeout that ends the case, if one does
    std::optional<Counted> counted;
    bool freeze = false;  // the session's sshd processes are stopped before the command
    bool relist = false;  // the session lists again afterwards: the command let go of the client
  };
  const std::string mine = "the user's own";
  // The endless folder brings 100 names an answer; a listing may have one more request in flight.
  constexpr uint64_t kPerAnswer = 100;
  const Counted walk_entries{"listings", sftp::MAX_TREE_ENTRIES / kPerAnswer, sftp::MAX_TREE_ENTRIES / kPerAnswer + 2};
  const Counted deep_removal{"opendirs", deep_tree_levels(false) - 1, deep_tree_levels(false) + 1};
  const Counted deep_download{"opendirs", deep_tree_levels(true) - 1, deep_tree_levels(true) + 1};
  const Case cases[] = {
      {"delete walk meets a climbing name", "basic", "sftp_remove_dir_recursive", {{"path", "/fake/sub"}}, "",
       "远端名称不合法，已中止: ../x", {}},
      {"delete walk of a tree without end", "deep", "sftp_remove_dir_recursive", {{"path", "/fake"}}, "",
       "目录路径总长度超过上限，已中止（尚未删除任何内容）", {}, 0s, deep_removal},
      {"delete walk of an endless folder", "endless", "sftp_remove_dir_recursive", {{"path", "/fake"}}, "",
       "目录条目超过上限 50000，已中止（尚未删除任何内容）", {}, 0s, walk_entries},
      {"failed read over an existing file", "clean", "sftp_download",
       {{"remotePath", "/fake/id_ed25519"}, {"fileName", "id_ed25519"}}, "keep.txt", "读取远程文件失败", {}},
      {"folder download beside an existing folder", "clean", "sftp_download_dir",
       {{"remotePath", "/fake"}, {"dirName", "fake"}}, "", "下载 id_ed25519 失败: 读取远程文件失败: SSH_FX_FAILURE: Failure",
       {{"fake (2)/", ""}, {"fake (2)/authorized_keys", std::string(100, 'x')}}},
      {"endless listing", "endless", "sftp_list", {{"path", "/fake"}}, "", "目录条目超过上限 200000，已中止", {}, 0s,
       Counted{"listings", sftp::MAX_LIST_ENTRIES / kPerAnswer, sftp::MAX_LIST_ENTRIES / kPerAnswer + 2}},
      {"folder download of an endless folder", "endless", "sftp_download_dir",
       {{"remotePath", "/fake"}, {"dirName", "fake"}}, "", "目录条目超过上限 50000，已中止", {}, 0s, walk_entries},
      {"folder download of a tree without end", "deep", "sftp_download_dir",
       {{"remotePath", "/fake"}, {"dirName", "fake"}}, "", "目录路径总长度超过上限，已中止", {}, 0s, deep_download},
      // Read as far as the size it reported, and no further than one window of requests past it.
      {"file longer than its size", "understated", "sftp_download",
       {{"remotePath", "/fake/stream"}, {"fileName", "stream"}}, "stream", "ok", {{"stream", "xxx"}}, 0s,
       Counted{"data", 3, sftp::TRANSFER_WINDOW}},
      // Limits of a byte are ignored: the reads are no smaller than the least read length.
      {"limits of one byte", "tiny-limits", "sftp_download", {{"remotePath", "/fake/big"}, {"fileName", "big"}},
       "big", "ok", {{"big", std::string(4 << 20, 'x')}}, 0s,
       Counted{"reads", 1, (4u << 20) / sftp::MIN_IO_LEN}},
      {"pseudo file that reports size 0", "pseudo", "sftp_download",
       {{"remotePath", "/fake/cpuinfo"}, {"fileName", "cpuinfo"}}, "cpuinfo", "ok",
       {{"cpuinfo", std::string(70000, 'x')}}},
      {"end of file before the size", "short-eof", "sftp_download",
       {{"remotePath", "/fake/stream"}, {"fileName", "stream"}}, "stream", "远端文件提前结束：已下载 1000 / 100000 字节",
       {}},
      {"empty DATA before the size, over an existing file", "short-empty", "sftp_download",
       {{"remotePath", "/fake/stream"}, {"fileName", "stream"}}, "keep.txt",
       "远端文件提前结束：已下载 1000 / 100000 字节", {}},
      {"size beyond the local disk", "huge", "sftp_download", {{"remotePath", "/fake/huge"}, {"fileName", "huge"}},
       "huge", "本地磁盘空间不足", {}},
      // An answer fed a byte every 2 s is no progress: the answer limit fires.
      {"listing fed a byte at a time", "byte-fed", "sftp_list", {{"path", "/fake"}}, "", "Timeout", {},
       sftp::DEFAULT_ANSWER_LIMIT},
      {"download fed a byte at a time", "byte-fed", "sftp_download",
       {{"remotePath", "/fake/big"}, {"fileName", "big"}}, "big", "读取远程文件失败", {},
       sftp::DEFAULT_ANSWER_LIMIT},
      {"download while packets for unused ids arrive", "unused-ids", "sftp_download",
       {{"remotePath", "/fake/big"}, {"fileName", "big"}}, "big", "打开远程文件失败", {},
       sftp::DEFAULT_ANSWER_LIMIT, {}, false, true},
      // A frozen server: the channel's open limit fires.
      {"first command of a frozen server", "basic", "sftp_list", {{"path", "/fake"}}, "",
       "为 SFTP 打开 channel 超时（10 秒）", {}, ssh::CHANNEL_OPEN_LIMIT, {}, true},
      {"download from a frozen server over an existing file", "basic", "sftp_download",
       {{"remotePath", "/fake/noattrs"}, {"fileName", "keep.txt"}}, "keep.txt", "为 SFTP 打开 channel 超时（10 秒）",
       {}, ssh::CHANNEL_OPEN_LIMIT, {}, true},
      {"archive of a frozen server", "basic", "sftp_download_tar", {{"remotePath", "/fake/sub"}, {"name", "sub"}},
       "sub.tar.gz", "打开打包 channel 超时（10 秒）", {}, ssh::CHANNEL_OPEN_LIMIT, {}, true},
  };
  int tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tag names this case's count file: a server of an earlier case that is still ending keeps its own.
    const std::string counts_of = mode_file_.string() + ".count-" + std::to_string(++tag);
    mode(std::string(c.mode) + " " + std::to_string(tag));
    removals();
    session_for_row(*server_);
    testnet::TempDir local;
    fs::path chosen = local.path() / "chosen";
    fs::create_directories(chosen / "fake");
    std::ofstream(chosen / "fake" / "authorized_keys") << mine;
    std::ofstream(chosen / "keep.txt") << mine;
    auto before = tree_of(local.path());
    shell.folder_answer = (chosen / c.dialog).lexically_normal().string();
    clear_events();

    std::vector<pid_t> frozen;
    if (c.freeze) frozen = server_->freeze_sessions();

    auto t0 = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] { return call(app, c.cmd, with_sid(c.args), 120s); });
    // Responsiveness: other commands are answered while this one runs, each well within the slack.
    for (const char* cmd : {"vault_list", "ssh_write"}) {
      auto q0 = std::chrono::steady_clock::now();
      ok(cmd, cmd == std::string("ssh_write") ? with_sid({{"data", b64::encode(" ")}}) : Json::object());
      EXPECT_LT(std::chrono::steady_clock::now() - q0, kTimeoutSlack / 6) << cmd;
    }
    auto r = pending.get();
    const auto took = std::chrono::steady_clock::now() - t0;
    testnet::LoginServer::thaw(frozen);
    if (c.want == "ok") {
      EXPECT_TRUE(r.ok) << r.value.dump();
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, Json(c.want));
    }
    if (c.timeout > 0s) {
      // Not before the timeout either: the reply of a download does not name its cause.
      EXPECT_GE(took, c.timeout);
      EXPECT_LT(took, c.timeout + kTimeoutSlack);
    }
    if (c.counted) {
      // The fake brings each count up to date before the answer it counts goes out.
      auto counts = read_counts(counts_of);
      const uint64_t n = counts[c.counted->what];
      EXPECT_GE(n, c.counted->at_least) << c.counted->what;
      EXPECT_LE(n, c.counted->at_most) << c.counted->what;
      std::printf("%s: %s %llu (allowed %llu to %llu), %lld ms\n", c.name, c.counted->what,
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(c.counted->at_least),
                  static_cast<unsigned long long>(c.counted->at_most),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
    fs::remove(counts_of);
    auto want = before;
    for (auto& [k, v] : c.added) want["chosen/" + k] = v;
    EXPECT_EQ(partial_files(local.path()), std::vector<std::string>{});
    EXPECT_EQ(tree_of(local.path()), want);
    EXPECT_EQ(removals(), "");
    // No final event claims a success the reply does not; a single download's last one says what the reply says.
    for (auto& e : progress_events())
      if (e["done"] == true) { EXPECT_EQ(e["error"].is_null(), c.want == "ok") << e.dump(); }
    // An SFTP client that could not be opened sends no event at all (the archive needs none).
    if (c.freeze && std::string(c.cmd) != "sftp_download_tar") { EXPECT_TRUE(progress_events().empty()); }
    if (std::string(c.cmd) == "sftp_download" && !c.freeze) {
      auto fin = last_progress();
      EXPECT_EQ(fin["done"], true);
      EXPECT_EQ(fin["error"], c.want == "ok" ? Json(nullptr) : r.value);
    }
    // A failed open stored nothing: once the server moves again the session's next command opens afresh.
    if (c.freeze || c.relist) {
      EXPECT_EQ(ok("sftp_list", with_sid({{"path", "/fake"}}))["cwd"], "/fake");
    }
    ok("ssh_close", with_sid({}));
  }
  EXPECT_LT(peak_rss_kb(), 1u << 20);
}

// Closing the session ends its running transfers at once and leaves no unfinished file; so does the
// program's own stop.
TEST_F(FakeSftpSuite, CloseAndShutdownEndRunningCommands) {
  mode("stall");
  open_session(*server_);
  testnet::TempDir local;
  std::ofstream(local.path() / "keep.txt") << "mine";
  shell.folder_answer = (local.path() / "keep.txt").string();
  for (const char* how : {"ssh_close", "shutdown"}) {
    SCOPED_TRACE(how);
    test::Reply download, listing;
    std::thread a([&] { download = call(app, "sftp_download", with_sid({{"remotePath", "/x"}, {"fileName", "x"}})); });
    std::this_thread::sleep_for(300ms);  // the download holds the client's lock; the listing waits for it
    std::thread b([&] { listing = call(app, "sftp_list", with_sid({{"path", "/"}})); });
    std::this_thread::sleep_for(300ms);
    auto t0 = std::chrono::steady_clock::now();
    if (std::string(how) == "ssh_close")
      ok("ssh_close", with_sid({}));
    else
      app.shutdown(5s, [] { ADD_FAILURE() << "shutdown did not finish in time"; });
    a.join();
    b.join();
    // A promise of an end at once: the stalled server would hold both until the answer limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(download.ok);
    EXPECT_FALSE(listing.ok);
    EXPECT_EQ(tree_of(local.path()), (std::map<std::string, std::string>{{"keep.txt", "mine"}}));
    if (std::string(how) == "ssh_close") reconnect();
  }
}

// Closing the session ends a running walk at once: the delete says it removed nothing, the folder download
// made nothing, and neither claims a success.
TEST_F(FakeSftpSuite, CloseEndsARunningWalk) {
  const fs::path walking = mode_file_.string() + ".walking";
  const struct {
    const char* cmd;
    Json args;
    std::string want;
  } cases[] = {
      {"sftp_remove_dir_recursive", {{"path", "/fake"}}, "已取消（尚未删除任何内容）"},
      {"sftp_download_dir", {{"remotePath", "/fake"}, {"dirName", "fake"}}, "已取消"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    mode("drip");  // a listing that goes on for its whole bound
    fs::remove(walking);
    removals();
    session_for_row(*server_);
    testnet::TempDir local;
    shell.folder_answer = local.path().string();
    clear_events();
    auto pending = std::async(std::launch::async, [&] { return call(app, c.cmd, with_sid(c.args), 120s); });
    ASSERT_TRUE(testnet::eventually([&] { return fs::exists(walking); }, 30s));
    auto t0 = std::chrono::steady_clock::now();
    ok("ssh_close", with_sid({}));
    auto r = pending.get();
    // A promise of an end at once: the dripping listing would hold the walk until the listing's time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(c.want));
    EXPECT_EQ(removals(), "");
    EXPECT_TRUE(fs::is_empty(local.path()));
    // The delete's one final event carries the reply's text; a walk of a download sends none.
    auto evs = progress_events();
    EXPECT_EQ(evs.size(), c.cmd == std::string("sftp_remove_dir_recursive") ? 1u : 0u);
    for (auto& e : evs) {
      EXPECT_EQ(e["done"], true);
      EXPECT_EQ(e["error"], Json(c.want));
    }
  }
}

// A tmpfs of its own, unmounted when it goes; error() says why there is none.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=0755").c_str()) != 0)
      why_ = std::string("cannot mount a tmpfs (needs root): ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (why_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  const fs::path& path() const { return dir_.path(); }
  const std::string& error() const { return why_; }

 private:
  testnet::TempDir dir_;
  std::string why_;
};

// A disk with 48 MiB free takes every file that fits it: an empty one, a small one, one of unknown size that
// ends within the room, an archive. One of unknown size that goes on past the room fails for room and leaves
// nothing.
TEST_F(FakeSftpSuite, NearlyFullDiskTakesWhatFits) {
  SmallDisk disk("48m");
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  mode("small-disk");
  open_session(*server_);
  fs::path packed = server_->shared_dir() / "packed";
  fs::create_directories(packed);
  std::ofstream(packed / "a.txt") << "abc";
  ::chmod(packed.c_str(), 0755);
  ::chmod((packed / "a.txt").c_str(), 0644);
  const struct {
    const char* cmd;
    Json args;
    const char* file;
    std::string want;  // "ok" or the reply
    std::optional<uint64_t> size;
  } cases[] = {
      {"sftp_download", {{"remotePath", "/fake/empty"}, {"fileName", "empty"}}, "empty", "ok", 0},
      {"sftp_download", {{"remotePath", "/fake/kib"}, {"fileName", "kib"}}, "kib", "ok", 1024},
      {"sftp_download", {{"remotePath", "/fake/fits"}, {"fileName", "fits"}}, "fits", "ok", 32u << 20},
      {"sftp_download", {{"remotePath", "/fake/stream"}, {"fileName", "stream"}}, "stream", "本地磁盘空间不足", {}},
      {"sftp_download_tar", {{"remotePath", packed.string()}, {"name", "packed"}}, "packed.tar.gz", "ok", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    shell.folder_answer = (disk.path() / c.file).string();
    clear_events();
    auto r = call(app, c.cmd, with_sid(c.args), 120s);
    EXPECT_EQ(r.ok, c.want == "ok") << r.value.dump();
    if (c.want != "ok") { EXPECT_EQ(r.value, Json(c.want)); }
    EXPECT_EQ(last_progress()["error"], c.want == "ok" ? Json(nullptr) : Json(c.want));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(disk.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, c.want == "ok" ? std::vector<std::string>{c.file} : std::vector<std::string>{});
    std::error_code ec;
    if (c.size) { EXPECT_EQ(fs::file_size(disk.path() / c.file, ec), *c.size); }
    fs::remove(disk.path() / c.file);
  }
}

// The archive's channel, against commands that misbehave the ways a broken tar or a shell can.
TEST_F(FakeSftpSuite, ArchiveEndsOnlyWhenItsOutputDid) {
  mode("basic");
  open_session(*server_);
  std::shared_ptr<ssh::Connection> conn;
  {
    std::lock_guard lk(app.state->ssh_mu);
    conn = app.state->ssh_sessions.at(*Uuid::parse(sid))->connection.client;
  }
  // The commands that end on their own or at the byte cap are not timed: their reply says how they ended.
  // Those that must end by the silence limit (1 s here, where the command itself lasts 20 s or for ever)
  // end within it and kTimeoutSlack, a machine that gives the suite half its share.
  constexpr auto kTimeoutSlack = 10s;
  struct Case {
    const char* command;
    std::string want;  // the error, or the file's content
    bool ok;
    bool silence_fires = false;
  };
  const Case cases[] = {
      {"printf abc", "abc", true},
      {"printf abc; exit 3", "远端命令失败（退出码 Some(3)）：无错误输出", false},
      {"sleep 20", "打包命令无输出超时（1 秒）", false, true},
      {"yes err >&2", "打包命令无输出超时（1 秒）", false, true},
      {"printf abc; sleep 20 & exit 0", "压缩包传输被中断（输出未完整结束）", false, true},
      {"yes", "压缩包超过本地可用空间，已中止", false},
  };
  sftp::ArchiveLimits limits;
  limits.silence = 1s;
  limits.max_bytes = 1 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    testnet::TempDir local;
    fs::path out = local.path() / "out.tar.gz";
    std::ofstream(out) << "old";
    uint64_t written = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto r = sftp::exec_stream_to_file(conn, c.command, out, [&](uint64_t n, uint64_t) { written = n; }, {}, limits);
    if (c.silence_fires) { EXPECT_LT(std::chrono::steady_clock::now() - t0, limits.silence + kTimeoutSlack); }
    // Endless output is held to the cap by what was written, not by how long that took.
    EXPECT_LE(written, *limits.max_bytes);
    EXPECT_EQ(bool(r), c.ok) << (r ? std::string() : r.error().full());
    if (!r) { EXPECT_EQ(r.error().full(), c.want); }
    EXPECT_EQ(tree_of(local.path()), (std::map<std::string, std::string>{{"out.tar.gz", c.ok ? c.want : "old"}}));
  }
}

// A close ends an archive whose output arrives faster than it is written, once its partial file is on disk,
// and leaves nothing of it. The sink here is slower than the link, so the channel's queue never runs dry.
TEST_F(FakeSftpSuite, CloseEndsAnArchiveThatOutrunsItsDisk) {
  mode("basic");
  open_session(*server_);
  const Uuid id = *Uuid::parse(sid);
  std::shared_ptr<ssh::Connection> conn;
  {
    std::lock_guard lk(app.state->ssh_mu);
    conn = app.state->ssh_sessions.at(id)->connection.client;
  }
  testnet::TempDir local;
  fs::path out = local.path() / "out.tar.gz";
  std::ofstream(out) << "old";
  Result<uint64_t> r = 0;
  std::chrono::steady_clock::time_point ended;
  std::thread t([&] {
    r = sftp::exec_stream_to_file(
        conn, "head -c 67108864 /dev/zero", out, [](uint64_t, uint64_t) { std::this_thread::sleep_for(5ms); },
        ssh_session_closing(*app.state, id));
    ended = std::chrono::steady_clock::now();
  });
  auto partial = [&] {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(local.path(), ec))
      if (e.path().filename().string().ends_with(".part") && fs::file_size(e.path(), ec) > 0 && !ec) return true;
    return false;
  };
  EXPECT_TRUE(testnet::eventually(partial, 30s));
  auto t0 = std::chrono::steady_clock::now();
  ok("ssh_close", with_sid({}));
  t.join();
  EXPECT_LT(ended - t0, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "已取消");
  EXPECT_EQ(tree_of(local.path()), (std::map<std::string, std::string>{{"out.tar.gz", "old"}}));
}

}  // namespace
}  // namespace corvane
