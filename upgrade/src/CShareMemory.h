// A named shared memory block guarded by a named mutex (the block's name followed by
// "_Mutex"): every read and write of the block takes the mutex.
#pragma once

#include <cstdint>

#include "platform/shared_memory.h"
#include "platform/shared_mutex.h"

class CShareMemory {
 public:
  CShareMemory() = default;
  ~CShareMemory() { Close(); }
  CShareMemory(const CShareMemory&) = delete;
  CShareMemory& operator=(const CShareMemory&) = delete;

  // 0 on failure, 1 when it created the block, 2 when the block already existed. An
  // object already open is closed first.
  int Open(const char* name, uint32_t size);
  // While the mutex is held elsewhere, `stop` is asked between bounded waits; true gives up.
  using StopCheck = platform::SharedMutex::StopCheck;

  // 1 after copying length bytes from the block at offset, 0 when not open, out of the
  // block, or when the mutex cannot be taken (or the wait for it was stopped). A block
  // whose last writer died holding the mutex may be torn: that read gives 0 too.
  int Read(void* destination, uint32_t length, uint32_t offset, const StopCheck& stop = {});
  // 1 after copying length bytes into the block at offset, 0 as for Read.
  int Write(const void* source, uint32_t length, uint32_t offset, const StopCheck& stop = {});
  void Close();
  // The mapped block; nullptr when closed.
  uint8_t* GetAddress() const { return memory_.data(); }

 private:
  bool in_block(const void* buffer, uint32_t length, uint32_t offset) const;
  // Takes the mutex; kFailed and kStopped are logged.
  platform::SharedMutex::LockResult lock(const StopCheck& stop);

  platform::SharedMemory memory_;
  platform::SharedMutex mutex_;
};
