// The eight-stream table and the stream operations: open, read, write, acknowledge, close.
#include <algorithm>
#include <cstring>

#include "libaoa/usb_aoa_adb_log.h"
#include "libaoa/usb_aoa_adb_transport.h"

namespace adb {

// Keeps the table of streams and takes each one from OPEN to CLSE. connect claims a free entry,
// sends OPEN and waits for the phone's OKAY, whose id becomes the handle that the other operations
// look up. Messages from the phone are taken from the stream's queue, under its mutex and
// condition variable. Where both locks are needed, table_mutex_ comes before the stream's mutex;
// the reverse order could deadlock. Each release raises the entry's generation, which tells a
// waiter that the entry is no longer its own.
int Transport::create_id(size_t* index, uint64_t* generation) {
  std::lock_guard table(table_mutex_);
  // The count goes up even when the table is full, so an id is not handed out twice until
  // release_all resets it.
  ++counter_;
  for (size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    if (s.local != 0) continue;
    s.local = counter_;
    s.remote = 0;
    std::lock_guard lock(s.mutex);
    // The queue has to start empty, because connect takes the first message in it as the phone's
    // answer.
    s.queue.clear();
    s.has_current = false;
    s.offset = 0;
    s.remote_closed = false;
    *index = i;
    *generation = s.generation;
    XADB_DBG("createid : [lid:%d]!\n", s.local);
    return s.local;
  }
  XADB_ERR("createid faile\n");
  XADB_ERR("The number of connections has reached the upper limit.\n");
  return -1;
}

// Takes no lock, unlike find_index_remote: holding table_mutex_ is up to the caller.
int Transport::find_index_local(int local) {
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (local != 0 && streams_[i].local == local) return static_cast<int>(i);
  }
  return -1;
}

int Transport::find_index_remote(int remote, int* local) {
  std::lock_guard table(table_mutex_);
  for (size_t i = 0; i < streams_.size(); ++i) {
    // A remote id of 0 means the phone has not answered the OPEN yet, so such an entry is never
    // found by handle.
    if (streams_[i].local != 0 && streams_[i].remote == remote && remote != 0) {
      if (local) *local = streams_[i].local;
      return static_cast<int>(i);
    }
  }
  XADB_ERR("findid faile : [rid:%d]\n", remote);
  return -1;
}

// Called with table_mutex_ held.
void Transport::release_entry(Stream& s) {
  XADB_DBG("relaseid : [lid:%d, rid:%d]!\n", s.local, s.remote);
  s.local = 0;
  s.remote = 0;
  std::lock_guard lock(s.mutex);
  s.queue.clear();
  s.current = Message{};
  s.has_current = false;
  s.offset = 0;
  // Raised under the lock and before the wake-up, so a waiter finds the change when it runs and
  // leaves instead of waiting on an entry that may get a new owner.
  ++s.generation;
  s.cv.notify_all();
}

void Transport::release_all() {
  std::lock_guard table(table_mutex_);
  for (auto& s : streams_) {
    if (s.local != 0) {
      release_entry(s);
    } else {
      std::lock_guard lock(s.mutex);  // a waiter on a free entry sees the stop too
      s.cv.notify_all();
    }
  }
  // create_id counts up before it hands out, so the next stream gets id 1 again.
  counter_ = 0;
}

// Only wakes the waiters and leaves entries and queues alone, so messages that already arrived can
// still be read. A woken waiter gives up only if running_ is false by then. Taking each mutex
// keeps the wake-up from falling between a waiter's test and its sleep.
void Transport::end_streams() {
  std::lock_guard table(table_mutex_);
  for (auto& s : streams_) {
    std::lock_guard lock(s.mutex);
    s.cv.notify_all();
  }
}

