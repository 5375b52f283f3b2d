#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/shared_mutex.h"
#include "platform/shared_name.h"
#include "tests/platform/ipc_test_env.h"

namespace {

using platform::SharedMemory;
using platform::SharedMutex;

class SharedMemoryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SharedMemory::unlink("M");
    SharedMutex::unlink("M_Mutex");
  }
  static mode_t mode_of(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(("/dev/shm" + platform::shared_object_name(name)).c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  kslink::test::IpcTestEnv env_;
};

TEST_F(SharedMemoryTest, SecondOpenReportsExistedAndSharesTheBytes) {
  SharedMemory first, second;
  ASSERT_EQ(first.open("M", 4096), SharedMemory::kCreated);
  EXPECT_EQ(mode_of("M"), 0600u);
  std::memcpy(first.data(), "chunk", 5);
  ASSERT_EQ(second.open("M", 4096), SharedMemory::kExisted);
  EXPECT_EQ(std::memcmp(second.data(), "chunk", 5), 0);
  EXPECT_NE(first.data(), second.data()) << "two mappings of one object";

  // A larger opening grows the object; the bytes stay.
  SharedMemory larger;
  ASSERT_EQ(larger.open("M", 8192), SharedMemory::kExisted);
  EXPECT_EQ(std::memcmp(larger.data(), "chunk", 5), 0);
  larger.data()[8191] = 1;
}

TEST_F(SharedMemoryTest, ObjectOpenToOthersIsRefused) {
  SharedMemory first;
  ASSERT_EQ(first.open("M", 4096), SharedMemory::kCreated);
  ASSERT_EQ(::chmod(("/dev/shm" + platform::shared_object_name("M")).c_str(), 0644), 0);
  SharedMemory second;
  EXPECT_EQ(second.open("M", 4096), SharedMemory::kFailed);
  EXPECT_FALSE(second.is_open());
}

// A process that dies holding the mutex does not wedge it: the next locker is told once
// that the guarded data may be torn, and later lockers are not.
TEST_F(SharedMemoryTest, MutexOfADeadHolderIsRecoveredOnce) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SharedMutex held;
    if (!held.open("M_Mutex") || held.lock() != SharedMutex::LockResult::kLocked) ::_exit(1);
    ::_exit(0);  // dies holding it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mode_of("M_Mutex"), 0600u);

  SharedMutex mutex;
  ASSERT_TRUE(mutex.open("M_Mutex"));
  EXPECT_EQ(mutex.lock(), SharedMutex::LockResult::kRecovered);
  mutex.unlock();
  EXPECT_EQ(mutex.lock(), SharedMutex::LockResult::kLocked);
  mutex.unlock();
}

// A creator that died between creating the mutex object and initialising the mutex
// leaves an object that is never ready: the next opener makes it again and uses that.
TEST_F(SharedMemoryTest, MutexNeverInitialisedIsMadeAgain) {
  SharedMemory stale;
  ASSERT_EQ(stale.open("M_Mutex", SharedMutex::kObjectSize), SharedMemory::kCreated);
  SharedMutex mutex;
  ASSERT_TRUE(mutex.open("M_Mutex"));
  EXPECT_FALSE(stale.is_named()) << "the stale object was replaced";
  EXPECT_EQ(mutex.lock(), SharedMutex::LockResult::kLocked);
  mutex.unlock();

  SharedMutex other;  // a later opener uses the new mutex
  ASSERT_TRUE(other.open("M_Mutex"));
  EXPECT_EQ(other.lock(), SharedMutex::LockResult::kLocked);
  other.unlock();
}

}  // namespace
