/*
 * Fills the fixed byte buffers that carry input to the phone. On the HID path a contact claims an
 * entry through the slot table and place() writes its state there; clear_report() wipes the bytes
 * but leaves the table, so a touching finger keeps its entry from one report to the next. On the
 * message path records are added first and finish() comes last, because the record count decides
 * where the screen size goes. Nothing here locks, so callers serialise access.
 */
#include "libkslink/ks_link_input_report.h"

#include <algorithm>
#include <cstring>

#include "libkslink/buffer.h"
#include "libkslink/ks_link_log.h"

namespace kslink {

namespace {

constexpr size_t kCountOffset = MSG_HEADER_LEN;
constexpr size_t kRecordsOffset = kCountOffset + 2;
constexpr size_t kScreenSizeLen = 8;
constexpr uint32_t kTouchSubtype = 1;

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The HID report takes coordinates low byte first, unlike the message fields: 1080 (0x0438) is
// stored as 38 04.
void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

Point16 flip_point(int x, int y, const InputScreen& s) {
  const int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
  switch (s.orientation) {
    case 270:
      // With a 1080 x 1920 screen at 270, the point (100, 200) becomes (1820, 880).
      return {static_cast<uint16_t>(h - x), static_cast<uint16_t>(w - y)};
    case 180:
      return {static_cast<uint16_t>(w - x), static_cast<uint16_t>(h - y)};
    default:
      return {static_cast<uint16_t>(x), static_cast<uint16_t>(y)};
  }
}

void HidContacts::reset() {
  slots_.fill(kFree);
  report_.fill(0);
}

void HidContacts::clear_report() { report_.fill(0); }

int HidContacts::slot_for(int finger) const {
  // The id is finger + 1 and must fit one byte, so 254 is the highest finger accepted.
  if (finger < 0 || finger >= 0xFF) return -1;
  const auto id = static_cast<uint8_t>(finger + 1);
  auto it = std::find(slots_.begin(), slots_.end(), id);
  if (it == slots_.end()) it = std::find(slots_.begin(), slots_.end(), kFree);
  return it == slots_.end() ? -1 : static_cast<int>(it - slots_.begin());
}

int HidContacts::place(int state, int finger, uint16_t x, uint16_t y) {
  const int slot = slot_for(finger);
  if (slot < 0) return -1;
  const auto id = static_cast<uint8_t>(finger + 1);
  uint8_t* entry = report_.data() + slot * kEntryLen;
  entry[0] = state == 1 ? 3 : 0;  // tip switch and in range
  entry[1] = id;
  put_le16(entry + 2, x);
  put_le16(entry + 4, y);
  // A lift frees the slot at once, but its bytes wait in the report until the next clear, so
  // another contact may claim the entry before the lift is sent.
  slots_[static_cast<size_t>(slot)] = state == 0 ? kFree : id;
  return 0;
}

bool HidContacts::all_free() const {
  return std::all_of(slots_.begin(), slots_.end(), [](uint8_t s) { return s == kFree; });
}

bool HidContacts::hides_change(int finger, int state) const {
  const int slot = slot_for(finger);
  if (slot < 0) return false;
  const auto id = static_cast<uint8_t>(finger + 1);
  // An id byte of 0 means the entry is unwritten since the last clear. A waiting lift has a zero
  // first byte, so it conflicts with state 1 but not with another lift.
  const auto opposite = [&](size_t e) {
    const uint8_t* entry = report_.data() + e * kEntryLen;
    return entry[1] != 0 && (entry[0] != 0) != (state == 1);
  };
  // The entry the contact will use (which may hold another contact's lift), and every
  // entry of the same contact: one that lifts and presses again may take a lower free
  // entry while its lift still waits in the old one.
  if (opposite(static_cast<size_t>(slot))) return true;
  for (size_t e = 0; e < AOA_HID_CONTACTS; ++e) {
    if (report_[e * kEntryLen + 1] == id && opposite(e)) return true;
  }
  return false;
}

int EventMessage::add(const EventRecord& r) {
  // Room for the trailing screen size is checked with each record, and a refused record leaves
  // block and count unchanged.
  const size_t end = kRecordsOffset + kRecordLen * static_cast<size_t>(count_ + 1);
  if (end + kScreenSizeLen > kLen) {
    KL_LOG_E("Error: requestHeaderSize > bufferSize!\n");
    return -1;
  }
  uint8_t* p = block_.data() + end - kRecordLen;
  put_be16(p, r.type);
  put_be16(p + 2, r.value1);
  put_be16(p + 4, r.value2);
  put_be16(p + 6, r.value3);
  put_be16(p + 8, r.value4);
  return ++count_;
}

std::span<const uint8_t, EventMessage::kLen> EventMessage::finish(bool capture_video,
                                                                  uint32_t width, uint32_t height) {
  const auto count = static_cast<uint32_t>(count_);
  kl_pack_msg_header(block_.data(), capture_video ? KL_MSG_TYPE_CAPTURE_TOUCH : KL_MSG_TYPE_TOUCH,
                     MSG_SINGLE_BLOCK_LEN, 2 + kRecordLen * count, 0);
  kl_put_be32(block_.data(), MSG_OFFSET_SUBTYPE, kTouchSubtype);
  put_be16(block_.data() + kCountOffset, static_cast<uint16_t>(count));
  // The screen size moves with the count: after one record it starts 12 bytes past the count
  // field.
  const size_t size_at = kRecordsOffset + kRecordLen * count;
  kl_put_be32(block_.data(), size_at, width);
  kl_put_be32(block_.data(), size_at + 4, height);
  return block_;
}

void EventMessage::clear() {
  block_.fill(0);
  count_ = 0;
}

}  // namespace kslink