// Returns true with the condition met and the lock held. The condition is tested before running_,
// so a message already queued is still delivered after a stop. A released entry gives false
// without setting an error, while a stop and a time-out set one.
template <typename Pred>
bool Transport::wait_on(Stream& s, std::unique_lock<std::mutex>& lock, uint64_t generation,
                        Clock::time_point until, Pred pred) {
  while (!pred()) {
    if (!running_.load()) {
      set_error(ErrorKind::kNoDevice, "the connection to the phone ended");
      return false;
    }
    if (s.generation != generation) return false;
    if (until == kNoDeadline) {
      s.cv.wait(lock);  // woken by a message, a release, or a stop
      continue;
    }
    // The condition is tested once more because a message may arrive just as the time runs out; it
    // then counts as an answer.
    if (s.cv.wait_until(lock, until) == std::cv_status::timeout && !pred()) {
      set_error(ErrorKind::kTimeout, "time-out: the phone did not answer");
      return false;
    }
  }
  return true;
}

int Transport::connect(const char* service) {
  // The terminating zero is part of the request: "shell:ls" has 8 characters and is sent as 9
  // bytes.
  size_t length = service ? std::strlen(service) + 1 : 0;
  if (length == 0) return -1;
  // The phone drops the connection on a message above the payload it announced.
  if (length > max_write()) {
    XADB_ERR("service request of %zu bytes above the phone's %zu\n", length, max_write());
    set_error(ErrorKind::kOther, "request too long for the phone (" + std::to_string(length) +
                                     " bytes, the phone takes " + std::to_string(max_write()) +
                                     ")");
    return -1;
  }
  // The entry and its generation are taken together: a stop may release the entry at
  // any time after, which the generation then shows.
  size_t index = 0;
  uint64_t generation = 0;
  int local = create_id(&index, &generation);
  if (local < 0) return -1;
  unsigned wait_ms;
  {
    std::lock_guard lock(config_mutex_);
    wait_ms = options_.stream_wait_ms;
  }
  const auto until = wait_until(wait_ms);
  Stream& s = streams_[index];
  // Ids start again after a stop, so the generation tells our entry from a new one.
  auto ours = [&] {
    std::lock_guard lock(s.mutex);
    return s.local == local && s.generation == generation;
  };
  // Frees the entry only while it is still this call's own. After a stop another connect may have
  // taken it, and that stream must not be torn down.
  auto release = [&] {
    std::lock_guard table(table_mutex_);
    if (ours()) release_entry(s);
  };
  if (send_message(kCmdOpen, static_cast<uint32_t>(local), 0,
                   std::span(reinterpret_cast<const uint8_t*>(service), length)) != 0) {
    release();
    return -1;
  }
  Message answer;
  {
    std::unique_lock lock(s.mutex);
    if (!wait_on(s, lock, generation, until, [&] { return !s.queue.empty(); })) {
      // release takes table_mutex_ and then this same mutex, so the lock must be given up first or
      // the thread would block itself.
      lock.unlock();
      release();
      return -1;
    }
    answer = std::move(s.queue.front());
    s.queue.pop_front();
  }
  if (answer.header.command != kCmdOkay) {
    XADB_ERR("the phone refused the service '%s'\n", service);
    set_error(ErrorKind::kPhoneFail,
              std::string("the phone refused the service '") + service + "'");
    release();
    return -1;
  }
  int remote = static_cast<int>(answer.header.arg0);
  std::lock_guard table(table_mutex_);
  // The mutex was free since the answer came, so ownership is checked again. A remote id of 0
  // could not be looked up later and counts as a failure.
  if (!ours() || remote == 0) {
    XADB_ERR("idmap faile\n");
    if (ours()) release_entry(s);
    return -1;
  }
  s.remote = remote;
  return remote;
}

