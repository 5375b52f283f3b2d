// Bulk transfer on the accessory's endpoint pair: a raw loop that moves a buffer in
// transfers of at most 64 KiB, and a retrying layer that absorbs a bounded number of
// time-outs without progress.
#include <algorithm>
#include <cstring>
#include <vector>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_log.h"
#include "libaoa/usb_aoa_state.h"

namespace {

// One raw loop in either direction. A time-out that still moved data goes on; a time-out
// that moved nothing, or any other error, ends it.
//
// Reads (packet > 0, the IN endpoint's max packet size) follow the USB rules for a host
// reading from a device: a transfer that ends short (a short or zero-length packet) ends
// the read, since the phone's message ended there and the next bytes belong to the next
// message; every transfer asks for whole packets, so that a full packet never overflows
// the room left. A remainder shorter than one packet is read into a packet-sized buffer
// and copied; a packet that brings more than the remainder is an overflow. Sends
// (packet 0) end early only on a transfer that moved nothing.
// The caller has checked that size is positive.
int raw_loop(usb::DeviceHandle* handle, uint8_t endpoint, uint8_t* data, int size, int* count,
             int packet) {
  if (count != nullptr) *count = 0;
  if (handle == nullptr) return AOA_ERROR_NOT_OPEN;
  if (data == nullptr) return AOA_ERROR_GENERAL;

  std::vector<uint8_t> tail;  // one packet, for a remainder shorter than a packet
  int done = 0;
  int result = 0;
  int moved = 0;
  while (done < size && (result == 0 || (result == usb::kErrorTimeout && moved > 0))) {
    const int room = size - done;
    int chunk = std::min(room, static_cast<int>(AOA_BULK_MAX_TRANSFER));
    uint8_t* target = data + done;
    if (packet > 0) {
      if (chunk >= packet) {
        chunk -= chunk % packet;
      } else {
        tail.resize(static_cast<size_t>(packet));
        chunk = packet;
        target = tail.data();
      }
    }
    moved = 0;
    result = handle->bulk_transfer(endpoint, target, chunk, &moved, AOA_BULK_TIMEOUT_MS);
    moved = std::clamp(moved, 0, chunk);
    if (target == tail.data()) {
      const int kept = std::min(moved, room);
      std::memcpy(data + done, tail.data(), static_cast<size_t>(kept));
      if (moved > kept && (result == 0 || result == usb::kErrorTimeout)) {
        AOA_ERR("bulk read: %d bytes arrived for %d wanted\n", moved, room);
        result = usb::kErrorOverflow;
      }
      moved = kept;
    }
    done += moved;
    if (result == 0 && (packet > 0 ? moved < chunk : moved == 0)) break;
  }
  if (count != nullptr) *count = done;
  return result;
}

// The raw loop with nothing escaping: an exception from the backend is an I/O error.
int raw_loop_safe(usb::DeviceHandle* handle, uint8_t endpoint, uint8_t* data, int size, int* count,
                  int packet) {
  try {
    return raw_loop(handle, endpoint, data, size, count, packet);
  } catch (...) {
    return usb::kErrorIo;
  }
}

// The accessory's bulk pair, or no handle when no accessory with that pair is open.
struct BulkPair {
  AoaHandle handle;
  uint8_t in = 0;
  uint8_t out = 0;
  int in_packet = 0;  // the IN endpoint's max packet size (reads ask for whole packets)
};

BulkPair current_pair() {
  aoa::AccessoryView v = aoa::layer().view();
  const AoaEndpoint& in = v.endpoints.accessory_in;
  const AoaEndpoint& out = v.endpoints.accessory_out;
  if (!v.accessory || in.address < 0 || out.address < 0) return {};
  return {std::move(v.accessory), static_cast<uint8_t>(in.address),
          static_cast<uint8_t>(out.address), in.max_packet_size};
}

// The retrying loop shared by both directions: it gives up after `limit` consecutive
// time-outs without progress. A success that moved nothing counts as such a time-out, so
// an endless run of empty transfers cannot keep the loop alive. Any other error ends it
// at once.
struct RetryOutcome {
  int result = 0;
  int total = 0;
  int timeouts = 0;
};

template <typename Raw>
RetryOutcome retry_loop(int size, int limit, Raw&& raw) {
  limit = std::max(limit, 1);
  RetryOutcome o;
  if (size < 0) {
    o.result = AOA_ERROR_GENERAL;
    return o;
  }
  while (o.total < size && o.timeouts < limit &&
         (o.result == 0 || o.result == usb::kErrorTimeout)) {
    int n = 0;
    o.result = raw(o.total, size - o.total, &n);
    n = std::clamp(n, 0, size - o.total);
    o.total += n;
    // A raw loop that timed out ends with a transfer that moved nothing; when it moved
    // data before that, the run of time-outs without progress starts again at this one.
    const bool timed_out = o.result == usb::kErrorTimeout || (o.result == 0 && n == 0);
    if (!timed_out) {
      o.timeouts = 0;
    } else {
      o.timeouts = n > 0 ? 1 : o.timeouts + 1;
    }
  }
  if (o.result == 0 && o.total < size) o.result = usb::kErrorTimeout;
  return o;
}

}  // namespace

