// Message queue wrapper with its receive thread.
#include "frontend/CMsgQueue.h"

#include <cstring>
#include <vector>

#include "frontend/frontend_log.h"

// The receive thread is stopped first because it holds io_mutex_ shared through a receive without
// time limit, and the exclusive lock below could not be had until that receive ended.
bool CMsgQueue::Open(std::string_view name, uint32_t max_msg_size, bool read_access) {
  StopRevMsgThread();
  std::unique_lock<std::shared_mutex> lock(io_mutex_);
  // Close leaves this manual-reset event set; without the reset the first receive on the reopened
  // queue would be stopped at once.
  stop_event_.reset();
  max_msg_size_ = max_msg_size;
  return queue_.open(name, max_msg_size,
                     read_access ? platform::QueueAccess::kRead : platform::QueueAccess::kWrite);
}

void CMsgQueue::Close() {
  StopRevMsgThread();
  stop_event_.set();  // a Read in progress returns, so the lock below can be taken
  std::unique_lock<std::shared_mutex> lock(io_mutex_);
  queue_.close();
}

bool CMsgQueue::IsOpen() const {
  std::shared_lock<std::shared_mutex> lock(io_mutex_);
  return queue_.is_open();
}

bool CMsgQueue::Read(void* buffer, uint32_t size, uint32_t* read, int timeout_ms) {
  std::shared_lock<std::shared_mutex> lock(io_mutex_);
  // The buffer must hold the largest possible message, not just the next one: with a maximum of
  // 512, a size of 256 is refused before the queue is touched.
  if (buffer == nullptr || size < max_msg_size_) return false;
  const ssize_t n = queue_.receive(std::span<uint8_t>(static_cast<uint8_t*>(buffer), size),
                                   timeout_ms, &stop_event_);
  if (n <= 0) return false;
  if (read != nullptr) *read = static_cast<uint32_t>(n);
  return true;
}

// Null data gives EINVAL without reaching the queue; otherwise the result of send is both the
// error code and, when 0, success.
bool CMsgQueue::Write(const void* data, uint32_t length, int* error) {
  int rc = EINVAL;
  if (data != nullptr) {
    std::shared_lock<std::shared_mutex> lock(io_mutex_);
    rc = queue_.send(std::span<const uint8_t>(static_cast<const uint8_t*>(data), length));
  }
  if (error != nullptr) *error = rc;
  return rc == 0;
}

void CMsgQueue::SetMsgCallBack(MsgCallback callback) {
  FRONTEND_DEBUG("SetMsgCallBack =.%d\n", callback ? 1 : 0);
  StopRevMsgThread();
  std::lock_guard<std::mutex> lock(thread_mutex_);
  callback_ = std::move(callback);
  if (!callback_) return;
  stop_flag_ = false;
  stop_event_.reset();
  thread_ = std::thread(&CMsgQueue::RevMsgThread, this, callback_);
}

bool CMsgQueue::StartRevMsgThread() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (thread_.joinable()) return true;
  // IsOpen locks io_mutex_ while thread_mutex_ is held. Open and Close let go of thread_mutex_
  // before they lock io_mutex_, so the two are not taken in reverse order.
  if (!callback_ || !IsOpen()) return false;
  stop_flag_ = false;
  stop_event_.reset();
  thread_ = std::thread(&CMsgQueue::RevMsgThread, this, callback_);
  return true;
}

void CMsgQueue::StopRevMsgThread() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (!thread_.joinable()) return;
  stop_flag_ = true;
  stop_event_.set();
  // From the callback itself the thread ends once the callback returns; the next stop or
  // Close joins it.
  if (thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
  // Reset only after the join, so that the thread cannot miss the wake-up and later reads are not
  // stopped by it.
  stop_event_.reset();
  FRONTEND_DEBUG("RevMsgThread exit...\n");
}

// Works on its own copy of the callback, so a new one takes effect only through a new thread.
void CMsgQueue::RevMsgThread(MsgCallback callback) {
  std::vector<uint8_t> buffer;
  {
    std::shared_lock<std::shared_mutex> lock(io_mutex_);
    buffer.resize(max_msg_size_);
  }
  while (!stop_flag_) {
    ssize_t n;
    {
      // The lock ends with this block, before the callback runs: a Close from the callback would
      // otherwise wait for a lock its own thread holds.
      std::shared_lock<std::shared_mutex> lock(io_mutex_);
      if (!queue_.is_open()) break;
      n = queue_.receive(buffer, platform::kWaitInfinite, &stop_event_);
    }
    if (n == platform::MessageQueue::kStopped || n == platform::MessageQueue::kError) break;
    FRONTEND_DEBUG("Read ret=%d,dwReadNums=%d\n", n > 0 ? 1 : 0, static_cast<int>(n));
    if (n > 0) callback(buffer.data(), static_cast<uint32_t>(n));
  }
}
