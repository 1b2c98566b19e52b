#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "photon/data/zpn_async_io.h"
#include "platform/rt/rt_fd.h"
#include "support/test_env.h"
#include "zpn_fork_util.h"

namespace {

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

int g_writes = 0;
ssize_t CountedWrite(int fd, const void* data, size_t bytes, off_t at) {
  ++g_writes;
  return pwrite(fd, data, bytes / 2, at);  // short
}

class ZpnAsyncIo : public testing::Test {
 protected:
  qv_test::TempDir dir_{"qv_async_io"};
  std::string path_ = dir_.path() + "/data.bin";
};

TEST_F(ZpnAsyncIo, WritesAndReadsLikePwriteAndPread) {
  qv::ZpnAsyncIo io;
  if (!io.open()) GTEST_SKIP() << "the system grants no submission ring";
  qv::UniqueFd fd(open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(fd);
  const std::vector<uint8_t> data = Pattern(3 << 20, 5);
  // With its write-back started behind it.
  ASSERT_TRUE(io.start_write(fd.get(), data.data(), data.size(), 4096, 0));
  EXPECT_TRUE(io.pending());
  // One request at a time.
  uint8_t spare[16];
  EXPECT_FALSE(io.start_read(fd.get(), spare, sizeof spare, 0));
  EXPECT_EQ(io.wait(), static_cast<ssize_t>(data.size()));
  EXPECT_FALSE(io.pending());
  EXPECT_FALSE(io.busy());
  EXPECT_EQ(io.wait(), 0);

  // Read back, once waited for at once and once after it completed on its own.
  for (bool poll : {false, true}) {
    SCOPED_TRACE(poll);
    std::vector<uint8_t> back(data.size() + 100, 0);
    ASSERT_TRUE(io.start_read(fd.get(), back.data(), back.size(), 4096));
    while (poll && io.busy()) {
    }
    EXPECT_EQ(io.wait(), static_cast<ssize_t>(data.size()));  // the end of the file
    back.resize(data.size());
    EXPECT_TRUE(back == data);
  }
  // The holes before the data read as zeros; past the end there is nothing.
  std::vector<uint8_t> head(4096, 1);
  ASSERT_TRUE(io.start_read(fd.get(), head.data(), head.size(), 0));
  EXPECT_EQ(io.wait(), 4096);
  EXPECT_EQ(head, std::vector<uint8_t>(4096, 0));
  ASSERT_TRUE(io.start_read(fd.get(), head.data(), head.size(), data.size() + 4096));
  EXPECT_EQ(io.wait(), 0);
}

TEST_F(ZpnAsyncIo, AFailedRequestGivesTheSystemCallsError) {
  qv::ZpnAsyncIo io;
  if (!io.open()) GTEST_SKIP() << "the system grants no submission ring";
  qv::UniqueFd wo(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(wo);
  uint8_t buf[64];
  ASSERT_TRUE(io.start_read(wo.get(), buf, sizeof buf, 0));
  errno = 0;
  EXPECT_EQ(io.wait(), -1);
  EXPECT_EQ(errno, EBADF);
  qv::UniqueFd ro(open(path_.c_str(), O_RDONLY));
  for (int64_t sync_from : {-1, 0}) {
    SCOPED_TRACE(sync_from);
    ASSERT_TRUE(io.start_write(ro.get(), buf, sizeof buf, 0, sync_from));
    errno = 0;
    EXPECT_EQ(io.wait(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(io.busy());
  }
}

TEST_F(ZpnAsyncIo, AWriteFunctionTakesTheKernelsPlaceUntilTheWait) {
  qv::ZpnAsyncIo io;  // no ring needed
  io.set_write(&CountedWrite);
  qv::UniqueFd fd(open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(fd);
  const std::vector<uint8_t> data = Pattern(1000, 9);
  g_writes = 0;
  ASSERT_TRUE(io.start_write(fd.get(), data.data(), data.size(), 0));
  EXPECT_TRUE(io.busy());
  EXPECT_EQ(g_writes, 0);
  EXPECT_EQ(io.wait(), 500);
  EXPECT_EQ(g_writes, 1);
  EXPECT_FALSE(io.busy());
  std::vector<uint8_t> back(500);
  ASSERT_EQ(pread(fd.get(), back.data(), back.size(), 0), 500);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
}

TEST_F(ZpnAsyncIo, ARequestStillPendingAtTheEndIsSettled) {
  // The end of the ring waits until the kernel is done with the buffer: the
  // read either completed or was taken back whole, and nothing is written
  // into the buffer afterwards.
  qv::UniqueFd fd(open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(fd);
  const std::vector<uint8_t> data = Pattern(8 << 20, 3);
  ASSERT_EQ(pwrite(fd.get(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  const std::vector<uint8_t> zeros(data.size(), 0);
  for (int round = 0; round < 10; ++round) {
    std::vector<uint8_t> into(data.size(), 0);
    {
      qv::ZpnAsyncIo io;
      if (!io.open()) GTEST_SKIP() << "the system grants no submission ring";
      ASSERT_TRUE(io.start_read(fd.get(), into.data(), into.size(), 0));
    }
    EXPECT_TRUE(into == data || into == zeros);
    into.assign(into.size(), 0xEE);
    usleep(2000);
    EXPECT_EQ(into, std::vector<uint8_t>(data.size(), 0xEE));
  }
}

// A child made by fork() shares the ring with its parent: whatever the
// child does with a request the parent left pending (waits for it, or ends
// with it pending), the parent's request completes for the parent, with
// its bytes, and the ring serves the parent on. The child's wait gives the
// child the request's result by the plain system call.
TEST_F(ZpnAsyncIo, AChildMadeByForkLeavesTheParentsRequestAlone) {
  qv::UniqueFd fd(open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(fd);
  const std::vector<uint8_t> data = Pattern(8 << 20, 11);
  const ssize_t size = static_cast<ssize_t>(data.size());
  struct Case {
    bool write, child_waits;
  };
  for (const Case c :
       {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "write " << c.write << " child waits " << c.child_waits);
    auto io = std::make_unique<qv::ZpnAsyncIo>();
    if (!io->open()) GTEST_SKIP() << "the system grants no submission ring";
    // A read of the data, or a write of it into an empty file.
    ASSERT_EQ(c.write ? ftruncate(fd.get(), 0) : pwrite(fd.get(), data.data(), data.size(), 0),
              c.write ? 0 : size);
    std::vector<uint8_t> into(data.size(), 0);
    ASSERT_TRUE(c.write ? io->start_write(fd.get(), data.data(), data.size(), 0)
                        : io->start_read(fd.get(), into.data(), into.size(), 0));
    const int status = zpnfork::RunInChild([&] {
      int fault = 0;
      if (c.child_waits && (io->wait() != size || (!c.write && into != data))) fault = 1;
      // The child's own I/O is its own to do.
      uint8_t b[16];
      if (io->start_read(fd.get(), b, sizeof b, 0)) fault |= 2;
      io.reset();
      return fault;
    });
    EXPECT_EQ(status, 0);
    const zpnfork::HangGuard guard(30);
    EXPECT_EQ(io->wait(), size);
    std::vector<uint8_t> back(data.size(), 0);
    ASSERT_EQ(c.write ? pread(fd.get(), back.data(), back.size(), 0) : size, size);
    EXPECT_TRUE((c.write ? back : into) == data);
    std::vector<uint8_t> again(data.size(), 0);
    ASSERT_TRUE(io->start_read(fd.get(), again.data(), again.size(), 0));
    EXPECT_EQ(io->wait(), size);
    EXPECT_TRUE(again == data);
  }
}

}  // namespace
