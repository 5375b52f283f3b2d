/*
 * Packs and decodes the header blocks of link messages, whose words travel big-endian, and passes
 * frames from a writer to a presenter through three slots. The kl_unpack functions convert a
 * received block to host order in place, while the decode functions read a block still in wire
 * order. A slot goes from free to filling, ready and presenting, then back to free, by way of
 * write(), take() and release(). One mutex guards the slot records, but frame data is filled and
 * shown outside it, so the slot's state is what protects the memory.
 */
#include "libkslink/buffer.h"

#include <chrono>
#include <cstring>
#include <iterator>
#include <new>

#include "libkslink/ks_link_log.h"

namespace {
constexpr char kFormatTag[4] = {'!', 'B', 'I', 'N'};

// Converts the big-endian word at offset to host order in place.
void unpack_word(uint8_t* block, size_t offset) {
  // On a little-endian host a second pass would swap the word back, so a block may be unpacked
  // only once.
  kl_put_word(block, offset, kl_get_be32(block, offset));
}
}  // namespace

uint32_t kl_get_be32(const uint8_t* block, size_t offset) {
  const uint8_t* p = block + offset;
  // The casts keep the shifts unsigned; a first byte of 0x80 or more would not fit a signed int.
  // Bytes 00 00 02 00 give 512.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void kl_put_be32(uint8_t* block, size_t offset, uint32_t value) {
  uint8_t* p = block + offset;
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

uint32_t kl_get_word(const uint8_t* block, size_t offset) {
  uint32_t v;
  // Copying avoids the alignment and aliasing trouble of reading through a cast pointer.
  std::memcpy(&v, block + offset, sizeof v);
  return v;
}

void kl_put_word(uint8_t* block, size_t offset, uint32_t value) {
  std::memcpy(block + offset, &value, sizeof value);
}

// Writes only the fields named here. The subtype and everything behind it keep their old content,
// so the callers below fill in what their message needs.
void kl_pack_msg_header(uint8_t* block, uint32_t type, uint32_t total, uint32_t size1,
                        uint32_t size2) {
  std::memcpy(block + MSG_OFFSET_FORMAT, kFormatTag, sizeof kFormatTag);
  kl_put_be32(block, MSG_OFFSET_TYPE, type);
  kl_put_be32(block, MSG_OFFSET_TOTAL, total);
  kl_put_be32(block, MSG_OFFSET_BLOCK_LEN, MSG_SINGLE_BLOCK_LEN);
  kl_put_be32(block, MSG_OFFSET_HEADER_LEN, MSG_HEADER_LEN);
  kl_put_be32(block, MSG_OFFSET_SIZE1, size1);
  kl_put_be32(block, MSG_OFFSET_SIZE2, size2);
  for (int i = 0; i < MSG_PATTERN_LEN; ++i) {
    // Each pattern byte holds its own offset in the block, so kl_check_pattern() notices shifted
    // or overwritten data.
    block[MSG_OFFSET_PATTERN + i] = static_cast<uint8_t>(MSG_OFFSET_PATTERN + i);
  }
}

void kl_pack_ctrl_header(uint8_t* block) {
  kl_pack_msg_header(block, KL_MSG_TYPE_CONTROL, MSG_SINGLE_BLOCK_LEN, MSG_CTRL_SIZE_WORD,
                     MSG_CTRL_SIZE_WORD);
}

void kl_pack_app_header(uint8_t* block, uint32_t word64, uint32_t payload, uint32_t subtype,
                        uint32_t word68) {
  // The total counts the header block as well: a payload of 1000 bytes is announced as 1000 plus
  // MSG_SINGLE_BLOCK_LEN.
  kl_pack_msg_header(block, KL_MSG_TYPE_APP_DATA, payload + MSG_SINGLE_BLOCK_LEN, 0, 0);
  kl_put_be32(block, MSG_OFFSET_SUBTYPE, subtype);
  kl_put_be32(block, MSG_OFFSET_WORD64, word64);
  kl_put_be32(block, MSG_OFFSET_WORD68, word68);
}

// Returns 1 for a match and 0 otherwise, unlike get_msg_dataFormat(), where 0 means good and -1
// bad.
int kl_check_pattern(const uint8_t* block) {
  for (int i = 0; i < MSG_PATTERN_LEN; ++i) {
    if (block[MSG_OFFSET_PATTERN + i] != MSG_OFFSET_PATTERN + i) return 0;
  }
  return 1;
}

int get_msg_dataFormat(const uint8_t* block) {
  if (block == nullptr) {
    KL_MSG_LOG_E("get_msg_dataFormat, format = NULL\n");
    return -1;
  }
  if (std::memcmp(block, kFormatTag, sizeof kFormatTag) != 0) {
    KL_MSG_LOG_E("get_msg_dataFormat, error format\n");
    return -1;
  }
  return 0;
}

void kl_unpack_msg_header(uint8_t* block) {
  // Starts behind the format tag, which is plain bytes and must not be swapped; the subtype word
  // is included.
  for (size_t offset = MSG_OFFSET_TYPE; offset <= MSG_OFFSET_SUBTYPE; offset += 4) {
    unpack_word(block, offset);
  }
}

void kl_unpack_app_header(uint8_t* block) {
  // Covers the common words too, so a caller must not run kl_unpack_msg_header() on the same block
  // as well.
  kl_unpack_msg_header(block);
  unpack_word(block, MSG_OFFSET_WORD64);
  unpack_word(block, MSG_OFFSET_WORD68);
}

void kl_unpack_upg_header(uint8_t* block) { kl_unpack_app_header(block); }

void kl_unpack_video_msg(uint8_t* block) {
  kl_unpack_msg_header(block);
  // Converts the 20 words from 64 to 140. The word at 144 is left out and stays in wire order; 148
  // and 152 follow singly.
  for (size_t offset = 64; offset <= 140; offset += 4) unpack_word(block, offset);
  unpack_word(block, 148);
  unpack_word(block, 152);
}

void kl_pack_appname_header(uint8_t* block, uint32_t size, uint32_t flag) {
  // Here the total adds MSG_HEADER_LEN, not MSG_SINGLE_BLOCK_LEN as for application data.
  kl_pack_msg_header(block, KL_MSG_TYPE_APP_NAME, size + MSG_HEADER_LEN, 0, 0);
  kl_put_be32(block, MSG_OFFSET_SUBTYPE, flag);
}

void kl_pack_screen_msg(uint8_t* block, uint32_t width, uint32_t height, uint32_t display_code,
                        uint32_t extra) {
  kl_pack_msg_header(block, KL_MSG_TYPE_VIDEO, MSG_SINGLE_BLOCK_LEN, MSG_CTRL_SIZE_WORD,
                     MSG_CTRL_SIZE_WORD);
  const uint32_t words[] = {width, height, 4, display_code, extra, 0, 1};
  // The seven words land at offsets 64 to 88: width at 64, height at 68, the closing 1 at 88.
  for (size_t i = 0; i < std::size(words); ++i) kl_put_be32(block, 64 + 4 * i, words[i]);
}

namespace kslink {

// A steady clock never steps back, but its zero point is arbitrary: use differences, not the value
// as a time of day.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Expects wire order; after kl_unpack_msg_header() the words would come out swapped on a
// little-endian host.
MsgHeader decode_header(const uint8_t* block) {
  return {kl_get_be32(block, MSG_OFFSET_TYPE),      kl_get_be32(block, MSG_OFFSET_TOTAL),
          kl_get_be32(block, MSG_OFFSET_BLOCK_LEN), kl_get_be32(block, MSG_OFFSET_HEADER_LEN),
          kl_get_be32(block, MSG_OFFSET_SIZE1),     kl_get_be32(block, MSG_OFFSET_SIZE2),
          kl_get_be32(block, MSG_OFFSET_SUBTYPE)};
}

VideoMsg decode_video(const uint8_t* block) {
  VideoMsg m;
  m.header = decode_header(block);
  m.screen_width = kl_get_be32(block, 100);
  m.screen_height = kl_get_be32(block, 104);
  m.frame_width = kl_get_be32(block, 116);
  m.frame_height = kl_get_be32(block, 120);
  m.format = kl_get_be32(block, 124);
  m.orientation = kl_get_be32(block, 136);
  m.direction = kl_get_be32(block, 140);
  return m;
}

void FrameBuffers::wait_idle(std::unique_lock<std::mutex>& lock) {
  // The wait gives up the mutex, so write() and release() can finish with the raw pointers they
  // handed out. A thread that still holds a taken slot must not come here: it would wait for
  // itself.
  idle_.wait(lock, [this] {
    for (const Slot& s : slots_) {
      if (s.state == kFilling || s.state == kPresenting) return false;
    }
    return true;
  });
}

void FrameBuffers::free_locked() {
  for (Slot& s : slots_) s = Slot{};
  capacity_ = 0;
}

bool FrameBuffers::init(uint32_t capacity, FrameInfo fresh) {
  // All new memory is obtained before the lock, so the old frames stay in use meanwhile. If any
  // allocation fails, the old buffers are freed too and the capacity becomes 0.
  std::array<std::unique_ptr<uint8_t[]>, kSlots> fresh_data;
  for (auto& data : fresh_data) {
    data.reset(new (std::nothrow) uint8_t[capacity > 0 ? capacity : 1]());
    if (!data) {
      BUF_LOG_E("frame buffer allocation of %u bytes failed\n", capacity);
      free_all();
      return false;
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
  free_locked();
  for (int i = 0; i < kSlots; ++i) {
    slots_[i].data = std::move(fresh_data[i]);
    slots_[i].length = capacity;
    slots_[i].info = fresh;
    slots_[i].whole = true;  // zero-filled: a black frame
  }
  capacity_ = capacity;
  // Until the first write, take() falls back to slot 0 and so presents its black frame with the
  // info in fresh.
  last_presented_ = 0;
  BUF_LOG_I("frame buffers allocated: 3 x %u bytes\n", capacity);
  return true;
}

// Buffers only grow: with 100 bytes allocated, fit(80) changes nothing and ignores fresh, while
// fit(120) reallocates and loses the old frames.
bool FrameBuffers::fit(uint32_t capacity, FrameInfo fresh) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (capacity_ != 0 && capacity <= capacity_) return true;
  }
  // Called after the lock has ended, because init() takes the same non-recursive mutex.
  return init(capacity, fresh);
}

void FrameBuffers::free_all() {
  std::unique_lock<std::mutex> lock(mu_);
  wait_idle(lock);
  free_locked();
}

bool FrameBuffers::allocated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return capacity_ != 0;
}

uint32_t FrameBuffers::capacity() const {
  std::lock_guard<std::mutex> lock(mu_);
  return capacity_;
}

namespace {
// The slot in the given state with the smallest sequence number; the higher index wins
// between equals. Skips `except`. -1 when none is in that state.
template <typename Slots>
int oldest_in(const Slots& slots, uint32_t state, int except = -1) {
  int best = -1;
  for (int i = 0; i < static_cast<int>(slots.size()); ++i) {
    if (i == except || slots[i].state != state || !slots[i].data) continue;
    if (best < 0 || slots[i].sequence <= slots[best].sequence) best = i;
  }
  return best;
}
}  // namespace

int FrameBuffers::write(uint32_t size, const Reader& read, FrameInfo info) {
  int index;
  uint8_t* data;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (size > capacity_) return -1;
    // The last-presented slot is drawn again while nothing new is ready: it is written
    // only when no other slot is free (the others are then ready and drawn first).
    index = oldest_in(slots_, kFree, last_presented_);
    if (index < 0) index = oldest_in(slots_, kFree);
    // With no free slot, the oldest waiting frame is sacrificed: if frames 5 and 6 are ready and
    // the third slot is on screen, 5 is overwritten unseen.
    if (index < 0) index = oldest_in(slots_, kReady);
    if (index < 0) return -1;
    // This mark reserves the slot: take(), clear() and other writers leave it alone while the lock
    // is released.
    slots_[index].state = kFilling;
    data = slots_[index].data.get();
  }
  // Runs unlocked so that a slow source does not hold up the presenter. Anything but 0 counts as
  // failure and is passed to the caller.
  const int ret = read(data, size);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Slot& s = slots_[index];
    if (ret == 0) {
      s.length = size;
      s.info = info;
      s.whole = true;
      s.sequence = sequence_++;
      s.state = kReady;
      s.ready_ns = now_ns();
      ++ready_count_;
      ++written_;
      ready_.notify_all();
    } else {
      // Part of a frame over the rest of an older one: never presented.
      s.whole = false;
      s.state = kFree;
    }
  }
  // Sent after failures too, since init() and free_all() may be waiting for this slot to leave the
  // filling state.
  idle_.notify_all();
  return ret;
}

