// The SFTP client and the remote operations over pipes: against OpenSSH's own sftp-server for what a real
// server does, against the fake server of the test tree for what it never does.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../support/sftp_pipe.hpp"
#include "sftp/ops.hpp"
#include "sftp/progress.hpp"
#include "sftp/transfer.hpp"
#include "sftp/tree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "corvane-sftp-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void file(const std::string& rel, const std::string& content = "") {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << content;
  }
};

class SftpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pipe.spawn({test::kSftpServer}, scratch.dir.string()));
    auto c = pipe.start();
    ASSERT_TRUE(c) << c.error().full();
    client = std::move(*c);
  }
  std::string p(const std::string& rel) const { return (scratch.dir / rel).string(); }

  Scratch scratch;
  test::SftpPipe pipe;
  std::unique_ptr<sftp::Client> client;
};

TEST_F(SftpServerTest, HandshakeReadsExtensionsAndLimits) {
  EXPECT_EQ(client->version(), 3u);
  EXPECT_TRUE(client->has_extension("statvfs@openssh.com", "2"));
  // OpenSSH announces its write limit; every WRITE stays within it.
  EXPECT_TRUE(client->has_extension("limits@openssh.com", "1"));
  EXPECT_EQ(client->write_len(), 261120u);
  EXPECT_EQ(client->read_len(), 261120u);
}

TEST_F(SftpServerTest, ListSortsFoldersFirstByLowerCaseName) {
  scratch.file("b.txt", "bb");
  scratch.file("A.txt", "a");
  scratch.file("a.txt", "aaaa");
  scratch.file(".profile");
  scratch.file("Ärger");
  scratch.file(std::string("bad\xff\xfe"));
  fs::create_directory(scratch.dir / "Zeta");
  fs::create_directory(scratch.dir / "alpha");
  fs::create_directory_symlink(scratch.dir / "Zeta", scratch.dir / "link-to-dir");
  ::mkfifo(p("pipe").c_str(), 0644);

  auto l = sftp::list(*client, scratch.dir.string());
  ASSERT_TRUE(l) << l.error().full();
  EXPECT_EQ(l->cwd, scratch.dir.string());
  EXPECT_EQ(l->parent, scratch.dir.parent_path().string());
  ASSERT_TRUE(l->fs_total_bytes && l->fs_avail_bytes);
  EXPECT_GT(*l->fs_total_bytes, 0u);
  std::vector<std::string> names;
  for (auto& e : l->entries) names.push_back(e.name);
  // A.txt and a.txt have the same lower-case form: they keep the server's order, so only their place is fixed.
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names[0], "alpha");
  EXPECT_EQ(names[1], "Zeta");
  EXPECT_EQ(names[2], ".profile");
  EXPECT_TRUE((names[3] == "A.txt" && names[4] == "a.txt") || (names[3] == "a.txt" && names[4] == "A.txt"));
  EXPECT_EQ(names[5], "b.txt");
  EXPECT_EQ(names[6], std::string("bad\xff\xfe"));
  EXPECT_EQ(names[7], "link-to-dir");
  EXPECT_EQ(names[8], "pipe");
  EXPECT_EQ(names[9], "Ärger");
  for (auto& e : l->entries) {
    if (e.name == "link-to-dir") { EXPECT_FALSE(e.is_dir); }
    if (e.name == "a.txt") { EXPECT_EQ(e.size, 4u); }
    if (e.name == "Zeta") { EXPECT_TRUE(e.is_dir); }
    EXPECT_GT(e.mtime, 0u);
  }
}

