// Bulk transfer on the accessory's endpoint pair: a raw loop that moves a buffer in
// transfers of at most 64 KiB, and a retrying layer that absorbs a bounded number of
// time-outs without progress.
#include <algorithm>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_log.h"
#include "libaoa/usb_aoa_state.h"

namespace {

// One raw loop in either direction. A time-out that still moved data goes on; a time-out
// that moved nothing, any other error, or an empty transfer from the phone ends it.
// The caller has checked that size is positive.
int raw_loop(usb::DeviceHandle* handle, uint8_t endpoint, uint8_t* data, int size, int* count) {
  if (count != nullptr) *count = 0;
  if (handle == nullptr) return AOA_ERROR_NOT_OPEN;
  if (data == nullptr) return AOA_ERROR_GENERAL;

  int done = 0;
  int result = 0;
  int moved = 0;
  while (done < size && (result == 0 || (result == usb::kErrorTimeout && moved > 0))) {
    const int chunk = std::min(size - done, static_cast<int>(AOA_BULK_MAX_TRANSFER));
    moved = 0;
    result = handle->bulk_transfer(endpoint, data + done, chunk, &moved, AOA_BULK_TIMEOUT_MS);
    moved = std::clamp(moved, 0, chunk);
    done += moved;
    if (result == 0 && moved == 0) break;  // a zero-length packet: the transfer is over
  }
  if (count != nullptr) *count = done;
  return result;
}

// The raw loop with nothing escaping: an exception from the backend is an I/O error.
int raw_loop_safe(usb::DeviceHandle* handle, uint8_t endpoint, uint8_t* data, int size,
                  int* count) {
  try {
    return raw_loop(handle, endpoint, data, size, count);
  } catch (...) {
    return usb::kErrorIo;
  }
}

// The accessory's bulk pair, or no handle when no accessory with that pair is open.
struct BulkPair {
  AoaHandle handle;
  uint8_t in = 0;
  uint8_t out = 0;
};

BulkPair current_pair() {
  aoa::AccessoryView v = aoa::layer().view();
  const AoaEndpoint& in = v.endpoints.accessory_in;
  const AoaEndpoint& out = v.endpoints.accessory_out;
  if (!v.accessory || in.address < 0 || out.address < 0) return {};
  return {std::move(v.accessory), static_cast<uint8_t>(in.address),
          static_cast<uint8_t>(out.address)};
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
  return raw_loop_safe(handle, endpoint, const_cast<uint8_t*>(data), size, count);
}

int aoa_extract_rawData(usb::DeviceHandle* handle, uint8_t endpoint, int /*max_packet_size*/,
                        uint8_t* buffer, int size, int* count) {
  if (size <= 0) {
    AOA_ERR("aoa_extract_rawData: bufferSize<=0\n");
    if (count != nullptr) *count = 0;
    return AOA_ERROR_GENERAL;
  }
  return raw_loop_safe(handle, endpoint, buffer, size, count);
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
    return aoa_extract_rawData(pair.handle.get(), pair.in, 0, buffer, size, count);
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
    if (o.result != 0) {
      AOA_ERR("timeout_count = %d, ret = %d\n", o.timeouts, o.result);
      return o.result;
    }
    if (count != nullptr) *count = size;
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
      return aoa_extract_rawData(pair.handle.get(), pair.in, 0, buffer + offset, length, n);
    });
    if (o.result != 0) AOA_DBG("timeout_count = %d, ret = %d\n", o.timeouts, o.result);
    if (count != nullptr) *count = o.total;
    return o.result;
  } catch (...) {
    return usb::kErrorOther;
  }
}

}  // extern "C"
