/*
 * Drives events, waits on several events at once, and the clock and thread ids of the platform
 * layer. The single-threaded tests run tables of cases, building new events for each case and
 * comparing the waits with the results written in the table. The threaded tests share atomics with
 * their waiters: the main thread spins until the waiters report that they run, sets the event, and
 * joins before it reads the final results. The joins also keep the locals that the waiters hold by
 * reference alive long enough.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using platform::Event;
using platform::kWaitInfinite;
using platform::kWaitTimeout;

enum class Op { kSet, kReset, kWait };
struct Step {
  Op op;
  int timeout_ms = 0;  // for kWait
  // The result the wait must give. Like the time-out it is read only for kWait, so kSet and kReset
  // keep the defaults.
  bool expect = false;
};
// The steps run in order on one event, so a step's expected result depends on those before it:
// after kSet, kSet on an auto-reset event, the first wait(0) gives true and the second false.
struct EventCase {
  const char* name;
  bool manual;
  bool initially_set;
  std::vector<Step> steps;
};

const Step kSet{Op::kSet};
const Step kReset{Op::kReset};
Step wait_for(int timeout_ms, bool expect) { return Step{Op::kWait, timeout_ms, expect}; }

TEST(EventTest, SingleThreadSemantics) {
  const std::vector<EventCase> cases = {
      {"auto: a set before the wait is consumed by it",
       false,
       false,
       {kSet, wait_for(0, true), wait_for(0, false)}},
      {"auto: two sets are one signal",
       false,
       false,
       {kSet, kSet, wait_for(0, true), wait_for(0, false)}},
      {"auto: initially set", false, true, {wait_for(0, true), wait_for(0, false)}},
      {"auto: reset clears the signal", false, false, {kSet, kReset, wait_for(0, false)}},
      {"auto: time-out without a set", false, false, {wait_for(40, false)}},
      {"manual: stays set until reset",
       true,
       false,
       {kSet, wait_for(0, true), wait_for(kWaitInfinite, true), kReset, wait_for(0, false)}},
      {"manual: initially set", true, true, {wait_for(0, true), wait_for(0, true)}},
      {"manual: time-out without a set", true, false, {wait_for(40, false)}},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    Event event(c.manual, c.initially_set);
    ASSERT_TRUE(event.valid());
    EXPECT_EQ(event.is_manual_reset(), c.manual);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      if (step.op == Op::kSet) {
        event.set();
      } else if (step.op == Op::kReset) {
        event.reset();
      } else {
        // Taken before the wait begins, so the difference covers all of it: a failed wait(40) must
        // show at least 40, while a failed wait(0) passes with 0.
        const int64_t start = platform::monotonic_ms();
        EXPECT_EQ(event.wait(step.timeout_ms), step.expect);
        // A wait that fails must not have given up before its time-out.
        if (!step.expect) {
          EXPECT_GE(platform::monotonic_ms() - start, step.timeout_ms);
        }
      }
    }
  }
}

// The vectors run in parallel, one entry per event. With set = {false, true, true} on auto-reset
// events, index 1 wins and is consumed, which leaves {false, false, true}.
struct WaitAnyCase {
  const char* name;
  std::vector<bool> manual;
  std::vector<bool> set;
  int expect_index;
  std::vector<bool> still_set;  // after wait_any
};

TEST(EventTest, WaitAnyPicksLowestAndConsumesOnlyIt) {
  const std::vector<WaitAnyCase> cases = {
      {"nothing set",
       {false, false, false},
       {false, false, false},
       kWaitTimeout,
       {false, false, false}},
      {"only the last set", {false, false, false}, {false, false, true}, 2, {false, false, false}},
      {"two set: lowest wins, the other stays",
       {false, false, false},
       {false, true, true},
       1,
       {false, false, true}},
      {"manual winner stays set", {true, false}, {true, true}, 0, {true, true}},
      {"manual loser stays set", {false, true}, {false, true}, 1, {false, true}},
  };
  for (const WaitAnyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the events alive while the raw pointers in events are used. When this vector grows it
    // moves only the unique_ptrs, so the addresses stay valid.
    std::vector<std::unique_ptr<Event>> owned;
    std::vector<Event*> events;
    for (size_t i = 0; i < c.manual.size(); ++i) {
      owned.push_back(std::make_unique<Event>(c.manual[i], c.set[i]));
      events.push_back(owned.back().get());
    }
    EXPECT_EQ(platform::wait_any(events, 20), c.expect_index);
    for (size_t i = 0; i < events.size(); ++i) {
      // This probe itself consumes an auto-reset signal, so each event can be asked only once.
      EXPECT_EQ(events[i]->wait(0), c.still_set[i]) << "event " << i;
    }
  }
}

TEST(EventTest, WaitAnyRejectsBadInput) {
  Event a;
  // An empty list and a list with a null entry both give kWaitTimeout, so a caller cannot tell
  // them from a real time-out.
  EXPECT_EQ(platform::wait_any(std::span<Event* const>(), 0), kWaitTimeout);
  EXPECT_EQ(platform::wait_any({&a, nullptr}, 0), kWaitTimeout);
}

// One set of an auto-reset event wakes exactly one of two waiters, whichever way they wait.
TEST(EventTest, OneSetWakesExactlyOneOfTwoWaiters) {
  struct Case {
    const char* name;
    bool use_wait_any;
  };
  for (const Case c : {Case{"wait", false}, Case{"wait_any", true}}) {
    SCOPED_TRACE(c.name);
    Event event;
    // Manual-reset and never set. It takes index 0, so a waiter counts as woken only if wait_any
    // returns 1.
    Event unused(true);
    std::atomic<int> started{0};
    std::atomic<int> woken{0};
    auto waiter = [&] {
      // Counted before the wait, so started == 2 does not prove that both threads are blocked.
      // That is enough here: an auto-reset signal set early stays until a wait takes it.
      started.fetch_add(1);
      // The loser runs into this time-out; it bounds the test, it does not order it.
      constexpr int kTimeoutMs = 1000;
      const bool got = c.use_wait_any ? platform::wait_any({&unused, &event}, kTimeoutMs) == 1
                                      : event.wait(kTimeoutMs);
      if (got) woken.fetch_add(1);
    };
    std::thread first(waiter);
    std::thread second(waiter);
    while (started.load() < 2) std::this_thread::yield();
    event.set();
    first.join();
    second.join();
    EXPECT_EQ(woken.load(), 1);
    // The winner has consumed the signal, so nothing is left.
    EXPECT_FALSE(event.wait(0));
  }
}

// true once the thread sleeps in the kernel (state 'S' in /proc), false at the deadline.
bool wait_until_blocked(uint32_t tid, int timeout_ms) {
  const int64_t deadline = platform::monotonic_ms() + timeout_ms;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (platform::monotonic_ms() < deadline) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself contain one, so the last ')' is the one
    // that ends it. In "12 (a) b) S" it is at index 8 and the state at index 10.
    const size_t end_of_name = stat.rfind(')');
    if (end_of_name != std::string::npos && end_of_name + 2 < stat.size() &&
        stat[end_of_name + 2] == 'S') {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

TEST(EventTest, SetFromAnotherThreadWakesInfiniteWaiter) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    Event event(manual);
    // 0 means that the waiter has not yet stored its id, which relies on real ids being nonzero.
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      tid.store(platform::current_thread_id());
      EXPECT_TRUE(event.wait(kWaitInfinite));
      done.store(true);
    });
    while (tid.load() == 0) std::this_thread::yield();
    wait_until_blocked(tid.load(), 2000);  // best effort: set while it is blocked
    // Holds whether or not the waiter was seen blocked, since nothing has set the event yet.
    EXPECT_FALSE(done.load());
    event.set();
    waiter.join();
    EXPECT_TRUE(done.load());
  }
}

TEST(EventTest, ClockAndThreadIds) {
  // The tick count is the monotonic clock cut to 32 bits.
  const uint32_t tick = platform::tick_count_ms();
  const int64_t later = platform::monotonic_ms();
  // Unsigned subtraction survives a wrap between the two readings: a tick of 0xFFFFFFFE followed
  // by low bits of 1 gives 3. The tick must be read first, or the difference could wrap to a huge
  // number.
  EXPECT_LE(static_cast<uint32_t>(later) - tick, 5u);
  uint32_t other = 0;
  std::thread t([&] { other = platform::current_thread_id(); });
  t.join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, platform::current_thread_id());
}

}  // namespace
