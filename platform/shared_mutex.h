// A named mutex shared between processes: a robust, process-shared pthread mutex at
// offset 0 of its own shared memory object "/<namespace>.<name>". A holder that dies does
// not wedge the others: the next locker is told that what the mutex guards may be
// inconsistent.
//
// Object layout (kObjectSize bytes): offset 0 the pthread_mutex_t; offset kReadyOffset a
// 32-bit word that the creator sets from 0 to kReadyMagic once the mutex is initialised.
// A process that opens an existing object waits a short while for that word. An object
// whose creator died before that stays 0: the first opener to time out claims it by
// setting kStaleMagic, removes its name and creates the object again (once); the others
// see the claim and open the new one once the name is removed. Openers that remove the
// name hold the object's file lock (flock) across "does the name still name this object"
// and the removal, so that none removes a new object that another has just made.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/shared_memory.h"

namespace platform {

class SharedMutex {
 public:
  static constexpr size_t kObjectSize = 128;
  static constexpr size_t kReadyOffset = 64;
  static constexpr uint32_t kReadyMagic = 0x4B534D58;  // "KSMX"
  static constexpr uint32_t kStaleMagic = 0x4B534D53;  // "KSMS": never initialised, replaced
  static constexpr int kReadyWaitMs = 1000;
  // A lock waits in steps of this length, asking its stop check between them.
  static constexpr int kLockStepMs = 100;

  enum class LockResult {
    kLocked,     // locked; the guarded data is as the last holder left it
    kRecovered,  // locked after a holder died holding it: the guarded data may be torn
    kFailed,     // not locked (not open, or the mutex is unusable)
    kStopped,    // not locked: the stop check said to give up while another held it
  };
  // Asked while the mutex is held by another: true to give up waiting.
  using StopCheck = std::function<bool()>;

  SharedMutex() = default;
  ~SharedMutex() { close(); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // Creates and initialises the mutex, or opens the one that exists. false: logged.
  bool open(std::string_view name);
  void close();
  bool is_open() const { return mutex_ != nullptr; }

  // Waits without time limit (a holder only ever holds it for a copy), but in steps, so
  // that a stop check can end the wait: a holder in another process may hang.
  LockResult lock(const StopCheck& stop = {});
  void unlock();

  static bool unlink(std::string_view name) { return SharedMemory::unlink(name); }

 private:
  bool initialise();
  bool wait_ready();
  void replace_if_stale();

  SharedMemory memory_;
  pthread_mutex_t* mutex_ = nullptr;
};

}  // namespace platform
