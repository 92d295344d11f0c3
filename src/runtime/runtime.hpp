// Worker pool, bounded channels and stoppable loops. Nothing here is detached: stop() joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace corvane::runtime {

// Elastic pool: a task never waits for a free worker (tasks may block on the network for long);
// idle workers retire after a while so a burst does not leave threads behind.
class WorkerPool {
 public:
  using Task = std::move_only_function<void(std::stop_token)>;

  explicit WorkerPool(std::chrono::milliseconds idle_retire = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once the pool is stopping: the task is dropped.
  bool spawn(Task task);
  // Requests stop on every task, waits for all of them and joins every thread.
  void stop();
  std::stop_token stop_token() const { return stop_.get_token(); }
  size_t thread_count() const;

 private:
  void worker_main(std::list<std::jthread>::iterator self);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> queue_;
  std::list<std::jthread> threads_;
  std::list<std::jthread> retired_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::stop_source stop_;
  std::chrono::milliseconds idle_retire_;
};

// A stop token that is stopped as soon as either of two tokens is: a command ends on the program's stop and
// on its session's close alike.
class StopEither {
 public:
  StopEither(const std::stop_token& a, const std::stop_token& b) : a_(a, Fire{&src_}), b_(b, Fire{&src_}) {}
  StopEither(const StopEither&) = delete;
  StopEither& operator=(const StopEither&) = delete;
  std::stop_token token() const { return src_.get_token(); }

 private:
  struct Fire {
    std::stop_source* s;
    void operator()() const { s->request_stop(); }
  };
  std::stop_source src_;
  std::stop_callback<Fire> a_, b_;
};

// Bounded multi-producer single-consumer channel. Closes when every Sender is gone, when the Receiver
// calls close() or when the Receiver is dropped; a send into a closed channel fails at once. A receiver
// that waits on more than this channel can be woken by a callback (set_notify).
template <class T>
class Channel {
  struct Core {
    std::mutex mu;
    std::condition_variable_any not_empty, not_full;
    std::deque<T> items;
    size_t capacity;
    size_t senders = 0;
    bool closed = false;
    std::function<void()> notify;

    void close_locked() {
      closed = true;
      not_empty.notify_all();
      not_full.notify_all();
    }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Core> c) : core_(std::move(c)) { add(); }
    Sender(const Sender& o) : core_(o.core_) { add(); }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) noexcept { std::swap(core_, o.core_); return *this; }
    ~Sender() { release(); }

    // Blocks while the channel is full. False when closed or stopped.
    bool send(T value, std::stop_token st = {}) {
      if (!core_) return false;
      std::unique_lock lk(core_->mu);
      if (!core_->not_full.wait(lk, st, [&] { return core_->closed || core_->items.size() < core_->capacity; })) return false;
      if (core_->closed) return false;
      push_locked(std::move(value));
      return true;
    }
    // Never blocks; false when full or closed.
    bool try_send(T value) {
      if (!core_) return false;
      std::lock_guard lk(core_->mu);
      if (core_->closed || core_->items.size() >= core_->capacity) return false;
      push_locked(std::move(value));
      return true;
    }
    bool has_room() const {
      if (!core_) return false;
      std::lock_guard lk(core_->mu);
      return !core_->closed && core_->items.size() < core_->capacity;
    }
    explicit operator bool() const { return core_ != nullptr; }

   private:
    void push_locked(T value) {
      core_->items.push_back(std::move(value));
      core_->not_empty.notify_one();
      if (core_->notify) core_->notify();
    }
    void add() {
      if (!core_) return;
      std::lock_guard lk(core_->mu);
      ++core_->senders;
    }
    void release() {
      if (!core_) return;
      {
        std::lock_guard lk(core_->mu);
        if (--core_->senders == 0 && !core_->closed) {
          core_->close_locked();
          if (core_->notify) core_->notify();
        }
      }
      // Outside the lock: this may be the last reference to the core and its mutex.
      core_.reset();
    }
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        drop();
        core_ = std::move(o.core_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // Nobody will take what is queued: the channel closes and its items are released.
    ~Receiver() { drop(); }

    // Waits for an item; empty when the channel is closed and drained, or on stop.
    std::optional<T> recv(std::stop_token st = {}) {
      std::unique_lock lk(core_->mu);
      if (!core_->not_empty.wait(lk, st, [&] { return !core_->items.empty() || core_->closed; })) return std::nullopt;
      return take_locked();
    }
    // Takes whatever is queued, without waiting.
    std::optional<T> try_recv() {
      std::lock_guard lk(core_->mu);
      return take_locked();
    }
    // Closed (by the senders or by close()) and nothing left to take.
    bool closed() const {
      std::lock_guard lk(core_->mu);
      return core_->closed && core_->items.empty();
    }
    // Takes no more items: every later send fails. What is queued can still be taken.
    void close() {
      std::lock_guard lk(core_->mu);
      core_->close_locked();
      core_->notify = nullptr;
    }
    // Called, under the channel's lock, whenever an item arrives or the last sender leaves. Keep it short;
    // it must not call back into this channel.
    void set_notify(std::function<void()> fn) {
      std::lock_guard lk(core_->mu);
      core_->notify = std::move(fn);
    }

   private:
    std::optional<T> take_locked() {
      if (core_->items.empty()) return std::nullopt;
      T v = std::move(core_->items.front());
      core_->items.pop_front();
      core_->not_full.notify_one();
      return v;
    }
    void drop() {
      if (!core_) return;
      std::deque<T> left;
      std::function<void()> fn;
      {
        std::lock_guard lk(core_->mu);
        core_->close_locked();
        left.swap(core_->items);
        fn.swap(core_->notify);
      }
      core_.reset();
    }
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> make(size_t capacity) {
    auto core = std::make_shared<Core>();
    core->capacity = capacity;
    return {Sender(core), Receiver(core)};
  }
};

// Sleeps for d unless stop is requested first; true when the full time passed.
bool sleep_for(std::stop_token st, std::chrono::milliseconds d);

}  // namespace corvane::runtime
