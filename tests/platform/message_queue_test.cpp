/*
 * Runs MessageQueue against real POSIX queues: delivery order, access bits, full and empty queues,
 * stopping a reader, and refusing a queue with the wrong properties. The tests share the short
 * name "Q", which the namespace from IpcTestEnv keeps apart between tests. Calls that may block
 * run in std::async, and the test waits for their futures with a limit before it takes the result.
 */
#include "platform/message_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/shared_name.h"
#include "tests/platform/ipc_test_env.h"

namespace {

using platform::MessageQueue;
using platform::QueueAccess;

constexpr size_t kSize = 16;

std::array<uint8_t, kSize> message(uint8_t tag) {
  std::array<uint8_t, kSize> m{};
  m.fill(tag);
  return m;
}

class MessageQueueTest : public ::testing::Test {
 protected:
  // Runs before env_ is destroyed, so the name still resolves in this test's own namespace.
  void TearDown() override { MessageQueue::unlink("Q"); }
  kslink::test::IpcTestEnv env_;
};

TEST_F(MessageQueueTest, MessagesWaitForAReaderThatOpensLater) {
  {
    // Destroyed at the end of this block, before the reader opens, so the messages must be kept by
    // the queue itself.
    MessageQueue writer;
    ASSERT_TRUE(writer.open("Q", kSize, QueueAccess::kWrite));
    EXPECT_EQ(writer.full_name(), "/" + env_.ns() + ".Q");
    EXPECT_EQ(writer.capacity(), MessageQueue::system_max_messages());
    struct stat st {};
    ASSERT_EQ(::fstat(writer.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // send gives 0 on success and an errno value on failure, while receive gives the number of
    // bytes, with 0 for a time-out.
    for (uint8_t tag : {1, 2, 3}) EXPECT_EQ(writer.send(message(tag)), 0);
  }
  MessageQueue reader;
  ASSERT_TRUE(reader.open("Q", kSize, QueueAccess::kRead));
  std::array<uint8_t, kSize> got{};
  for (uint8_t tag : {1, 2, 3}) {
    ASSERT_EQ(reader.receive(got, 0), static_cast<ssize_t>(kSize));
    EXPECT_EQ(got, message(tag));
  }
  EXPECT_EQ(reader.receive(got, 0), 0) << "empty: a time-out";
  // A short message keeps its length, so that the reader can refuse it.
  MessageQueue writer;
  ASSERT_TRUE(writer.open("Q", kSize, QueueAccess::kWrite));
  // The temporary array lives until the end of the full expression, so the span stays valid during
  // the send.
  EXPECT_EQ(writer.send(std::span<const uint8_t>(message(9).data(), 5)), 0);
  EXPECT_EQ(reader.receive(got, 0), 5);
  EXPECT_EQ(writer.send(std::vector<uint8_t>(kSize + 1)), EMSGSIZE);
}

TEST_F(MessageQueueTest, FullQueueWaitsForRoomThenLosesTheMessage) {
  MessageQueue writer, reader;
  ASSERT_TRUE(writer.open("Q", kSize, QueueAccess::kWrite));
  ASSERT_TRUE(reader.open("Q", kSize, QueueAccess::kRead));
  // With a time-out of 0, a queue that fills before its stated capacity fails here at once.
  for (long i = 0; i < writer.capacity(); ++i) ASSERT_EQ(writer.send(message(1), 0), 0);
  EXPECT_EQ(writer.send(message(2), 20), EAGAIN) << "still full after the wait: lost";

  // A writer waiting for room gets in once the reader takes a message.
  auto sent = std::async(std::launch::async, [&] { return writer.send(message(3), 10000); });
  std::array<uint8_t, kSize> got{};
  // Frees one slot. If this runs before the other thread sends, the send simply finds room, so
  // either order passes.
  ASSERT_EQ(reader.receive(got, 0), static_cast<ssize_t>(kSize));
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(sent.get(), 0);
}

TEST_F(MessageQueueTest, ReceiveEndsAtOnceWhenStopped) {
  MessageQueue reader;
  ASSERT_TRUE(reader.open("Q", kSize, QueueAccess::kRead));
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual-reset stop" : "auto-reset stop");
    platform::Event stop(manual);
    auto received = std::async(std::launch::async, [&] {
      std::array<uint8_t, kSize> got{};
      return reader.receive(got, platform::kWaitInfinite, &stop);
    });
    // May come before the receive starts to wait; the signal stays set until a wait takes it, so
    // the receive still ends.
    stop.set();
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(received.get(), MessageQueue::kStopped);
    EXPECT_EQ(stop.wait(0), manual) << "only a manual-reset stop stays set";
  }
}

TEST_F(MessageQueueTest, QueuesThatCannotBeTrustedAreRefused) {
  struct Case {
    const char* name;
    long message_size;  // of the queue found under the name
    mode_t mode;        // its access
  };
  // Each case departs from an acceptable queue in one property only: size 32 instead of 16 with
  // mode 0600, or the right size with a wider mode.
  const Case cases[] = {
      {"messages of another size", 32, 0600},
      {"open to others", 16, 0666},
      {"open to the group", 16, 0660},
  };
  const std::string name = platform::shared_object_name("Q");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mq_attr attr{};
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = c.message_size;
    // O_EXCL ensures a new queue, since an existing one would keep its old message size and ignore
    // attr.
    const int fd = ::mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    ASSERT_GE(fd, 0);
    // The mode passed to mq_open is cut by the umask, so the wider access bits are set afterwards.
    ASSERT_EQ(::fchmod(fd, c.mode), 0);
    MessageQueue queue;
    EXPECT_FALSE(queue.open("Q", kSize, QueueAccess::kRead));
    EXPECT_FALSE(queue.is_open());
    ::mq_close(fd);
    ::mq_unlink(name.c_str());
  }
}

}  // namespace
