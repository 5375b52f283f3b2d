// Bulk transfers on the phone's ADB interface, with a time-out per attempt and a bounded
// number of counted time-outs; a stop request is seen before each attempt.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "libaoa/usb_aoa_adb_carrier.h"
#include "libaoa/usb_aoa_adb_log.h"

namespace adb {
namespace {

constexpr long long kStopSliceMs = 100;

class UsbCarrier : public Carrier {
 public:
  UsbCarrier(std::shared_ptr<usb::DeviceHandle> handle, UsbEndpoints ep, CarrierTiming timing)
      : handle_(std::move(handle)), ep_(ep), timing_(timing) {}

  int write(std::span<const uint8_t> data, CarrierClock::time_point until) override {
    int timeouts = 0;
    size_t sent = 0;
    while (!stop_.load()) {
      unsigned ms = attempt_ms(timing_.attempt_timeout_ms, until);
      if (ms == 0) {
        XADB_ERR("LIBUSB_ERROR_TIMEOUT\n");
        return kTimedOut;
      }
      int done = 0;
      std::span<const uint8_t> rest = data.subspan(sent);
      int r = handle_->bulk_transfer(ep_.out, const_cast<uint8_t*>(rest.data()),
                                     static_cast<int>(rest.size()), &done, ms);
      if (r == usb::kSuccess) {
        XADB_DBG("LIBUSB_SUCCESS:send %d\n", done);
        end_transfer(data.size());
        return static_cast<int>(data.size());
      }
      if (r != usb::kErrorTimeout) return failed("aoa_adb_write", r);
      // The phone took `done` bytes before the time-out: they are on the wire, and only
      // the rest goes again. The attempt still counts.
      sent = std::min(data.size(), sent + static_cast<size_t>(std::max(done, 0)));
      if (sent == data.size()) {
        end_transfer(data.size());
        return static_cast<int>(data.size());
      }
      if (++timeouts >= timing_.attempts) {
        XADB_ERR("LIBUSB_ERROR_TIMEOUT\n");
        return kTimedOut;
      }
    }
    return 0;
  }

  int read(std::span<uint8_t> buffer, int attempts, CarrierClock::time_point until) override {
    if (attempts <= 0) attempts = timing_.attempts;
    int timeouts = 0;
    while (!stop_.load()) {
      unsigned ms = attempt_ms(timing_.attempt_timeout_ms, until);
      if (ms == 0) return kTimedOut;
      int done = 0;
      int r = read_attempt(buffer, done, ms);
      if (r == usb::kSuccess) {
        if (done == 0) continue;  // a zero-length packet: not an attempt
        XADB_DBG("LIBUSB_SUCCESS:recv %d\n", done);
        return done;
      }
      if (r != usb::kErrorTimeout) return failed("aoa_adb_read", r);
      if (done > 0) {
        XADB_DBG("LIBUSB_ERROR_TIMEOUT:save %d bytes data.\n", done);
        return done;
      }
      if (++timeouts >= attempts) {
        XADB_DBG("LIBUSB_ERROR_TIMEOUT\n");
        return kTimedOut;
      }
    }
    return 0;
  }

  void wake() override { stop_.store(true); }

  // One attempt of `ms`, made of short transfers so that a stop request is seen within
  // kStopSliceMs while the phone is silent.
  int read_attempt(std::span<uint8_t> buffer, int& done, unsigned ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      unsigned slice = static_cast<unsigned>(std::clamp<long long>(left, 1, kStopSliceMs));
      int r = handle_->bulk_transfer(ep_.in, buffer.data(), static_cast<int>(buffer.size()), &done,
                                     slice);
      if (r != usb::kErrorTimeout || done > 0 || left <= kStopSliceMs || stop_.load()) return r;
    }
  }

  // A transfer of whole packets does not end by itself on the wire: the phone's reader
  // would wait for more. A zero-length packet closes it.
  void end_transfer(size_t length) {
    if (length == 0 || ep_.out_max_packet <= 0 || length % ep_.out_max_packet != 0) return;
    int done = 0;
    uint8_t none = 0;
    handle_->bulk_transfer(ep_.out, &none, 0, &done, timing_.attempt_timeout_ms);
  }
  size_t read_granule() const override {
    return ep_.in_max_packet > 0 ? static_cast<size_t>(ep_.in_max_packet) : 512;
  }

 private:
  static int failed(const char* what, int r) {
    if (r == usb::kErrorNoDevice) {
      XADB_INFO("%s: Device offline.\n", what);
    } else {
      XADB_ERR("libusb_bulk_transfer ret:%d\n", r);
    }
    return kGone;
  }

  std::shared_ptr<usb::DeviceHandle> handle_;
  UsbEndpoints ep_;
  CarrierTiming timing_;
  std::atomic<bool> stop_{false};
};

}  // namespace

std::unique_ptr<Carrier> make_usb_carrier(std::shared_ptr<usb::DeviceHandle> handle,
                                          UsbEndpoints endpoints, CarrierTiming timing) {
  if (!handle) return nullptr;
  return std::make_unique<UsbCarrier>(std::move(handle), endpoints, timing);
}

}  // namespace adb
