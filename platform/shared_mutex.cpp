// Robust process-shared mutex in its own shared memory object.
#include "platform/shared_mutex.h"

#include <time.h>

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
  // A second round opens the object made again in place of one never initialised.
  for (int round = 0; round < 2; ++round) {
    const SharedMemory::OpenResult opened = memory_.open(name, kObjectSize);
    if (opened == SharedMemory::kFailed) return false;
    if (opened == SharedMemory::kCreated ? initialise() : wait_ready()) {
      mutex_ = reinterpret_cast<pthread_mutex_t*>(memory_.data());
      return true;
    }
    if (round == 0) replace_if_stale();
    memory_.close();
  }
  PLATFORM_ERROR("mutex %s cannot be opened\n", memory_.full_name().c_str());
  return false;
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
  // Fails only when an opener gave up waiting and claimed the object as stale.
  uint32_t expected = 0;
  return ready_word(memory_.data())
      .compare_exchange_strong(expected, kReadyMagic, std::memory_order_acq_rel);
}

// The creator initialises the mutex right after creating the object. false when it did
// not within the wait, or when another opener has claimed the object as stale (then
// once its name names another object, so that the caller opens that one).
bool SharedMutex::wait_ready() {
  const int64_t end = monotonic_ms() + kReadyWaitMs;
  for (;;) {
    const uint32_t word = ready_word(memory_.data()).load(std::memory_order_acquire);
    if (word == kReadyMagic) return true;
    if (monotonic_ms() >= end) return false;
    if (word == kStaleMagic && !memory_.is_named()) return false;
    sleep_ms(1);
  }
}

// Claims an object still not initialised and removes its name, so that the next open
// creates it again. The claim keeps a late creator from using the object; an object
// already claimed is removed too, in case its claimer died before removing it.
void SharedMutex::replace_if_stale() {
  uint32_t word = 0;
  if (!ready_word(memory_.data())
           .compare_exchange_strong(word, kStaleMagic, std::memory_order_acq_rel) &&
      word != kStaleMagic) {
    return;  // initialised after all
  }
  if (memory_.unlink_if_named()) {
    PLATFORM_WARNING("mutex %s was never initialised (its creator died); made again\n",
                     memory_.full_name().c_str());
  }
}

void SharedMutex::close() {
  mutex_ = nullptr;
  memory_.close();
}

SharedMutex::LockResult SharedMutex::lock(const StopCheck& stop) {
  if (mutex_ == nullptr) return LockResult::kFailed;
  int rc = pthread_mutex_trylock(mutex_);
  while (rc == EBUSY) {
    if (stop && stop()) return LockResult::kStopped;
    timespec until{};
    ::clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += static_cast<long>(kLockStepMs) * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    rc = pthread_mutex_timedlock(mutex_, &until);
    if (rc == ETIMEDOUT) rc = EBUSY;
  }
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
