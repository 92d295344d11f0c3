#include "runtime/runtime.hpp"

namespace corvane::runtime {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_retire) : idle_retire_(idle_retire) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::spawn(Task task) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return true;
  }
  retired_.clear();  // joins workers that already left their loop
  threads_.emplace_back();
  auto it = std::prev(threads_.end());
  *it = std::jthread([this, it](std::stop_token) { worker_main(it); });
  return true;
}

void WorkerPool::worker_main(std::list<std::jthread>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      bool got = cv_.wait_for(lk, idle_retire_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!got) {
        // Retire: hand our thread object to the retired list; the next spawn or stop() joins it.
        if (!stopping_) retired_.splice(retired_.end(), threads_, self);
        return;
      }
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task(stop_.get_token());
    task = nullptr;
    lk.lock();
  }
}

void WorkerPool::stop() {
  std::list<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    if (stopping_ && threads_.empty() && retired_.empty()) return;
    stopping_ = true;
    stop_.request_stop();
    cv_.notify_all();
  }
  // Workers drain the queue: every queued task still runs (with stop requested) so each request is answered.
  for (;;) {
    {
      std::lock_guard lk(mu_);
      threads.splice(threads.end(), threads_);
      threads.splice(threads.end(), retired_);
    }
    if (threads.empty()) break;
    threads.clear();  // joins
  }
}

size_t WorkerPool::thread_count() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

bool sleep_for(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace corvane::runtime
