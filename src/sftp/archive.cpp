#include "sftp/archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "sftp/client.hpp"
#include "sftp/transfer.hpp"

namespace corvane::sftp {

// A channel open waits as long as an SFTP request does.
static_assert(ssh::CHANNEL_OPEN_LIMIT == DEFAULT_ANSWER_LIMIT);

std::string quote_posix_arg(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'')
      out += "'\\''";
    else
      out += ch;
  }
  out += "'";
  return out;
}

std::string tar_command(std::string_view parent, std::string_view name) {
  std::string out(TAR_COMMAND);
  out.replace(out.find("{}"), 2, quote_posix_arg(parent));
  out.replace(out.find("{}"), 2, quote_posix_arg(name));
  return out;
}

namespace {

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<uint64_t> exec_stream_to_file(const std::shared_ptr<ssh::Connection>& client, const std::string& command,
                                     const std::filesystem::path& local,
                                     const std::function<void(uint64_t, uint64_t)>& progress, std::stop_token stop,
                                     const ArchiveLimits& limits) {
  using Clock = std::chrono::steady_clock;
  if (!client) return std::unexpected(Error("connection closed").context("打开打包 channel 失败"));
  auto ch = client->open_channel(stop, Clock::now() + limits.open);
  if (!ch && ch.error().message() == ssh::CHANNEL_OPEN_TIMED_OUT)
    return std::unexpected(Error(timeout_text("打开打包 channel ", limits.open)));
  if (!ch) return std::unexpected(std::move(ch.error()).context("打开打包 channel 失败"));
  if (auto r = (*ch)->request_exec(command); !r) return std::unexpected(std::move(r.error()).context("执行打包命令失败"));
  auto tmp = create_temp_sibling(local);
  if (!tmp) return std::unexpected(std::move(tmp.error()).context("创建本地文件失败: " + display_path(local)));
  const int fd = tmp->first;
  const std::filesystem::path& part = tmp->second;
  const uint64_t max_bytes =
      limits.max_bytes ? *limits.max_bytes : unknown_size_room(local_free_space(local).value_or(UINT64_MAX));

  uint64_t count = 0;
  std::string tail;
  std::optional<uint32_t> status;
  bool output_ended = false;
  std::optional<Error> failure;
  auto last_data = Clock::now();
  Clock::time_point exited, last_message;
  for (;;) {
    using K = ssh::ChannelMessage::Kind;
    if (status && output_ended) break;
    // A queue that a fast command keeps full would hand out messages past a stop: it is checked first.
    if (stop.stop_requested()) {
      failure = Error("已取消");
      break;
    }
    // Before the exit status only output counts as life (a command may flood its standard error forever);
    // after it the channel gets a short quiet spell and a bound in all.
    auto deadline = status ? std::min(exited + limits.after_exit, last_message + ssh::EXEC_EXIT_DRAIN)
                           : last_data + limits.silence;
    // A flood of messages is no reason to pass the deadline: it is checked before each one.
    std::optional<ssh::ChannelMessage> m;
    if (Clock::now() < deadline) m = (*ch)->recv_until(deadline, stop);
    if (!m) {
      if (stop.stop_requested())
        failure = Error("已取消");
      else if (!(*ch)->finished() && !status)
        failure = Error(timeout_text("打包命令无输出", limits.silence));
      break;
    }
    last_message = Clock::now();
    if (m->kind == K::Data) {
      if (m->data.size() > max_bytes - count) {
        failure = Error("压缩包超过本地可用空间，已中止");
        break;
      }
      if (int e = write_all(fd, m->data.data(), m->data.size())) {
        failure = local_write_error(e);
        break;
      }
      count += m->data.size();
      last_data = last_message;
      progress(count, 0);
    } else if (m->kind == K::Extended) {
      tail.append(m->data.begin(), m->data.end());
      if (tail.size() > STDERR_TAIL_BYTES) tail.erase(0, tail.size() - STDERR_TAIL_BYTES);
    } else if (m->kind == K::ExitStatus) {
      status = m->code;
      exited = last_message;
      (void)(*ch)->send_eof();
    } else if (m->kind == K::Eof) {
      output_ended = true;
    } else if (m->kind == K::Close) {
      output_ended = true;
      break;
    }
  }
  if (::close(fd) != 0 && !failure) failure = local_write_error(errno);
  if (!failure) {
    std::string err = trim(utf8_lossy(tail));
    if (!status || *status != 0) {
      std::string code = status ? "Some(" + std::to_string(*status) + ")" : "None";
      failure = Error("远端命令失败（退出码 " + code + "）：" + (err.empty() ? std::string("无错误输出") : err));
    } else if (count == 0) {
      failure = Error("打包输出为空（服务器可能未安装 tar 或路径不存在）：" + err);
    } else if (!output_ended) {
      // The status came, but the output never ended: what arrived may stop short of the archive's end.
      failure = Error("压缩包传输被中断（输出未完整结束）");
    }
  }
  if (!failure && ::rename(part.c_str(), local.c_str()) != 0)
    failure = Error::os(errno).context("创建本地文件失败: " + display_path(local));
  if (failure) {
    // A partial archive is not left looking like a finished one; a file that was at `local` stays.
    ::unlink(part.c_str());
    return std::unexpected(std::move(*failure));
  }
  return count;
}

}  // namespace corvane::sftp
