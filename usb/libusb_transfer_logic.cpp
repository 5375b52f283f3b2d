/*
 * Translates libusb transfer statuses into this backend's result codes, and gives
 * wait_for_transfer() its pause lengths and its log line; nothing here keeps state, so the caller
 * counts the failures.
 */
#include "usb/libusb_transfer_logic.h"

#include <libusb.h>

#include <algorithm>

#include "usb/libusb_log.h"

namespace usb::libusb_logic {

int transfer_result(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return kSuccess;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return kErrorTimeout;
    case LIBUSB_TRANSFER_STALL:
      return kErrorPipe;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return kErrorNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
      return kErrorOverflow;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED:
      return kErrorIo;
    default:
      return kErrorOther;
  }
}

int event_backoff_ms(int failures) {
  // 2^(failures - 1), computed without overflow for any run length.
  const int shift = std::clamp(failures - 1, 0, 7);
  // Seven failures give 1 << 6 = 64 ms; from eight on the shift stays at 7 and 128 is cut to 100.
  return std::min(1 << shift, kMaxEventBackoffMs);
}

void log_event_failure(int result) {
  LIBUSB_BACKEND_ERROR("libusb event handling failed: %s; the transfer is cancelled\n",
                       libusb_error_name(result));
}

}  // namespace usb::libusb_logic