TEST_F(SftpServerTest, ListRefusals) {
  scratch.file("f", "x");
  // OpenSSH resolves a missing path without complaint; the folder reading then fails.
  auto missing = sftp::list(*client, p("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "读取目录失败");
  EXPECT_EQ(missing.error().full(), "读取目录失败: SSH_FX_NO_SUCH_FILE: No such file");
  auto file = sftp::list(*client, p("f"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "读取目录失败");
  auto root = sftp::list(*client, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->cwd, "/");
  EXPECT_FALSE(root->parent);
  // "." resolves to the server's working folder.
  auto dot = sftp::list(*client, "");
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->cwd, scratch.dir.string());
}

TEST_F(SftpServerTest, StatOfEachKind) {
  scratch.file("f", "hello");
  ::chmod(p("f").c_str(), 0644);
  scratch.file("suid", "x");
  ::chmod(p("suid").c_str(), 04755);
  scratch.file("none", "");
  ::chmod(p("none").c_str(), 0);
  scratch.file("d/one");
  scratch.file("d/.two");
  fs::create_symlink("d", scratch.dir / "ln");
  fs::create_symlink("missing/target", scratch.dir / "dangling");
  ::mkfifo(p("fifo").c_str(), 0600);
  struct Case {
    std::string path, name, type, perms, octal;
    std::optional<std::string> target;
    std::optional<uint64_t> count;
  } cases[] = {
      {p("f"), "f", "file", "rw-r--r--", "644", {}, {}},
      {p("suid"), "suid", "file", "rwxr-xr-x", "755", {}, {}},
      {p("none"), "none", "file", "---------", "0", {}, {}},
      {p("d"), "d", "dir", "", "", {}, 2},
      {p("d") + "/", p("d") + "/", "dir", "", "", {}, 2},
      {p("ln"), "ln", "symlink", "rwxrwxrwx", "777", "d", {}},
      {p("dangling"), "dangling", "symlink", "rwxrwxrwx", "777", "missing/target", {}},
      {p("fifo"), "fifo", "other", "rw-------", "600", {}, {}},
      {"/", "/", "dir", "", "", {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = sftp::stat(*client, c.path);
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(s->name, c.name);
    EXPECT_EQ(s->file_type, c.type);
    if (!c.perms.empty()) {
      EXPECT_EQ(s->permissions, c.perms);
      EXPECT_EQ(s->permissions_octal, c.octal);
    }
    EXPECT_EQ(s->symlink_target, c.target);
    if (c.path != "/") { EXPECT_EQ(s->dir_count, c.count); }
    EXPECT_TRUE(s->uid && s->gid && s->mtime && s->atime);
  }
  EXPECT_EQ(sftp::stat(*client, p("f"))->size, 5u);
  auto missing = sftp::stat(*client, p("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "读取远端属性失败");
}

TEST_F(SftpServerTest, ChangesAndTheirRefusals) {
  ASSERT_TRUE(client->mkdir(p("new")));
  EXPECT_TRUE(fs::is_directory(scratch.dir / "new"));
  auto again = client->mkdir(p("new"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "SSH_FX_FAILURE: Failure");
  scratch.file("new/inside");
  auto full = client->rmdir(p("new"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(fs::exists(scratch.dir / "new/inside"));
  auto not_file = client->remove(p("new"));
  ASSERT_FALSE(not_file);
  ASSERT_TRUE(client->rename(p("new/inside"), p("moved")));
  EXPECT_TRUE(fs::exists(scratch.dir / "moved"));
  auto gone = client->rename(p("nope"), p("x"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "SSH_FX_NO_SUCH_FILE: No such file");
  ASSERT_TRUE(client->remove(p("moved")));
  ASSERT_TRUE(client->rmdir(p("new")));
  EXPECT_FALSE(fs::exists(scratch.dir / "new"));
}

TEST_F(SftpServerTest, NulInAPathIsRefusedBeforeSending) {
  scratch.file("a", "keep");
  std::string evil = p("a") + std::string("\0b", 2);
  for (auto r : {client->remove(evil), client->mkdir(evil), client->rmdir(evil), client->rename(evil, p("z")),
                 client->rename(p("a"), evil)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid path: contains a NUL byte");
  }
  EXPECT_FALSE(client->lstat(evil));
  EXPECT_FALSE(client->open(evil, sftp::FXF_READ));
  EXPECT_TRUE(fs::exists(scratch.dir / "a"));
  // The client still works afterwards.
  EXPECT_TRUE(client->lstat(p("a")));
}

TEST_F(SftpServerTest, PipelinedWritesAndReadsRoundTrip) {
  std::vector<uint8_t> data(3 * client->write_len() + 12345);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 1000);
  auto h = client->open(p("big"), sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_TRUNC);
  ASSERT_TRUE(h) << h.error().full();
  std::vector<sftp::Client::Ticket> writes;
  for (size_t off = 0; off < data.size(); off += client->write_len()) {
    size_t n = std::min<size_t>(client->write_len(), data.size() - off);
    writes.push_back(client->send_write(*h, off, std::span(data).subspan(off, n)));
  }
  for (auto& t : writes) ASSERT_TRUE(client->wait_status(t));
  ASSERT_TRUE(client->close(*h));
  EXPECT_EQ(fs::file_size(scratch.dir / "big"), data.size());

  auto r = client->open(p("big"), sftp::FXF_READ);
  ASSERT_TRUE(r);
  std::vector<sftp::Client::Ticket> reads;
  for (uint64_t off = 0; off < data.size() + 2 * 65536; off += 65536) reads.push_back(client->send_read(*r, off, 65536));
  std::vector<uint8_t> back;
  bool eof = false;
  for (auto& t : reads) {
    auto d = client->wait_data(t);
    ASSERT_TRUE(d) << d.error().full();
    if (!*d) {
      eof = true;
      continue;
    }
    EXPECT_FALSE(eof);
    back.insert(back.end(), (*d)->begin(), (*d)->end());
  }
  EXPECT_TRUE(eof);
  EXPECT_EQ(back, data);
  ASSERT_TRUE(client->close(*r));
}

TEST_F(SftpServerTest, ManyThreadsShareOneClient) {
  for (int i = 0; i < 8; ++i) scratch.file("f" + std::to_string(i), std::string(static_cast<size_t>(i), 'x'));
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        int i = (t + k) % 8;
        auto a = client->stat(p("f" + std::to_string(i)));
        if (a && a->size == static_cast<uint64_t>(i)) ++good;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 200);
}

TEST_F(SftpServerTest, RemoveTreeRemovesChildrenFirstAndNeverFollowsLinks) {
  scratch.file("R/a", "1");
  scratch.file("R/B/b1", "1");
  scratch.file("R/B/C/.hidden", "1");
  scratch.file("R/D/d1", "1");
  scratch.file("outside/keep", "1");
  fs::create_directory_symlink(scratch.dir / "outside", scratch.dir / "R/link");
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto n = sftp::remove_tree(*client, p("R"), [&](uint64_t a, uint64_t b) { calls.emplace_back(a, b); });
  ASSERT_TRUE(n) << n.error().full();
  // R, B, C, D, a, b1, .hidden, d1, link
  EXPECT_EQ(*n, 9u);
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls.back(), std::make_pair(uint64_t{9}, uint64_t{9}));
  EXPECT_FALSE(fs::exists(scratch.dir / "R"));
  EXPECT_TRUE(fs::exists(scratch.dir / "outside/keep"));

  // A root that is a link is not walked into.
  fs::create_directory_symlink(scratch.dir / "outside", scratch.dir / "rootlink");
  auto refused = sftp::remove_tree(*client, p("rootlink"), [](uint64_t, uint64_t) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "读取目录失败");
  EXPECT_TRUE(fs::exists(scratch.dir / "outside/keep"));

  // An empty folder: one RMDIR, progress (1, 1).
  fs::create_directory(scratch.dir / "empty");
  calls.clear();
  EXPECT_EQ(sftp::remove_tree(*client, p("empty") + "/", [&](uint64_t a, uint64_t b) { calls.emplace_back(a, b); }),
            uint64_t{1});
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}}));
}

TEST_F(SftpServerTest, RemoveTreeLimitCountsTheRootToo) {
  fs::create_directories(scratch.dir / "L");
  for (int i = 0; i < 49999; ++i) std::ofstream(scratch.dir / "L" / std::to_string(i));
  uint64_t last = 0;
  // 49,999 entries below the root: accepted. Walk only: stop at the first progress call.
  fs::create_directories(scratch.dir / "M");
  for (int i = 0; i < 50000; ++i) fs::create_hard_link(scratch.dir / "L" / std::to_string(i % 49999), scratch.dir / "M" / std::to_string(i));
  auto refused = sftp::remove_tree(*client, p("M"), [&](uint64_t a, uint64_t) { last = a; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "目录条目超过上限 50000，已中止（尚未删除任何内容）");
  EXPECT_EQ(last, 0u);
  EXPECT_TRUE(fs::exists(scratch.dir / "M/0"));
  auto ok = sftp::remove_tree(*client, p("L"), [&](uint64_t a, uint64_t) { last = a; });
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(*ok, 50000u);
  EXPECT_FALSE(fs::exists(scratch.dir / "L"));
}

TEST_F(SftpServerTest, TransfersRoundTripInOrder) {
  std::string data(5 * 1024 * 1024 + 777, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 4096);
  scratch.file("src", data);
  auto src = sftp::open_local_source(scratch.dir / "src");
  ASSERT_TRUE(src);
  std::vector<uint64_t> up;
  auto n = sftp::upload_file(*client, std::move(*src), p("remote"), [&](uint64_t a, uint64_t) { up.push_back(a); });
  ASSERT_TRUE(n) << n.error().full();
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(up.size(), (data.size() + sftp::TRANSFER_CHUNK - 1) / sftp::TRANSFER_CHUNK);
  std::vector<uint64_t> down;
  auto m = sftp::download_file(*client, p("remote"), scratch.dir / "back", [&](uint64_t a, uint64_t t) {
    down.push_back(a);
    EXPECT_EQ(t, data.size());
  });
  ASSERT_TRUE(m) << m.error().full();
  std::ifstream in(scratch.dir / "back", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  EXPECT_EQ(down.back(), data.size());
  EXPECT_EQ(down.size(), up.size());

  // A failed download leaves no partial file behind; an existing one is kept when the remote open fails.
  scratch.file("keep", "old");
  auto missing = sftp::download_file(*client, p("nope"), scratch.dir / "keep", [](uint64_t, uint64_t) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "读取远端文件信息失败: " + p("nope"));
  std::ifstream kept(scratch.dir / "keep");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");

  // Only regular files are uploaded.
  ::mkfifo(p("fifo").c_str(), 0600);
  auto fifo = sftp::open_local_source(scratch.dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().full(), "打开本地文件失败: " + p("fifo") + ": not a regular file");
  fs::create_symlink(scratch.dir / "src", scratch.dir / "ln");
  EXPECT_FALSE(sftp::open_local_source(scratch.dir / "ln"));

  // Whole-file writes truncate; text reads keep BOM and CRLF.
  std::string text = "\xEF\xBB\xBF" "a\r\nb\r\n";
  ASSERT_TRUE(sftp::write_file(*client, p("remote"), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  auto t = sftp::read_text(*client, p("remote"));
  ASSERT_TRUE(t) << t.error().full();
  EXPECT_EQ(t->content, text);
  EXPECT_EQ(t->size, text.size());
}

// A pseudo file reports size 0 and is read to its end; a stated size the local disk cannot take is refused
// before anything is written; a file read to its end stops at the space there is.
TEST_F(SftpServerTest, PseudoFilesAndTheLocalSpace) {
  auto read = [](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string version = read("/proc/version");
  ASSERT_FALSE(version.empty());
  auto a = client->stat("/proc/version");
  ASSERT_TRUE(a) << a.error().full();
  EXPECT_EQ(a->size, std::optional<uint64_t>(0));
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  auto n = sftp::download_file(*client, "/proc/version", scratch.dir / "version",
                               [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); });
  ASSERT_TRUE(n) << n.error().full();
  EXPECT_EQ(*n, version.size());
  EXPECT_EQ(read(scratch.dir / "version"), version);
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{version.size(), 0}}));

  auto none = [](uint64_t, uint64_t) {};
  scratch.file("ten", "0123456789");
  auto refused = sftp::download_file(*client, p("ten"), scratch.dir / "got", none, 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "本地磁盘空间不足");
  auto fits = sftp::download_file(*client, p("ten"), scratch.dir / "got", none, 10);
  ASSERT_TRUE(fits) << fits.error().full();
  EXPECT_EQ(read(scratch.dir / "got"), "0123456789");
  auto capped = sftp::download_file(*client, "/proc/version", scratch.dir / "capped", none, 10);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().full(), "本地磁盘空间不足");
  // Without a size a file may fill the free space up to the margin, not a byte more; an empty one always fits.
  const uint64_t room = version.size() + sftp::LOCAL_SPACE_MARGIN;
  auto over = sftp::download_file(*client, "/proc/version", scratch.dir / "over", none, room - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full(), "本地磁盘空间不足");
  auto exact = sftp::download_file(*client, "/proc/version", scratch.dir / "exact", none, room);
  ASSERT_TRUE(exact) << exact.error().full();
  EXPECT_EQ(read(scratch.dir / "exact"), version);
  scratch.file("empty", "");
  auto empty = sftp::download_file(*client, p("empty"), scratch.dir / "got-empty", none, 0);
  ASSERT_TRUE(empty) << empty.error().full();
  EXPECT_EQ(*empty, 0u);
  // Only the finished copies are there.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(scratch.dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "exact", "got", "got-empty", "ten", "version"}));
}

TEST(SftpPaths, JoinParentLast) {
  struct J {
    const char *dir, *name, *want;
  } joins[] = {{"/", "a", "/a"},         {"/home/u", "a", "/home/u/a"}, {"/home/u/", "a", "/home/u/a"},
               {"/home/u//", "a", "/home/u/a"}, {"//", "a", "/a"},     {"", "a", "/a"},
               {"x", "a/b", "x/a/b"},   {"/srv", "/x", "/srv//x"}};
  for (auto& j : joins) EXPECT_EQ(sftp::join_remote_path(j.dir, j.name), j.want) << j.dir << " + " << j.name;
  struct P {
    const char* cwd;
    std::optional<std::string> want;
  } parents[] = {{"/", std::nullopt}, {"/home/u", "/home"}, {"/home", "/"}, {"/home/u/", "/home"},
                 {"a/b", "a"},        {"a", "/"},           {"//", "/"}};
  for (auto& p : parents) EXPECT_EQ(sftp::parent_path(p.cwd), p.want) << p.cwd;
  EXPECT_EQ(sftp::last_component("/a/b"), "b");
  EXPECT_EQ(sftp::last_component("/a/b/"), "");
  EXPECT_EQ(sftp::last_component("plain"), "plain");
  EXPECT_EQ(sftp::mul_saturating(1ull << 63, 4), UINT64_MAX);
  EXPECT_EQ(sftp::add_saturating(UINT64_MAX, 1), UINT64_MAX);
}

TEST(SftpProgressRule, StepsAndCompletion) {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  auto sink = [&](const sftp::Progress& p) { seen.emplace_back(p.transferred, p.total); };
  auto dl = sftp::download_progress(sink, "s", "f");
  const uint64_t K = 256 * 1024, M = 1 << 20;
  for (uint64_t n = K; n <= 3 * M; n += K) dl(n, 3 * M);
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{M, 3 * M}, {2 * M, 3 * M}, {3 * M, 3 * M}}));
  seen.clear();
  auto small = sftp::download_progress(sink, "s", "f");
  small(100, 100);
  EXPECT_EQ(seen.size(), 1u);
  seen.clear();
  auto del = sftp::delete_progress(sink, "s", "d");
  for (uint64_t n = 1; n <= 60; ++n) del(n, 60);
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{25, 60}, {50, 60}, {60, 60}}));
  seen.clear();
  auto unknown = sftp::download_progress(sink, "s", "f");
  unknown(10, 0);
  unknown(20, 0);
  EXPECT_EQ(seen.size(), 2u);
  seen.clear();
  // Two files of 800 KiB in a folder: the first completes at 800 KiB, the second's first chunk passes 1 MiB.
  const uint64_t F = 800 * 1024;
  {
    sftp::DirDownloadReporter r(sink, "s", "[1/2] a", 2 * F, 0, F);
    for (uint64_t n : {K, 2 * K, 3 * K, F}) r(n, F);
  }
  {
    sftp::DirDownloadReporter r(sink, "s", "[2/2] b", 2 * F, F, F);
    for (uint64_t n : {K, 2 * K, 3 * K, F}) r(n, F);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{F, 2 * F}, {F + K, 2 * F}, {2 * F, 2 * F}}));
}

