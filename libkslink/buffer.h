// Link message blocks: 512-byte blocks with a 64-byte header, every number 32-bit
// big-endian. Packing writes a zeroed block; decoding reads a block once into host-order
// values. Also the video path's three-slot frame-buffer group.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

enum {
  MSG_SINGLE_BLOCK_LEN = 512,
  MSG_HEADER_LEN = 64,
  MSG_CTRL_SIZE_WORD = 128,
  MSG_OFFSET_FORMAT = 0,
  MSG_OFFSET_TYPE = 4,
  MSG_OFFSET_TOTAL = 8,
  MSG_OFFSET_BLOCK_LEN = 12,
  MSG_OFFSET_HEADER_LEN = 16,
  MSG_OFFSET_SIZE1 = 20,
  MSG_OFFSET_SIZE2 = 24,
  MSG_OFFSET_SUBTYPE = 28,
  MSG_OFFSET_PATTERN = 32,
  MSG_PATTERN_LEN = 32,
  MSG_OFFSET_WORD64 = 64,
  MSG_OFFSET_WORD68 = 68,
  MSG_OFFSET_VALUE = 72,
  MSG_OFFSET_RSP_VALUE = 192,

  KL_MSG_TYPE_CONTROL = 0,
  KL_MSG_TYPE_VIDEO = 1,  // video frame from the phone; screen description to it
  KL_MSG_TYPE_TOUCH = 2,
  KL_MSG_TYPE_APP_DATA = 3,
  KL_MSG_TYPE_UPGRADE = 5,
  KL_MSG_TYPE_CAPTURE_VIDEO = 6,
  KL_MSG_TYPE_APP_NAME = 7,
  KL_MSG_TYPE_CAPTURE_TOUCH = 9,

  KL_APP_SUBTYPE_DATA = 1,
  KL_APP_SUBTYPE_PROCESS_RET = 2,
  KL_CTRL_SUBTYPE_HU_REQ = 1,
  KL_CTRL_SUBTYPE_APP_REQ = 2,
};

// Big-endian words at a byte offset of a block.
uint32_t kl_get_be32(const uint8_t* block, size_t offset);
void kl_put_be32(uint8_t* block, size_t offset, uint32_t value);
// Host-order words after unpacking.
uint32_t kl_get_word(const uint8_t* block, size_t offset);
void kl_put_word(uint8_t* block, size_t offset, uint32_t value);
// Rounds up to a whole number of blocks.
constexpr uint64_t kl_block_align(uint64_t n) {
  return (n + MSG_SINGLE_BLOCK_LEN - 1) / MSG_SINGLE_BLOCK_LEN * MSG_SINGLE_BLOCK_LEN;
}

extern "C" {
void kl_pack_msg_header(uint8_t* block, uint32_t type, uint32_t total, uint32_t size1,
                        uint32_t size2);
void kl_pack_ctrl_header(uint8_t* block);
void kl_pack_app_header(uint8_t* block, uint32_t word64, uint32_t payload, uint32_t subtype,
                        uint32_t word68);
// 1 when bytes 32..63 hold the check pattern.
int kl_check_pattern(const uint8_t* block);
// 0 when the block starts with "!BIN", else -1.
int get_msg_dataFormat(const uint8_t* block);
void kl_unpack_msg_header(uint8_t* block);
void kl_unpack_app_header(uint8_t* block);
void kl_unpack_upg_header(uint8_t* block);
}

namespace kslink {

// Monotonic time in ns: the clock of FrameBuffers::ready_ns.
int64_t now_ns();

// The 64-byte header of a received block, decoded once into host order.
struct MsgHeader {
  uint32_t type = 0, total = 0, block_len = 0, header_len = 0;
  uint32_t size1 = 0, size2 = 0, subtype = 0;
};
MsgHeader decode_header(const uint8_t* block);

// The fields of a video message that the head unit reads, in host order.
struct VideoMsg {
  MsgHeader header;
  uint32_t screen_width = 0, screen_height = 0;  // 100, 104
  uint32_t frame_width = 0, frame_height = 0;    // 116, 120
  uint32_t format = 0;                           // 124
  uint32_t orientation = 0, direction = 0;       // 136, 140
};
VideoMsg decode_video(const uint8_t* block);

// The size and format word of the frame a slot holds: it travels with the slot, so that
// whoever takes the slot gets the size of the bytes in it.
struct FrameInfo {
  uint32_t width = 0, height = 0, format = 0;
  bool operator==(const FrameInfo&) const = default;
};

// The three-slot frame-buffer group: one writer (the receive loop) and one presenter.
class FrameBuffers {
 public:
  static constexpr int kSlots = 3;
  enum State : uint32_t { kFree = 0, kFilling = 1, kReady = 2, kPresenting = 3 };