int FrameBuffers::take(uint8_t** data, uint32_t* length, FrameInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  if (capacity_ == 0) return -1;
  int index = oldest_in(slots_, kReady);
  if (index < 0) {
    index = last_presented_;
    // A slot being filled, or one whose read failed, is never presented.
    if (slots_[index].state == kFilling || !slots_[index].whole) return -1;
  }
  last_presented_ = index;
  // Keeps writers off the slot, so the pointer handed out stays valid until release() is called
  // with the returned index.
  slots_[index].state = kPresenting;
  if (data != nullptr) *data = slots_[index].data.get();
  if (length != nullptr) *length = slots_[index].length;
  if (info != nullptr) *info = slots_[index].info;
  return index;
}

void FrameBuffers::release(int index) {
  if (index < 0 || index >= kSlots) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only a presented slot is freed, so a repeated release cannot disturb one that is ready or
    // being filled.
    if (slots_[index].state == kPresenting) slots_[index].state = kFree;
  }
  idle_.notify_all();
}

void FrameBuffers::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Slot& s : slots_) {
    if (!s.data || s.state == kFilling) continue;
    // Clearing length bytes is enough, as take() reports that same length with the slot.
    std::memset(s.data.get(), 0, s.length);
    s.whole = true;
    // A presented slot keeps its state: the presenter gives it back itself.
    if (s.state != kPresenting) {
      s.state = kReady;
      s.ready_ns = now_ns();
    }
  }
  // Wakes wait_ready() once for all slots; written_ stays put, so wait_written() does not count a
  // clear as a frame.
  ++ready_count_;
  ready_.notify_all();
}

