// Robust process-shared mutex in its own shared memory object.
#include "platform/shared_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/platform_log.h"

namespace platform {
namespace {

static_assert(sizeof(pthread_mutex_t) <= SharedMutex::kReadyOffset);

std::atomic_ref<uint32_t> ready_word(uint8_t* base) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + SharedMutex::kReadyOffset));
}

}  // namespace

bool SharedMutex::open(std::string_view name) {
  close();
  const SharedMemory::OpenResult opened = memory_.open(name, kObjectSize);
  if (opened == SharedMemory::kFailed) return false;
  const bool ok = opened == SharedMemory::kCreated ? initialise() : wait_ready();
  if (!ok) {
    memory_.close();
    return false;
  }
  mutex_ = reinterpret_cast<pthread_mutex_t*>(memory_.data());
  return true;
}

bool SharedMutex::initialise() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const int rc = pthread_mutex_init(new (memory_.data()) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    PLATFORM_ERROR("mutex %s: init failed: %s\n", memory_.full_name().c_str(), std::strerror(rc));
    return false;
  }
  ready_word(memory_.data()).store(kReadyMagic, std::memory_order_release);
  return true;
}

// The creator initialises the mutex right after creating the object; a creator that died
// in between leaves an object that has to be removed.
bool SharedMutex::wait_ready() {
  const int64_t end = monotonic_ms() + kReadyWaitMs;
  while (ready_word(memory_.data()).load(std::memory_order_acquire) != kReadyMagic) {
    if (monotonic_ms() >= end) {
      PLATFORM_ERROR("mutex %s was never initialised; remove the object\n",
                     memory_.full_name().c_str());
      return false;
    }
    sleep_ms(1);
  }
  return true;
}

void SharedMutex::close() {
  mutex_ = nullptr;
  memory_.close();
}

SharedMutex::LockResult SharedMutex::lock() {
  if (mutex_ == nullptr) return LockResult::kFailed;
  const int rc = pthread_mutex_lock(mutex_);
  if (rc == 0) return LockResult::kLocked;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(mutex_);
    PLATFORM_WARNING("mutex %s: its holder died; the data it guards may be inconsistent\n",
                     memory_.full_name().c_str());
    return LockResult::kRecovered;
  }
  PLATFORM_ERROR("mutex %s: lock failed: %s\n", memory_.full_name().c_str(), std::strerror(rc));
  return LockResult::kFailed;
}

void SharedMutex::unlock() {
  if (mutex_ != nullptr) pthread_mutex_unlock(mutex_);
}

}  // namespace platform