  // Fills one slot: gets the slot's memory and the size to read, returns 0 or an error.
  using Reader = std::function<int(uint8_t* data, uint32_t size)>;

  // (Re)allocates every slot with the capacity, zero-filled and free: a black frame of the
  // size in `fresh`. Waits until no slot is being filled or presented. false when memory
  // ran out (the group is then empty).
  bool init(uint32_t capacity, FrameInfo fresh = {});
  // Makes the group hold at least `capacity` bytes per slot: slots that are large enough
  // are kept with their frames, otherwise the group is allocated anew as init does.
  bool fit(uint32_t capacity, FrameInfo fresh = {});
  // Frees every slot (after waiting as init does); the group counts as not allocated.
  void free_all();
  bool allocated() const;
  uint32_t capacity() const;

  // Picks the slot to write (the free slot, else the ready slot, with the smallest
  // sequence number; the higher index between equals; the last-presented slot only when
  // no other slot is free), reads size bytes into it without the group lock and marks it
  // ready with `info`, or free again when the read failed (it then holds no frame). -1
  // when no slot could be taken, else 0 or the reader's error.
  int write(uint32_t size, const Reader& read, FrameInfo info = {});
  // Takes the oldest ready slot for the presenter, or the last-presented slot again when
  // none is ready and it still holds a whole frame. -1 when there is nothing to present.
  int take(uint8_t** data, uint32_t* length, FrameInfo* info = nullptr);
  // Marks a taken slot free again; a negative index is ignored.
  void release(int index);
  // Fills every allocated slot's current length with zeros and marks it ready (a black
  // frame). A slot being filled is left to its writer.
  void clear();
  // The group lock, for the presenter to hold across the frame callback.
  std::unique_lock<std::mutex> lock();
  // Waits until a slot became ready after the last call, at most timeout_ms, or until
  // wake_waiters(); true when one became ready.
  bool wait_ready(int timeout_ms);
  void wake_waiters();
  // Frames written since the group was made; waits until at least count were, at most
  // timeout_ms (benchmarks, tests).
  uint64_t frames_written() const;
  bool wait_written(uint64_t count, int timeout_ms);

  // Test views.
  std::array<uint32_t, kSlots> states() const;
  std::array<uint32_t, kSlots> sequences() const;
  // Monotonic time (ns) at which the slot last became ready.
  int64_t ready_ns(int index) const;

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> data;
    uint32_t length = 0;  // capacity after allocation, then the payload length last written
    FrameInfo info;       // the frame in data
    bool whole = false;   // data holds a whole frame (not one cut by a failed read)
    uint32_t sequence = 0;
    uint32_t state = kFree;
    int64_t ready_ns = 0;
  };
  void wait_idle(std::unique_lock<std::mutex>& lock);
  void free_locked();

  // Guards slots_ (data pointers, lengths, frame infos, sequence numbers, states), sequence_,
  // last_presented_, capacity_, the counters and woken_.
  mutable std::mutex mu_;
  std::condition_variable idle_;   // a slot stopped being filled or presented
  std::condition_variable ready_;  // a slot became ready, or wake_waiters()
  std::array<Slot, kSlots> slots_;
  uint32_t sequence_ = 0;  // never reset; wraps after 2^32 frames
  int last_presented_ = 0;
  uint32_t capacity_ = 0;  // 0: not allocated
  uint64_t ready_count_ = 0, ready_seen_ = 0, written_ = 0;
  bool woken_ = false;
};

}  // namespace kslink

extern "C" {
// Converts the header words and the video words (64..140, 148, 152) to host order in place.
void kl_unpack_video_msg(uint8_t* block);
void kl_pack_appname_header(uint8_t* block, uint32_t size, uint32_t flag);
void kl_pack_screen_msg(uint8_t* block, uint32_t width, uint32_t height, uint32_t display_code,
                        uint32_t extra);
}
