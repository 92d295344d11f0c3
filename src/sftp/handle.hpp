// A session's SFTP client behind a first-come-first-served lock. SftpHandle clones keep the client alive:
// the session entry holds one, every running command its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "sftp/client.hpp"

namespace corvane {

// A lock that serves its waiters in the order they began to wait.
class FairMutex {
 public:
  // False when `st` asked to stop before the turn came (the turn is then given up).
  bool lock(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    uint64_t mine = next_++;
    if (!cv_.wait(lk, st, [&] { return serving_ == mine; })) {
      abandoned_.push_back(mine);
      skip_abandoned();
      return false;
    }
    return true;
  }
  void unlock() {
    std::lock_guard lk(mu_);
    ++serving_;
    skip_abandoned();
    cv_.notify_all();
  }

 private:
  void skip_abandoned() {
    for (bool again = true; again;) {
      again = false;
      for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it)
        if (*it == serving_) {
          abandoned_.erase(it);
          ++serving_;
          again = true;
          cv_.notify_all();
          break;
        }
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t next_ = 0, serving_ = 0;
  std::vector<uint64_t> abandoned_;
};

struct SftpClientRef {
  explicit SftpClientRef(std::unique_ptr<sftp::Client> c) : client(std::move(c)) {}
  FairMutex mu;
  std::unique_ptr<sftp::Client> client;
};

using SftpHandle = std::shared_ptr<SftpClientRef>;

// Holds a handle's lock for a scope; released on every way out. A stop on `st` while it is held fails the
// client, so the holder's waits end at once (the program's stop, the session's close).
class SftpLock {
 public:
  SftpLock(const SftpHandle& h, std::stop_token st = {}) : h_(h), held_(h->mu.lock(st)) {
    if (held_) abort_.emplace(st, Abort{h_.get()});
  }
  ~SftpLock() { release(); }
  SftpLock(const SftpLock&) = delete;
  SftpLock& operator=(const SftpLock&) = delete;
  explicit operator bool() const { return held_; }
  sftp::Client& client() const { return *h_->client; }
  void release() {
    abort_.reset();
    if (held_) h_->mu.unlock();
    held_ = false;
  }

 private:
  struct Abort {
    SftpClientRef* ref;
    void operator()() const { ref->client->abort(std::string(sftp::STOPPED)); }
  };
  SftpHandle h_;
  bool held_;
  std::optional<std::stop_callback<Abort>> abort_;
};

}  // namespace corvane