// ---- hostile servers ----

TEST(SftpHostile, InitNeverAnsweredTimesOut) {
  test::SftpPipe pipe;
  ASSERT_TRUE(pipe.spawn_fake("silent-init"));
  auto c = pipe.start(300ms);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Timeout");
}

TEST(SftpHostile, FramingFaultsFailTheClient) {
  for (const char* mode : {"oversize", "short"}) {
    SCOPED_TRACE(mode);
    test::SftpPipe pipe;
    ASSERT_TRUE(pipe.spawn_fake(mode));
    auto c = pipe.start(5s);
    ASSERT_TRUE(c) << c.error().full();
    auto r = (*c)->realpath(".");
    ASSERT_FALSE(r);
    std::string want = std::string(mode) == "oversize" ? "bad packet: length 2147483632 exceeds the limit of 263168"
                                                       : "bad packet: shorter than its header";
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ((*c)->failure(), want);
    // Later requests fail at once with the same text.
    auto again = (*c)->lstat("/x");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), want);
  }
}

TEST(SftpHostile, LateReplyIsDroppedByItsId) {
  test::SftpPipe pipe;
  ASSERT_TRUE(pipe.spawn_fake("late-first"));
  auto c = pipe.start(1500ms);
  ASSERT_TRUE(c);
  auto first = (*c)->realpath("/one");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Timeout");
  std::this_thread::sleep_for(2s);
  auto second = (*c)->realpath("/two");
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(*second, "/two");
}

