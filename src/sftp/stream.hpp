// The byte stream an SFTP client talks over: an SSH session channel with the "sftp" subsystem in the
// product, a pair of pipes to a local sftp-server in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvane::ssh {
class Channel;
}

namespace corvane::sftp {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Hands the bytes over for sending, in order; called by one thread at a time. An error once the stream is
  // gone. May return before the bytes have left.
  virtual Result<void> write(std::vector<uint8_t> bytes) = 0;
  // The next bytes that arrived; waits. Empty once the stream has ended (see end_error) or on stop. Called
  // by one thread only.
  virtual std::optional<std::vector<uint8_t>> read(std::stop_token st) = 0;
  // Why the stream ended, once read() has returned empty.
  virtual std::string end_error() const = 0;
};

// Over two descriptors (read end, write end), which the stream then owns and closes.
std::unique_ptr<ByteStream> make_fd_stream(int read_fd, int write_fd);

// Over a session channel on which the "sftp" subsystem was requested. The request's refusal ends the stream.
std::unique_ptr<ByteStream> make_channel_stream(std::shared_ptr<ssh::Channel> channel);

}  // namespace corvane::sftp