extern "C" {

int aoa_send_rawData(usb::DeviceHandle* handle, uint8_t endpoint, int /*max_packet_size*/,
                     const uint8_t* data, int size, int* count) {
  if (size <= 0) {
    AOA_ERR("aoa_send_rawData: bufferSize<=0\n");
    if (count != nullptr) *count = 0;
    return AOA_ERROR_GENERAL;
  }
  // The transfer interface takes a mutable buffer for both directions; an OUT transfer
  // only reads it.
  return raw_loop_safe(handle, endpoint, const_cast<uint8_t*>(data), size, count, 0);
}

int aoa_extract_rawData(usb::DeviceHandle* handle, uint8_t endpoint, int max_packet_size,
                        uint8_t* buffer, int size, int* count) {
  if (count != nullptr) *count = 0;
  if (size <= 0) {
    AOA_ERR("aoa_extract_rawData: bufferSize<=0\n");
    return AOA_ERROR_GENERAL;
  }
  if (max_packet_size <= 0 || max_packet_size > AOA_BULK_MAX_TRANSFER) {
    AOA_ERR("aoa_extract_rawData: max packet size %d\n", max_packet_size);
    return AOA_ERROR_GENERAL;
  }
  return raw_loop_safe(handle, endpoint, buffer, size, count, max_packet_size);
}

int if_aoa_accessory_sendata(const uint8_t* data, int size, int* count) {
  try {
    BulkPair pair = current_pair();
    return aoa_send_rawData(pair.handle.get(), pair.out, 0, data, size, count);
  } catch (...) {
    return usb::kErrorOther;
  }
}

int if_aoa_accessory_revdata(uint8_t* buffer, int size, int* count) {
  try {
    BulkPair pair = current_pair();
    if (!pair.handle) return 0;  // nothing open: nothing moved, count untouched
    return aoa_extract_rawData(pair.handle.get(), pair.in, pair.in_packet, buffer, size, count);
  } catch (...) {
    return usb::kErrorOther;
  }
}

int if_aoa_accessory_sendata2(const uint8_t* data, int size, int* count, int timeout_limit) {
  try {
    BulkPair pair = current_pair();
    if (!pair.handle) {
      if (count != nullptr) *count = 0;
      return AOA_ERROR_NOT_OPEN;
    }
    RetryOutcome o = retry_loop(size, timeout_limit, [&](int offset, int length, int* n) {
      return aoa_send_rawData(pair.handle.get(), pair.out, 0, data + offset, length, n);
    });
    // The count is given on failure too: the caller must know how much of a message the
    // phone took, or it would send the next one out of step.
    if (count != nullptr) *count = o.result != 0 ? o.total : size;
    if (o.result != 0) {
      AOA_ERR("timeout_count = %d, ret = %d\n", o.timeouts, o.result);
      return o.result;
    }
    return 0;
  } catch (...) {
    return usb::kErrorOther;
  }
}

int if_aoa_accessory_revdata2(uint8_t* buffer, int size, int* count, int timeout_limit) {
  try {
    BulkPair pair = current_pair();
    if (!pair.handle) {
      if (count != nullptr) *count = 0;
      return AOA_ERROR_NOT_OPEN;
    }
    RetryOutcome o = retry_loop(size, timeout_limit, [&](int offset, int length, int* n) {
      const int r = aoa_extract_rawData(pair.handle.get(), pair.in, pair.in_packet, buffer + offset,
                                        length, n);
      // The phone's transfer ended before the buffer was full: its message is over, and
      // reading on would take the next one.
      if (r == 0 && *n > 0 && *n < length) return static_cast<int>(AOA_ERROR_SHORT_READ);
      return r;
    });
    if (o.result != 0) AOA_DBG("timeout_count = %d, ret = %d\n", o.timeouts, o.result);
    if (count != nullptr) *count = o.total;
    return o.result;
  } catch (...) {
    return usb::kErrorOther;
  }
}

}  // extern "C"
