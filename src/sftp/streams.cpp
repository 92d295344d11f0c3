/*
 * Provides two ByteStream kinds. FdStream reads a descriptor through poll together with an
 * eventfd, so that a stop request wakes a blocked read. ChannelStream passes on the data messages
 * of an SSH channel and ends on a refusal, EOF or close. Each stream stores why it ended in end_,
 * which end_error returns once read has returned empty.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>

#include "sftp/stream.hpp"
#include "ssh/connection.hpp"

namespace corvane::sftp {
namespace {

class FdStream final : public ByteStream {
 public:
  FdStream(int rfd, int wfd) : rfd_(rfd), wfd_(wfd), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~FdStream() override {
    if (rfd_ >= 0) ::close(rfd_);
    // One descriptor passed as both ends is closed only once.
    if (wfd_ >= 0 && wfd_ != rfd_) ::close(wfd_);
    if (wake_ >= 0) ::close(wake_);
  }

  Result<void> write(std::vector<uint8_t> bytes) override {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(wfd_, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::os(errno));
      }
      off += static_cast<size_t>(n);
    }
    return {};
  }

  std::optional<std::vector<uint8_t>> read(std::stop_token st) override {
    // The write makes the eventfd readable, so the poll below returns. The counter is never read
    // back; the stop check at the top of the loop ends the read.
    std::stop_callback cb(st, [this] {
      uint64_t one = 1;
      ssize_t r = ::write(wake_, &one, sizeof one);
      (void)r;
    });
    for (;;) {
      if (st.stop_requested()) {
        end_ = "stopped";
        return std::nullopt;
      }
      pollfd p[2] = {{rfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        end_ = os_error_text(errno);
        return std::nullopt;
      }
      // A wake alone goes back to the stop check instead of reading.
      if (p[1].revents) continue;
      std::vector<uint8_t> buf(64 * 1024);
      ssize_t n = ::read(rfd_, buf.data(), buf.size());
      // EAGAIN is retried because the read descriptor may be non-blocking.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        end_ = os_error_text(errno);
        return std::nullopt;
      }
      if (n == 0) {
        end_ = "connection closed";
        return std::nullopt;
      }
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }

  std::string end_error() const override { return end_; }

 private:
  int rfd_, wfd_, wake_;
  std::string end_;
};

constexpr uint32_t CHANNEL_WINDOW = 8 << 20;

class ChannelStream final : public ByteStream {
 public:
  explicit ChannelStream(std::shared_ptr<ssh::Channel> ch) : ch_(std::move(ch)) {
    // Room for the replies to a full window of READs in flight, so a long round trip does not cap downloads.
    (void)ch_->widen_window(CHANNEL_WINDOW);
  }

  Result<void> write(std::vector<uint8_t> bytes) override {
    // The write is queued on the channel; the future is checked without waiting.
    auto fut = ch_->write(std::move(bytes));
    // Only a refusal that is already known is reported here; a later failure ends the channel, which the
    // reader sees.
    if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return fut.get();
    return {};
  }

  std::optional<std::vector<uint8_t>> read(std::stop_token st) override {
    for (;;) {
      auto m = ch_->recv(st);
      if (!m) {
        std::string why = ch_->end_error();
        // A channel that ended without a reason is reported as closed.
        end_ = why.empty() ? std::string("connection closed") : why;
        return std::nullopt;
      }
      using K = ssh::ChannelMessage::Kind;
      switch (m->kind) {
        case K::Data:
          // Empty data is skipped, since an empty return would tell the reader that the stream has
          // ended.
          if (!m->data.empty()) return std::move(m->data);
          break;
        case K::Failure:
          end_ = "subsystem request refused";
          return std::nullopt;
        case K::Eof:
        case K::Close:
          end_ = "connection closed";
          return std::nullopt;
        default:  // standard error, exit status, the subsystem's success
          break;
      }
    }
  }

  std::string end_error() const override { return end_; }

 private:
  std::shared_ptr<ssh::Channel> ch_;
  std::string end_;
};

}  // namespace

std::unique_ptr<ByteStream> make_fd_stream(int read_fd, int write_fd) {
  return std::make_unique<FdStream>(read_fd, write_fd);
}

std::unique_ptr<ByteStream> make_channel_stream(std::shared_ptr<ssh::Channel> channel) {
  return std::make_unique<ChannelStream>(std::move(channel));
}

}  // namespace corvane::sftp