// Returns the bytes copied, 0 for an OKAY or an empty chunk, and -1 at the end or on failure; only
// `chunk_done` tells an empty chunk from an OKAY. A chunk may span calls: 10000 bytes read with a
// 4096-byte buffer come as 4096, 4096 and 1808, and `chunk_done` is set with the third.
int Transport::read(int handle, uint8_t* buffer, int length, bool* chunk_done, bool no_time_limit) {
  if (chunk_done) *chunk_done = false;
  int local = 0;
  int index = find_index_remote(handle, &local);
  if (index < 0 || buffer == nullptr || length <= 0) return -1;
  unsigned wait_ms;
  {
    std::lock_guard lock(config_mutex_);
    wait_ms = no_time_limit ? kNoTimeLimit : options_.stream_wait_ms;
  }
  const auto until = wait_until(wait_ms);
  Stream& s = streams_[static_cast<size_t>(index)];
  std::unique_lock lock(s.mutex);
  if (!s.has_current) {
    // After the phone's CLSE nothing more is due, so waiting would be pointless; messages still
    // queued are served first.
    if (s.remote_closed && s.queue.empty()) return -1;
    if (!wait_on(s, lock, s.generation, until, [&] { return !s.queue.empty(); })) {
      XADB_ERR("wait_adb_read: error\n");
      return -1;
    }
    s.current = std::move(s.queue.front());
    s.queue.pop_front();
    s.offset = 0;
    s.has_current = true;
  }
  int result = 0;
  switch (s.current.header.command) {
    case kCmdOkay:
      break;
    case kCmdClse:
      s.remote_closed = true;
      result = -1;
      break;
    default: {
      size_t left = s.current.payload.size() - s.offset;
      size_t n = std::min(left, static_cast<size_t>(length));
      if (n > 0) std::memcpy(buffer, s.current.payload.data() + s.offset, n);
      s.offset += n;
      result = static_cast<int>(n);
      // The rest of the chunk stays current, and the next read goes on at `offset` without
      // touching the queue.
      if (s.offset < s.current.payload.size()) return result;
      if (chunk_done) *chunk_done = true;
    }
  }
  s.has_current = false;
  s.current = Message{};
  return result;
}

int Transport::write(int handle, const uint8_t* buffer, int length) {
  int local = 0;
  int index = find_index_remote(handle, &local);
  if (index < 0 || length < 0 || static_cast<size_t>(length) > max_write()) return -1;
  unsigned wait_ms;
  {
    std::lock_guard lock(config_mutex_);
    wait_ms = options_.stream_wait_ms;
  }
  Stream& s = streams_[static_cast<size_t>(index)];
  uint64_t generation;
  {
    std::lock_guard lock(s.mutex);
    if (s.remote_closed) return -1;
    // Noted before the send, so that a release while the message goes out is seen by the wait
    // below.
    generation = s.generation;
  }
  if (send_message(kCmdWrte, static_cast<uint32_t>(local), static_cast<uint32_t>(handle),
                   std::span(buffer, static_cast<size_t>(length))) != 0) {
    return -1;
  }
  // The phone's OKAY (or CLSE) answers the write; data it sent meanwhile stays queued for
  // the stream's reader.
  const auto until = wait_until(wait_ms);
  std::unique_lock lock(s.mutex);
  std::deque<Message>::iterator answer;
  // Searches the whole queue, as data may stand before the answer. The iterator stays valid up to
  // the erase because the lock is held from the match onward.
  auto answered = [&] {
    answer = std::find_if(s.queue.begin(), s.queue.end(), [](const Message& m) {
      return m.header.command == kCmdOkay || m.header.command == kCmdClse;
    });
    return answer != s.queue.end();
  };
  if (!wait_on(s, lock, generation, until, answered)) return -1;
  bool closed = answer->header.command == kCmdClse;
  s.queue.erase(answer);
  if (closed) {
    XADB_ERR("stream %d: the phone closed it instead of taking the data\n", handle);
    set_error(ErrorKind::kPhoneFail, "the phone closed the stream");
    s.remote_closed = true;
    return -1;
  }
  return length;
}

int Transport::send_okay(int handle, bool bounded) {
  int local = 0;
  if (find_index_remote(handle, &local) < 0) return -1;
  return send_message(kCmdOkay, static_cast<uint32_t>(local), static_cast<uint32_t>(handle), {},
                      bounded);
}