TEST(SftpHostile, StallingServerTimesOutEachRequest) {
  test::SftpPipe pipe;
  ASSERT_TRUE(pipe.spawn_fake("stall"));
  auto c = pipe.start(1500ms);
  ASSERT_TRUE(c);
  for (int i = 0; i < 2; ++i) {
    auto r = (*c)->mkdir("/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Timeout");
  }
  EXPECT_FALSE((*c)->failure());
}

// A server that keeps every single answer on time can still not hold a listing or a client without end.
TEST(SftpHostile, SlowListingAndAbortAreBounded) {
  test::SftpPipe drip;
  ASSERT_TRUE(drip.spawn_fake("drip"));
  auto c = drip.start(5s);
  ASSERT_TRUE(c);
  sftp::ListLimits limits;
  limits.time = 2s;
  auto t0 = std::chrono::steady_clock::now();
  auto l = sftp::list_dir(**c, "/fake", limits);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "读取目录超时（2 秒）") << l.error().full();
  // The listing's time limit fires (the drip itself never ends), with slack for a machine that gives the
  // suite half its share.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, limits.time + 8s);

  test::SftpPipe stall;
  ASSERT_TRUE(stall.spawn_fake("stall"));
  auto s = stall.start(30s);
  ASSERT_TRUE(s);
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    (*s)->abort("stopped");
  });
  t0 = std::chrono::steady_clock::now();
  auto r = (*s)->mkdir("/x");
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stopped");
  // A promise of an end at once: without the abort the request waits for its 30 s answer limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ((*s)->lstat("/x").error().message(), "stopped");
}

