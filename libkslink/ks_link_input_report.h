// The fixed buffers of the two input paths, as pure values: the HID touch report with its
// contact slot table, the 512-byte event message, and the orientation flip.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "libaoa/usb_aoa.h"
#include "libkslink/ks_link_input.h"

namespace kslink {

struct Point16 {
  uint16_t x = 0, y = 0;
  bool operator==(const Point16&) const = default;
};

// The point as the phone's picture shows it: orientation 270 mirrors it as (H - x, W - y),
// 180 as (W - x, H - y), others leave it. Results are cut to 16 bits.
Point16 flip_point(int x, int y, const InputScreen& screen);

// The touch screen's 60-byte report and which contact owns each of its ten entries.
// A report carries only the contacts changed since the last one sent.
class HidContacts {
 public:
  static constexpr uint8_t kFree = 42;  // slot table value of an entry nobody owns
  static constexpr int kEntryLen = 6;

  HidContacts() { reset(); }
  void reset();         // every slot free, report zero
  void clear_report();  // after a send
  // The entry finger's contact would use: its own, else the first free; -1 when none.
  int slot_for(int finger) const;
  // Writes finger's contact (state 1 touching, 0 lifted) into its entry; a lifted contact
  // gives its slot up. 0, or -1 when the finger is out of range or all slots are taken.
  int place(int state, int finger, uint16_t x, uint16_t y);
  // No contact owns an entry: every finger is up, and the all-zero report may follow.
  bool all_free() const;
  // Placing finger's contact with state (1 touching, 0 lifted) would overwrite a change of
  // the other kind that no report has carried yet, or sit beside one of its own in another
  // entry: a press or a lift the phone would miss or see in the wrong order.
  bool hides_change(int finger, int state) const;
  std::span<const uint8_t, AOA_HID_TOUCH_REPORT_LEN> report() const { return report_; }

 private:
  std::array<uint8_t, AOA_HID_TOUCH_REPORT_LEN> report_{};
  std::array<uint8_t, AOA_HID_CONTACTS> slots_{};
};

// Event record types of the event-message path.
enum EventType : uint16_t {
  kEventHome = 3,
  kEventBack = 4,
  kEventMenu = 5,
  kEventTouchDown = 0x8000,
  kEventTouchMove = 0x8001,
  kEventTouchUp = 0x8002,
};

struct EventRecord {
  uint16_t type = 0, value1 = 0, value2 = 0, value3 = 0, value4 = 0;
};

// One 512-byte touch message: the link header, a 16-bit record count, the records and the
// phone's screen size in the picture's orientation.
class EventMessage {
 public:
  static constexpr size_t kLen = 512;
  static constexpr size_t kRecordLen = 10;

  // Appends a record; the new count, or -1 when the record and the screen size after it
  // would not fit the block.
  int add(const EventRecord& record);
  int count() const { return count_; }
  // Writes the header and the screen size after the records; message type 2, or 9 for
  // capture video.
  std::span<const uint8_t, kLen> finish(bool capture_video, uint32_t width, uint32_t height);
  void clear();

 private:
  std::array<uint8_t, kLen> block_{};
  int count_ = 0;
};

}  // namespace kslink
