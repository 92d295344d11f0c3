/*
 * Exercises WorkerPool and Channel from the runtime. Pool tasks receive a stop token; stop() must
 * wake, join and count down every worker, and after it spawn refuses further work. A bounded
 * Channel hands out a sender and receiver pair. It closes once every sender is gone, fails waiting
 * senders once the receiver is dropped, and calls a notify hook on each send and when the last
 * sender leaves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "runtime/runtime.hpp"

using namespace corvane::runtime;
using namespace std::chrono_literals;

// All 64 tasks wait on one latch, so the test finishes only if the pool gives each blocking task
// its own thread at the same time.
TEST(WorkerPool, BlockingTasksNeverWaitForEachOther) {
  WorkerPool pool;
  constexpr int n = 64;
  std::latch all_running(n);
  std::atomic<int> done{0};
  for (int i = 0; i < n; ++i)
    pool.spawn([&](std::stop_token) {
      all_running.count_down();
      all_running.wait();  // only returns when all n run at once
      done++;
    });
  pool.stop();
  EXPECT_EQ(done.load(), n);
  EXPECT_FALSE(pool.spawn([](std::stop_token) {}));
}

TEST(WorkerPool, StopWakesLoopsAndJoins) {
  WorkerPool pool;
  std::atomic<bool> ended{false};
  pool.spawn([&](std::stop_token st) {
    // The loop ends only when sleep_for returns false, so stop() must cut the 10s sleep short.
    while (sleep_for(st, 10s)) {
    }
    ended = true;
  });
  std::this_thread::sleep_for(20ms);
  pool.stop();
  EXPECT_TRUE(ended);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(WorkerPool, IdleWorkersRetire) {
  // Workers idle for 20ms retire; the 100ms pause is five times that, so each round should end
  // with no threads.
  WorkerPool pool(20ms);
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> n{0};
    for (int i = 0; i < 8; ++i) pool.spawn([&](std::stop_token) { n++; });
    while (n < 8) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pool.thread_count(), 0u);
  }
}

TEST(Channel, BoundedClosesWhenSendersGo) {
  auto [tx, rx] = Channel<int>::make(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3));  // full
  // The copied sender blocks on each of items 3 to 100 until the receiver frees a slot, and order
  // stays 1..100.
  std::jthread producer([tx2 = tx]() mutable {
    for (int i = 3; i <= 100; ++i) tx2.send(i);
  });
  for (int want = 1; want <= 100; ++want) {
    auto v = rx.recv();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, want);
  }
  producer.join();
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.recv().has_value());  // every sender gone
}

TEST(Channel, RecvStopsOnRequest) {
  auto [tx, rx] = Channel<int>::make(1);
  std::stop_source ss;
  std::jthread t([&] { std::this_thread::sleep_for(20ms); ss.request_stop(); });
  EXPECT_FALSE(rx.recv(ss.get_token()).has_value());
}

TEST(Channel, DroppedReceiverFailsSendersAndReleasesItems) {
  auto [tx, rx] = Channel<std::shared_ptr<int>>::make(1);
  auto item = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(item));
  std::jthread blocked([&, tx2 = tx]() mutable { EXPECT_FALSE(tx2.send(std::make_shared<int>(2))); });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  blocked.join();  // the full channel's waiting sender gave up
  // A count of 1 shows that dropping the receiver released the queued copy.
  EXPECT_EQ(item.use_count(), 1);  // the queued copy went with the receiver
  EXPECT_FALSE(tx.try_send(item));
}

TEST(Channel, NotifyAndClosedFollowTheSenders) {
  auto [tx, rx] = Channel<int>::make(4);
  std::atomic<int> pokes{0};
  rx.set_notify([&] { pokes++; });
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(pokes, 1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(pokes, 2);  // the last sender's leaving wakes the receiver too
  EXPECT_FALSE(rx.closed());  // one item is still there
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(rx.closed());

  auto [tx2, rx2] = Channel<int>::make(4);
  ASSERT_TRUE(tx2.send(7));
  // Closing from the receiving side refuses new sends but keeps what is already queued.
  rx2.close();
  EXPECT_FALSE(tx2.send(8));
  EXPECT_EQ(rx2.recv(), 7);  // what was queued before the close can still be taken
  EXPECT_TRUE(rx2.closed());
}
