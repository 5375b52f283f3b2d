// Shared memory block with its named mutex.
#include "upgrade/src/CShareMemory.h"

#include <cstring>
#include <string>

#include "upgrade/src/kslink_upg.h"
#include "upgrade/src/upg_log.h"

int CShareMemory::Open(const char* name, uint32_t size) {
  Close();
  if (name == nullptr || *name == '\0') {
    UPG_ERROR(UPG_CHARACTER_UNK, "shared memory without a name\n");
    return 0;
  }
  const int opened = memory_.open(name, size);
  if (opened == platform::SharedMemory::kFailed) return 0;
  if (opened == platform::SharedMemory::kExisted) {
    UPG_DEBUG(UPG_CHARACTER_UNK, "ERROR_ALREADY_EXISTS  \n");
  }
  // A block without its mutex is closed again, so that Read and Write find it not open instead of
  // copying unguarded.
  if (!mutex_.open(std::string(name) + "_Mutex")) {
    memory_.close();
    return 0;
  }
  return opened;
}

void CShareMemory::Close() {
  mutex_.close();
  memory_.close();
}

// The sum is made in 64 bits because a 32-bit one could wrap: offset 0xFFFFFFFF with length 2
// would give 1 and pass. For a block of 0x80000 bytes, offset 0x7FFFF with length 1 just fits, and
// with length 2 it is refused.
bool CShareMemory::in_block(const void* buffer, uint32_t length, uint32_t offset) const {
  if (!memory_.is_open() || buffer == nullptr) return false;
  if (static_cast<uint64_t>(offset) + length > memory_.size()) {
    UPG_ERROR(UPG_CHARACTER_UNK, "%u bytes at %u do not fit the block of %zu bytes\n", length,
              offset, memory_.size());
    return false;
  }
  return true;
}

// Only kStopped is logged here. The caller must tell four outcomes apart: kFailed and kStopped
// leave the mutex untaken, while after kRecovered it is held and must be unlocked.
platform::SharedMutex::LockResult CShareMemory::lock(const StopCheck& stop) {
  const platform::SharedMutex::LockResult locked = mutex_.lock(stop);
  if (locked == platform::SharedMutex::LockResult::kStopped) {
    UPG_ERROR(UPG_CHARACTER_UNK, "gave up waiting for the block's mutex: leaving\n");
  }
  return locked;
}

int CShareMemory::Read(void* destination, uint32_t length, uint32_t offset, const StopCheck& stop) {
  if (!in_block(destination, length, offset)) return 0;
  const platform::SharedMutex::LockResult locked = lock(stop);
  // Return without unlocking, as the mutex was not obtained.
  if (locked == platform::SharedMutex::LockResult::kFailed ||
      locked == platform::SharedMutex::LockResult::kStopped) {
    return 0;
  }
  if (locked == platform::SharedMutex::LockResult::kRecovered) {
    // The writer died while copying: what the block holds is not a whole chunk.
    mutex_.unlock();
    UPG_ERROR(UPG_CHARACTER_UNK, "block left by a dead holder: read refused\n");
    return 0;
  }
  // The copy stays under the mutex, so a writer that goes through Write cannot change the bytes
  // halfway.
  std::memcpy(destination, memory_.data() + offset, length);
  mutex_.unlock();
  return 1;
}

int CShareMemory::Write(const void* source, uint32_t length, uint32_t offset,
                        const StopCheck& stop) {
  if (!in_block(source, length, offset)) return 0;
  // After a dead holder the write itself makes the bytes it covers whole again.
  const platform::SharedMutex::LockResult locked = lock(stop);
  // kRecovered is let through here, unlike in Read, and the copy then runs under the lock as
  // usual.
  if (locked == platform::SharedMutex::LockResult::kFailed ||
      locked == platform::SharedMutex::LockResult::kStopped) {
    return 0;
  }
  std::memcpy(memory_.data() + offset, source, length);
  mutex_.unlock();
  return 1;
}