// Progress is a whole answer or 4 KiB of one. An answer fed a byte every 2 s holds no request past the
// answer limit, nor a listing past its own bound while the answer is still arriving.
TEST(SftpHostile, AnswerFedAByteAtATimeIsNoProgress) {
  using Clock = std::chrono::steady_clock;
  {
    test::SftpPipe pipe;
    ASSERT_TRUE(pipe.spawn_fake("byte-fed"));
    auto c = pipe.start(3s);
    ASSERT_TRUE(c) << c.error().full();
    auto t0 = Clock::now();
    auto r = (*c)->realpath("/fake");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Timeout");
    // The 3 s answer limit fires (the answer would take a minute), with slack for a loaded machine.
    EXPECT_GE(Clock::now() - t0, 3s);
    EXPECT_LT(Clock::now() - t0, 10s);
  }
  test::SftpPipe pipe;
  ASSERT_TRUE(pipe.spawn_fake("byte-fed"));
  auto c = pipe.start(60s);
  ASSERT_TRUE(c) << c.error().full();
  sftp::ListLimits limits;
  limits.time = 2s;
  auto t0 = Clock::now();
  auto l = sftp::list_dir(**c, "/fake", limits);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "读取目录超时（2 秒）") << l.error().full();
  // The listing's 2 s fires, not the client's 60 s answer limit.
  EXPECT_LT(Clock::now() - t0, limits.time + 8s);
}

