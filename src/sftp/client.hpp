// An SFTP version 3 client on a byte stream. Requests carry ids from one counter and may be in flight
// together; a reader thread matches each reply to its request by id. The answer limit bounds a lack of
// progress, not queue time: a request fails with "Timeout" once the server has made no progress for that
// long, counted from its last progress or, when later, from the sending of the oldest request still
// unanswered. Progress is what reaches a request still waited for: its whole reply, or each PROGRESS_BYTES
// of a reply whose id (in its first 9 bytes) is such a request's. A slow link that keeps delivering never
// times out; a server that feeds a reply a byte at a time, or sends packets for ids nobody waits for, does.
// A reply that comes after a time-out is dropped by its id.
//
// Error texts name the status code by the protocol's constant (e.g. "SSH_FX_NO_SUCH_FILE") followed by the
// server's message, and never carry a path. A packet the reader cannot frame (a length over the limit, or
// shorter than a type and an id) fails the whole client; so does the end of the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "sftp/stream.hpp"

namespace corvane::sftp {

inline constexpr std::chrono::milliseconds DEFAULT_ANSWER_LIMIT{10000};
// Bytes short of a whole reply that still count as progress: within the answer limit even a 64 kbit/s link
// brings about twenty times that.
inline constexpr size_t PROGRESS_BYTES = 4096;
// Largest packet accepted from a server (a 256 KiB READ reply plus its head), before anything is allocated.
inline constexpr uint32_t MAX_PACKET_LEN = 256 * 1024 + 1024;
// WRITE and READ lengths when the server announces no limits.
inline constexpr uint32_t DEFAULT_IO_LEN = 32 * 1024;
// Largest WRITE or READ we send whatever a server announces.
inline constexpr uint32_t MAX_IO_LEN = 256 * 1024 - 1024;
// Announced limits below this are ignored: a limit of a few bytes would turn one file into millions of requests.
inline constexpr uint32_t MIN_IO_LEN = 4 * 1024;

// What a client fails with when it is stopped on purpose (a session's close, the program's end).
inline constexpr std::string_view STOPPED = "stopped";

// Open flags of version 3.
inline constexpr uint32_t FXF_READ = 0x01, FXF_WRITE = 0x02, FXF_APPEND = 0x04, FXF_CREAT = 0x08,
                          FXF_TRUNC = 0x10, FXF_EXCL = 0x20;

struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid, gid;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> atime, mtime;
};

struct NameEntry {
  std::string name;  // bytes as the server sent them
  std::string longname;
  Attrs attrs;
};

class Client {
  struct Slot;

 public:
  struct Options {
    std::chrono::milliseconds answer_limit = DEFAULT_ANSWER_LIMIT;
  };
  // A request in flight; wait on it once with wait_data or wait_status.
  using Ticket = std::shared_ptr<Slot>;

  // Sends INIT and waits for VERSION (and for the server's limits when it announces them). A stop on `stop`
  // ends the wait with STOPPED.
  static Result<std::unique_ptr<Client>> start(std::unique_ptr<ByteStream> stream, Options opts,
                                               std::stop_token stop = {});
  static Result<std::unique_ptr<Client>> start(std::unique_ptr<ByteStream> stream) {
    return start(std::move(stream), Options{});
  }
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  uint32_t version() const { return version_; }
  const std::vector<std::pair<std::string, std::string>>& extensions() const { return extensions_; }
  bool has_extension(std::string_view name, std::string_view data) const;
  uint32_t write_len() const { return write_len_; }
  uint32_t read_len() const { return read_len_; }
  // The text the client failed with (stream ended, bad packet), or nothing while it works.
  std::optional<std::string> failure() const;
  // Fails the client with `why`: every request waiting now and every later one ends with it at once.
  void abort(const std::string& why);

  using Clock = std::chrono::steady_clock;

