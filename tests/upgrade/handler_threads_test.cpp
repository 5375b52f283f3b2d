/*
 * Checks that a two-slot HandlerThreads refuses work before open, holds back a further start while
 * both slots are busy, and makes close end that start without running its work.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "upgrade/src/upg_handler_threads.h"

namespace {

TEST(HandlerThreadsTest, StartWaitsForRoomAndCloseWakesIt) {
  upg::HandlerThreads threads(2);
  EXPECT_FALSE(threads.start([] {})) << "closed until opened";
  threads.open();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(threads.start([released] { released.wait(); }));
  EXPECT_EQ(threads.running(), 2u);

  // A third waits for room; closing lets it go without running its work.
  bool ran = false;
  auto third = std::async(std::launch::async, [&] { return threads.start([&] { ran = true; }); });
  // Close may run before or after the third start begins waiting; both orders must give false.
  threads.close();
  ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(third.get());

  release.set_value();
  threads.join_all();
  EXPECT_EQ(threads.running(), 0u);
  EXPECT_FALSE(ran);
}

}  // namespace