// Pieces of 4 KiB every second keep an answer alive that takes longer than the answer limit; a listing's
// bound still cuts such an answer while it arrives.
TEST(SftpHostile, SteadyPiecesOfAnAnswerAreProgress) {
  using Clock = std::chrono::steady_clock;
  test::SftpPipe pipe;
  ASSERT_TRUE(pipe.spawn_fake("trickle"));
  auto c = pipe.start(5s);
  ASSERT_TRUE(c) << c.error().full();
  auto h = (*c)->open("/fake/big", sftp::FXF_READ);
  ASSERT_TRUE(h) << h.error().full();
  auto t0 = Clock::now();
  auto d = (*c)->wait_data((*c)->send_read(*h, 0, 32768));
  ASSERT_TRUE(d) << d.error().full();
  ASSERT_TRUE(*d);
  EXPECT_EQ((*d)->size(), 32768u);
  EXPECT_GT(Clock::now() - t0, 5s);  // nine pieces: longer than the answer limit
  sftp::ListLimits limits;
  limits.time = 2s;
  t0 = Clock::now();
  auto l = sftp::list_dir(**c, "/fake", limits);  // 2000 names in one answer of fifteen pieces
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "读取目录超时（2 秒）") << l.error().full();
  // The listing's 2 s fires while the answer arrives; the whole answer would take 15 s.
  EXPECT_LT(Clock::now() - t0, limits.time + 8s);
}