// While the caller holds this lock, calling another locking method from the same thread would
// deadlock.
std::unique_lock<std::mutex> FrameBuffers::lock() { return std::unique_lock<std::mutex>(mu_); }

bool FrameBuffers::wait_ready(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // Comparing counters catches frames finished before the call. With a count of 7 and 4 seen, it
  // returns true at once, and the next call waits for the eighth.
  ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                  [this] { return ready_count_ != ready_seen_ || woken_; });
  woken_ = false;
  const bool ready = ready_count_ != ready_seen_;
  ready_seen_ = ready_count_;
  return ready;
}

void FrameBuffers::wake_waiters() {
  std::lock_guard<std::mutex> lock(mu_);
  // The flag persists, so a wake-up sent before the wait begins is not lost; the first
  // wait_ready() to return consumes it.
  woken_ = true;
  ready_.notify_all();
}

uint64_t FrameBuffers::frames_written() const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_;
}

// Counts frames over the object's whole life, as init() does not restart the counter; take
// frames_written() as the base and wait for a higher number.
bool FrameBuffers::wait_written(uint64_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return written_ >= count; });
}

std::array<uint32_t, FrameBuffers::kSlots> FrameBuffers::states() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The slots are listed by hand here and in sequences(), so both need editing if kSlots changes.
  return {slots_[0].state, slots_[1].state, slots_[2].state};
}

std::array<uint32_t, FrameBuffers::kSlots> FrameBuffers::sequences() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {slots_[0].sequence, slots_[1].sequence, slots_[2].sequence};
}

int64_t FrameBuffers::ready_ns(int index) const {
  std::lock_guard<std::mutex> lock(mu_);
  return index >= 0 && index < kSlots ? slots_[index].ready_ns : 0;
}

}  // namespace kslink