bool Transport::closed_behind(int handle) {
  int index = find_index_remote(handle);
  if (index < 0) return true;
  Stream& s = streams_[static_cast<size_t>(index)];
  std::lock_guard lock(s.mutex);
  // A CLSE is taken only from the front and with no chunk half read, so data sent before it still
  // reaches the reader. An unknown handle counts as closed.
  if (!s.has_current && !s.queue.empty() && s.queue.front().header.command == kCmdClse) {
    s.queue.pop_front();
    s.remote_closed = true;
  }
  return s.remote_closed;
}

int Transport::close(int handle) {
  int local = 0;
  int index = find_index_remote(handle, &local);
  if (index < 0) return -1;
  unsigned wait_ms;
  {
    std::lock_guard lock(config_mutex_);
    wait_ms = options_.close_wait_ms;
  }
  Stream& s = streams_[static_cast<size_t>(index)];
  // Saved because sending CLSE or waiting for its answer may set an error of its own.
  LastError before = last_error();
  if (send_message(kCmdClse, static_cast<uint32_t>(local), static_cast<uint32_t>(handle)) != 0) {
    set_error(before.kind, before.text);  // the failure that ended the stream is the one to tell
    if (running_.load()) return -1;
    // No connection is left to close it on: the entry is free again.
    std::lock_guard table(table_mutex_);
    if (s.local == local) release_entry(s);
    return -1;
  }
  {
    // The phone's CLSE, if it has not closed already; whatever else is queued is dropped.
    std::unique_lock lock(s.mutex);
    // Looks through the queue without removing anything, since release_entry clears it afterwards.
    auto closed = [&] {
      return s.remote_closed || std::any_of(s.queue.begin(), s.queue.end(), [](const Message& m) {
               return m.header.command == kCmdClse;
             });
    };
    uint64_t generation = s.generation;
    if (!wait_on(s, lock, generation, wait_until(wait_ms), closed)) {
      set_error(before.kind, before.text);  // a phone that does not answer is not a failure
    }
  }
  std::lock_guard table(table_mutex_);
  // The id is compared because a stop may have released the entry during the wait; the result is 0
  // either way.
  if (s.local == local) release_entry(s);
  return 0;
}

int Transport::readx(int handle, uint8_t* buffer, int length) {
  XADB_DBG("adb_readx: fd=%d wanted=%d\n", handle, length);
  int done = 0;
  while (done < length) {
    bool chunk_done = false;
    // An OKAY in the queue yields 0 bytes and just costs another round. If `length` ends inside a
    // chunk, the rest waits for the next call and no OKAY goes out yet.
    int n = read(handle, buffer + done, std::min(length - done, static_cast<int>(ADB_PAYLOAD_MAX)),
                 &chunk_done);
    if (n < 0) {
      XADB_ERR("usb_read(): failed for transport %d (%d bytes left)\n", handle, length - done);
      return -1;
    }
    done += n;
    // One OKAY per chunk taken whole: the phone sends the next one only then.
    if (chunk_done && send_okay(handle) != 0) return -1;
  }
  return 0;
}

int Transport::writex(int handle, const uint8_t* buffer, int length) {
  XADB_DBG("adb_writex: fd=%d wanted=%d\n", handle, length);
  // The phone's limit sets the piece size: with 4096, a buffer of 9000 bytes goes out as 4096,
  // 4096 and 808, each sent only after the one before was acknowledged.
  const int piece_max = static_cast<int>(max_write());
  int done = 0;
  while (done < length) {
    int piece = std::min(piece_max, length - done);
    // write gives either the full piece length or -1, so a failure can leave earlier pieces
    // already delivered.
    if (write(handle, buffer + done, piece) != piece) {
      XADB_ERR("adb_write(): failed for transport %d (%d bytes left)\n", handle, length - done);
      return -1;
    }
    done += piece;
  }
  return 0;
}

}  // namespace adb