// A walk has no bound in all, only one on its progress: a tree whose every listing comes late keeps going
// long past that bound and is walked whole; a walk whose listing never comes ends one bound after its last
// answer, with nothing removed.
TEST(SftpHostile, WalksEndOnlyWhenTheyStopMakingProgress) {
  using Clock = std::chrono::steady_clock;
  const auto stall = 1s;
  for (const char* mode : {"slow-tree", "stuck-tree"}) {
    for (bool removal : {true, false}) {
      const bool stuck = mode == std::string("stuck-tree");
      SCOPED_TRACE(std::string(mode) + (removal ? " remove_tree" : " collect_remote_tree"));
      test::SftpPipe pipe;
      ASSERT_TRUE(pipe.spawn_fake(mode));
      auto c = pipe.start(5s);
      ASSERT_TRUE(c) << c.error().full();
      auto t0 = Clock::now();
      uint64_t removed = 0;
      Result<uint64_t> r = 0;
      if (removal) {
        r = sftp::remove_tree(**c, "/fake", [&](uint64_t n, uint64_t) { removed = n; }, stall);
      } else if (auto t = sftp::collect_remote_tree(**c, "/fake", stall)) {
        r = t->files.size() + t->folders.size();
      } else {
        r = std::unexpected(t.error());
      }
      auto took = Clock::now() - t0;
      // Five listings of 0.3 s come before the stuck one: either walk runs past the bound. The whole walk
      // is not timed: the slow tree shows it went on by being walked whole; the stuck one shows its stall
      // limit firing (after the answers before it, with slack for a loaded machine) by the error.
      EXPECT_GT(took, stall);
      if (stuck) {
        EXPECT_LT(took, 10s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), removal ? "遍历目录无新条目超时（1 秒），已中止（尚未删除任何内容）"
                                            : "遍历目录无新条目超时（1 秒），已中止");
        EXPECT_EQ(removed, 0u);
      } else {
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(*r, removal ? 17u : 16u);  // eight folders with a file each, and the root when removing
      }
    }
  }
}

