// The named mutex's waits that can be ended, and the replacement of a never-initialised
// mutex object by two openers at once.
#include "platform/shared_mutex.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/shared_memory.h"
#include "tests/platform/ipc_test_env.h"

namespace {

using platform::SharedMemory;
using platform::SharedMutex;

constexpr int kDeadlineMs = 10000;

// A shm_unlink of a thread that armed it waits, just before removing the name, until the
// test lets it go: the moment between an opener's "the name still names my object" and its
// removal of the name.
class UnlinkGate {
 public:
  void arm_this_thread() { armed_ = true; }
  // Called by the shm_unlink below.
  void pass() {
    if (!armed_) return;
    armed_ = false;
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static thread_local bool armed_;
  std::mutex mutex_;  // guards held_ and released_
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

thread_local bool UnlinkGate::armed_ = false;
UnlinkGate* g_gate = nullptr;

// Whether a thread of this process waits for a file lock (a "->" line of /proc/locks).
bool waits_for_file_lock() {
  std::ifstream locks("/proc/locks");
  std::string pid = " ";  // built in steps: g++ 12 misreads a literal + temporary as overlapping
  pid += std::to_string(::getpid());
  pid += ' ';
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(pid) != std::string::npos) return true;
  }
  return false;
}

class SharedMutexTest : public ::testing::Test {
 protected:
  void TearDown() override { SharedMutex::unlink("R_Mutex"); }
  kslink::test::IpcTestEnv env_;
};

// A lock held elsewhere is waited for in steps; the stop check ends the wait.
TEST_F(SharedMutexTest, StopCheckEndsTheWaitForAHeldLock) {
  SharedMutex held, waiting;
  ASSERT_TRUE(held.open("R_Mutex"));
  ASSERT_TRUE(waiting.open("R_Mutex"));
  ASSERT_EQ(held.lock(), SharedMutex::LockResult::kLocked);
  std::atomic<int> asked{0};
  EXPECT_EQ(waiting.lock([&] { return ++asked == 3; }), SharedMutex::LockResult::kStopped);
  EXPECT_EQ(asked, 3) << "asked between the steps of the wait";
  held.unlock();
  EXPECT_EQ(waiting.lock([] { return true; }), SharedMutex::LockResult::kLocked)
      << "a free lock is taken whatever the stop check says";
  waiting.unlock();
}

// Two openers give up on the same never-initialised object. The one that removes its name
// is held between its check and the removal while the other replaces the object: the
// removal must not take away the other's new object, so that both end on one mutex.
TEST_F(SharedMutexTest, TwoOpenersReplacingAStaleObjectEndOnOneMutex) {
  {
    SharedMemory stale;  // its creator "died" before initialising the mutex
    ASSERT_EQ(stale.open("R_Mutex", SharedMutex::kObjectSize), SharedMemory::kCreated);
  }
  UnlinkGate gate;
  g_gate = &gate;
  SharedMutex first, second;
  auto first_opened = std::async(std::launch::async, [&] {
    gate.arm_this_thread();
    return first.open("R_Mutex");
  });
  ASSERT_TRUE(gate.wait_held()) << "the first opener removes the stale name";
  std::atomic<bool> second_done{false};
  auto second_opened = std::async(std::launch::async, [&] {
    const bool opened = second.open("R_Mutex");
    second_done = true;
    return opened;
  });
  // The second opener either finishes (it replaced the object meanwhile) or waits for the
  // first's removal to end.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (!second_done && !waits_for_file_lock() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gate.release();
  ASSERT_TRUE(first_opened.get());
  ASSERT_TRUE(second_opened.get());
  g_gate = nullptr;

  ASSERT_EQ(first.lock(), SharedMutex::LockResult::kLocked);
  EXPECT_EQ(second.lock([] { return true; }), SharedMutex::LockResult::kStopped)
      << "the two openers hold different mutexes";
  first.unlock();
  SharedMutex later;
  ASSERT_TRUE(later.open("R_Mutex"));
  ASSERT_EQ(later.lock(), SharedMutex::LockResult::kLocked);
  EXPECT_EQ(second.lock([] { return true; }), SharedMutex::LockResult::kStopped)
      << "a later opener finds the same mutex under the name";
  later.unlock();
}

}  // namespace

// Every shm_unlink of the test program passes the gate of the test that armed it.
extern "C" int shm_unlink(const char* name) {
  using Unlink = int (*)(const char*);
  static const Unlink real = reinterpret_cast<Unlink>(::dlsym(RTLD_NEXT, "shm_unlink"));
  if (g_gate != nullptr) g_gate->pass();
  return real(name);
}