  Result<std::string> open(std::string_view path, uint32_t pflags);
  Result<void> close(std::string_view handle);
  // Sends CLOSE without waiting for its answer.
  void close_nowait(std::string_view handle);
  // The calls that take a `deadline` also give up there ("Timeout"), even while the answer is arriving: a
  // caller with a bound of its own in all (a listing) is not held past it.
  Result<std::string> opendir(std::string_view path, Clock::time_point deadline = Clock::time_point::max());
  // The next entries; nothing at the end of the folder.
  Result<std::optional<std::vector<NameEntry>>> readdir(std::string_view handle);
  // READDIR in flight: a server answers the requests on one handle in the order they were sent, so the next
  // batch can be asked for before the last one arrived. wait_names gives what readdir gives.
  Ticket send_readdir(std::string_view handle);
  Result<std::optional<std::vector<NameEntry>>> wait_names(const Ticket& t,
                                                            Clock::time_point deadline = Clock::time_point::max());
  // The first name of the REALPATH reply.
  Result<std::string> realpath(std::string_view path);
  Result<Attrs> stat(std::string_view path);
  Result<Attrs> lstat(std::string_view path, Clock::time_point deadline = Clock::time_point::max());
  Result<Attrs> fstat(std::string_view handle);
  Result<std::string> readlink(std::string_view path);
  Result<void> mkdir(std::string_view path);
  Result<void> rmdir(std::string_view path);
  Result<void> remove(std::string_view path);
  Result<void> rename(std::string_view from, std::string_view to);
  // An EXTENDED request: the name, then `payload` as is. The data of the EXTENDED_REPLY.
  Result<std::vector<uint8_t>> extended(std::string_view name, std::span<const uint8_t> payload);

  // Pipelined reads and writes. `len` / `data` must fit read_len() / write_len().
  Ticket send_read(std::string_view handle, uint64_t offset, uint32_t len);
  // The bytes read, or nothing at the end of the file.
  Result<std::optional<std::vector<uint8_t>>> wait_data(const Ticket& t);
  Ticket send_write(std::string_view handle, uint64_t offset, std::span<const uint8_t> data);
  Result<void> wait_status(const Ticket& t);

 private:
  struct Packet {
    uint8_t type = 0;
    std::vector<uint8_t> body;  // after the id
  };

  explicit Client(std::unique_ptr<ByteStream> stream, Options opts);
  Ticket send(uint8_t type, std::vector<uint8_t> payload, bool want_reply = true);
  Result<Packet> wait(const Ticket& t, Clock::time_point deadline = Clock::time_point::max());
  Result<void> expect_status(Result<Packet> r);
  Result<std::string> expect_handle(Result<Packet> r);
  Result<Attrs> expect_attrs(Result<Packet> r);
  Result<std::vector<NameEntry>> expect_names(Result<Packet> r);
  void reader_main(std::stop_token st);
  // When the silence that fails the waiting requests began.
  std::chrono::steady_clock::time_point silent_since();
  // Hands a reply to its request; false when nobody waits for that id.
  bool deliver(uint32_t id, Packet p);
  // A request with this id is waited for.
  bool awaited(uint32_t id);
  void fail_all(std::string why);
  Result<void> handshake();

  std::unique_ptr<ByteStream> stream_;
  Options opts_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  // Requests awaiting their reply; one whose ticket was dropped unanswered is forgotten.
  std::map<uint32_t, std::weak_ptr<Slot>> waiting_;
  uint32_t next_id_ = 1;
  std::optional<std::string> failed_;
  Ticket init_;
  uint32_t version_ = 0;
  std::vector<std::pair<std::string, std::string>> extensions_;
  uint32_t write_len_ = DEFAULT_IO_LEN;
  uint32_t read_len_ = DEFAULT_IO_LEN;
  // When the server last made progress (steady clock ticks); written by the reader.
  std::atomic<std::chrono::steady_clock::rep> last_heard_{0};
  std::jthread reader_;
};

}  // namespace corvane::sftp