// Whole packets for ids no request has, sent more often than the answer limit, keep no request alive; the
// client stays usable.
TEST(SftpHostile, PacketsForUnusedIdsAreNoProgress) {
  using Clock = std::chrono::steady_clock;
  test::SftpPipe pipe;
  ASSERT_TRUE(pipe.spawn_fake("unused-ids"));
  auto c = pipe.start(5s);  // the server sends one every 2 s
  ASSERT_TRUE(c) << c.error().full();
  auto t0 = Clock::now();
  auto h = (*c)->open("/fake/big", sftp::FXF_READ);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "Timeout");
  // The 5 s answer limit fires, with slack for a machine that gives the suite half its share.
  EXPECT_GE(Clock::now() - t0, 5s);
  EXPECT_LT(Clock::now() - t0, 15s);
  auto p = (*c)->realpath("/fake");
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_EQ(*p, "/fake");
}

TEST(SftpHostile, ListingOfOddNamesAndTotals) {
  struct Case {
    const char* mode;
    std::optional<uint64_t> total, avail;
  } cases[] = {{"basic", {}, {}},
               {"statvfs-v1", {}, {}},
               {"statvfs-short", {}, {}},
               {"statvfs-huge", UINT64_MAX, UINT64_MAX}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.mode);
    test::SftpPipe pipe;
    ASSERT_TRUE(pipe.spawn_fake(k.mode));
    auto c = pipe.start(2s);
    ASSERT_TRUE(c);
    auto l = sftp::list(**c, "");
    ASSERT_TRUE(l) << l.error().full();
    EXPECT_EQ(l->cwd, "/fake");
    EXPECT_EQ(l->fs_total_bytes, k.total);
    EXPECT_EQ(l->fs_avail_bytes, k.avail);
    std::vector<std::string> names;
    for (auto& e : l->entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "../x", "a/b", "noattrs"}));
    for (auto& e : l->entries)
      if (e.name == "noattrs") {
        EXPECT_FALSE(e.is_dir);
        EXPECT_EQ(e.size, 0u);
        EXPECT_EQ(e.mtime, 0u);
      }
    auto s = sftp::stat(**c, "/fake/noattrs");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->file_type, "other");
    EXPECT_FALSE(s->permissions);
    EXPECT_FALSE(s->uid);
    EXPECT_EQ(s->size, 0u);
  }
}

}  // namespace
}  // namespace corvane
