// Thread-safe variables: zeroed data, mutual exclusion, recursion, discard.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/rt/rt_tsv.h"

namespace {

TEST(ThreadSafeVariable, GuardsItsDataAcrossThreads) {
  int h = 0;
  ASSERT_EQ(qv::NewTSV(64, &h), qv::kTSVSuccess);
  // Valid handles are positive; BadArguments shows that 0 is refused.
  EXPECT_GT(h, 0);
  void* p = nullptr;
  ASSERT_EQ(qv::GetTSVPtr(h, &p), qv::kTSVSuccess);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(static_cast<unsigned char*>(p)[i], 0);
  ASSERT_EQ(qv::ReleaseTSVPtr(h), qv::kTSVSuccess);

  // Unprotected read-modify-write of a counter by four threads: only the lock
  // keeps the increments from being lost.
  constexpr int kThreads = 4, kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([h] {
      for (int i = 0; i < kRounds; ++i) {
        void* d = nullptr;
        // A thread that cannot get the variable gives up, and its lost rounds then show in the
        // final total.
        if (qv::GetTSVPtr(h, &d) != qv::kTSVSuccess) return;
        auto* counter = static_cast<volatile uint32_t*>(d);
        const uint32_t v = *counter;
        // Yielding between the read and the write widens the gap in which another thread could
        // read the same value if the lock did not hold.
        std::this_thread::yield();
        *counter = v + 1;
        qv::ReleaseTSVPtr(h);
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(qv::GetTSVPtr(h, &p), qv::kTSVSuccess);
  // 4 threads * 5000 rounds = 20000, read only after all threads are joined.
  EXPECT_EQ(*static_cast<uint32_t*>(p), uint32_t{kThreads * kRounds});
  ASSERT_EQ(qv::ReleaseTSVPtr(h), qv::kTSVSuccess);
  EXPECT_EQ(qv::DiscardTSV(h), qv::kTSVSuccess);
}

TEST(ThreadSafeVariable, RecursiveHoldAndReleaseRules) {
  int h = 0;
  ASSERT_EQ(qv::NewTSV(4, &h), qv::kTSVSuccess);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(qv::GetTSVPtr(h, &a), qv::kTSVSuccess);
  ASSERT_EQ(qv::GetTSVPtr(h, &b), qv::kTSVSuccess);  // the holder may get it again
  EXPECT_EQ(a, b);

  // Another thread can neither release it nor get it while it is held.
  std::atomic<int> other_release{1};
  std::atomic<bool> other_got{false};
  // The failed release comes first and its result replaces the initial 1, which tells the main
  // thread that this thread is running. Its GetTSVPtr then waits until both holds are given up.
  std::thread t([&] {
    other_release = qv::ReleaseTSVPtr(h);
    void* d = nullptr;
    if (qv::GetTSVPtr(h, &d) == qv::kTSVSuccess) {
      other_got = true;
      qv::ReleaseTSVPtr(h);
    }
  });
  while (other_release == 1) std::this_thread::yield();
  EXPECT_EQ(other_release, qv::kTSVErrNotHeld);
  EXPECT_FALSE(other_got);
  // Two gets need two releases; the first only lowers the hold count.
  ASSERT_EQ(qv::ReleaseTSVPtr(h), qv::kTSVSuccess);
  EXPECT_FALSE(other_got);  // still held once
  ASSERT_EQ(qv::ReleaseTSVPtr(h), qv::kTSVSuccess);
  // The join ensures that the other thread has released the variable again, so nobody holds it at
  // the next release.
  t.join();
  EXPECT_TRUE(other_got);
  EXPECT_EQ(qv::ReleaseTSVPtr(h), qv::kTSVErrNotHeld);  // one release too many

  EXPECT_EQ(qv::DiscardTSV(h), qv::kTSVSuccess);
  EXPECT_EQ(qv::GetTSVPtr(h, &a), qv::kTSVErrBadHandle);
  // A failed get also clears the caller's pointer, so the old address cannot be used by mistake.
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(qv::DiscardTSV(h), qv::kTSVErrBadHandle);
  EXPECT_EQ(qv::ReleaseTSVPtr(h), qv::kTSVErrBadHandle);
}

TEST(ThreadSafeVariable, BadArguments) {
  int h = 0;
  EXPECT_EQ(qv::NewTSV(0, &h), qv::kTSVErrNullArg);
  EXPECT_EQ(qv::NewTSV(8, nullptr), qv::kTSVErrNullArg);
  // The null output pointer is reported ahead of the unknown handle.
  EXPECT_EQ(qv::GetTSVPtr(123456, nullptr), qv::kTSVErrNullArg);
  void* p = nullptr;
  EXPECT_EQ(qv::GetTSVPtr(0, &p), qv::kTSVErrBadHandle);
}

}  // namespace
