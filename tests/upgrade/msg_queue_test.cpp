/*
 * Exercises CMsgQueue on a queue named Q: delivery to a callback, reading with Read once the
 * callback is removed, and what Close does to a pending Read and to later calls. The fixture
 * unlinks Q after each test so that leftover messages cannot reach the next one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "frontend/CMsgQueue.h"
#include "platform/message_queue.h"
#include "tests/platform/ipc_test_env.h"

namespace {

class CMsgQueueTest : public ::testing::Test {
 protected:
  // Runs while env_ still exists, since the fixture's members are destroyed only after TearDown.
  void TearDown() override { platform::MessageQueue::unlink("Q"); }
  kslink::test::IpcTestEnv env_;
};

TEST_F(CMsgQueueTest, CallbackGetsEveryMessageInOrderUntilRemoved) {
  CMsgQueue reader, writer;
  ASSERT_TRUE(reader.Open("Q", 16, true));
  ASSERT_TRUE(writer.Open("Q", 16, false));
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<uint8_t>> got;  // guarded by mutex
  reader.SetMsgCallBack([&](const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex);
    got.emplace_back(data, data + length);
    arrived.notify_all();
  });
  for (uint8_t tag = 1; tag <= 3; ++tag) {
    // Lengths go 16, 4, 16: a short message between two full ones shows that each keeps its own
    // length.
    const std::vector<uint8_t> message(tag == 2 ? 4 : 16, tag);
    ASSERT_TRUE(writer.Write(message.data(), static_cast<uint32_t>(message.size())));
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() == 3; }));
    EXPECT_EQ(got[0], std::vector<uint8_t>(16, 1));
    EXPECT_EQ(got[1], std::vector<uint8_t>(4, 2)) << "a short message keeps its length";
    EXPECT_EQ(got[2], std::vector<uint8_t>(16, 3));
  }

  // Without a callback the thread is gone and messages wait for Read.
  reader.SetMsgCallBack(nullptr);
  const std::vector<uint8_t> message(16, 9);
  ASSERT_TRUE(writer.Write(message.data(), 16));
  std::vector<uint8_t> buffer(16);
  uint32_t read = 0;
  ASSERT_TRUE(reader.Read(buffer.data(), 16, &read, 10000));
  EXPECT_EQ(read, 16u);
  EXPECT_EQ(buffer, message);
  std::lock_guard<std::mutex> lock(mutex);
  // Still 3: the fourth message went to Read and not to the removed callback.
  EXPECT_EQ(got.size(), 3u);
}

TEST_F(CMsgQueueTest, CloseWakesAPendingReadAndEndsWrites) {
  CMsgQueue queue;
  ASSERT_TRUE(queue.Open("Q", 16, true));
  // Nothing is ever written and the wait has no limit, so only Close can end this Read. Close may
  // also come first; the result must be false either way.
  auto read = std::async(std::launch::async, [&] {
    uint8_t buffer[16];
    uint32_t n = 0;
    return queue.Read(buffer, sizeof buffer, &n, platform::kWaitInfinite);
  });
  queue.Close();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(read.get());
  EXPECT_FALSE(queue.IsOpen());
  int error = 0;
  const uint8_t message[16] = {};
  EXPECT_FALSE(queue.Write(message, 16, &error));
  EXPECT_EQ(error, EBADF);
  EXPECT_FALSE(queue.StartRevMsgThread()) << "no thread on a closed queue";
}

}  // namespace
