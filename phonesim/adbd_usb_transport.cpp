// The USB carrier: the ADB bulk pair of the phone on the virtual bus. Every transfer
// waits at most one poll period, so that close() is seen; a device that left the bus
// fails every call at once.
#include <atomic>

#include "phonesim/adbd_transport.h"

namespace phonesim::adbd {

namespace {

constexpr unsigned kPollMs = 200;

class UsbTransport : public Transport {
 public:
  UsbTransport(std::shared_ptr<usb::VirtualDevice> device, uint8_t in_endpoint,
               uint8_t out_endpoint, size_t max_packet)
      : device_(std::move(device)), in_(in_endpoint), out_(out_endpoint), max_packet_(max_packet) {}

  int read(std::span<uint8_t> buffer) override {
    if (closed_) return -1;
    int received = 0;
    const int rc = device_->receive(out_, buffer, kPollMs, &received);
    if (received > 0) return received;
    if (rc == usb::kSuccess || rc == usb::kErrorTimeout) return closed_ ? -1 : 0;
    return -1;
  }

  bool write(std::span<const uint8_t> header, std::span<const uint8_t> payload) override {
    return send_transfer(header) && (payload.empty() || send_transfer(payload));
  }

  void close() override { closed_ = true; }

  // Whole packets, so that a read never ends in the middle of one (a packet larger than
  // the room left would be lost).
  size_t read_size(size_t needed) const override {
    return (needed + max_packet_ - 1) / max_packet_ * max_packet_;
  }

  const char* name() const override { return "usb"; }

 private:
  // One device transfer; a part the host did not take within a poll period is sent on.
  bool send_transfer(std::span<const uint8_t> bytes) {
    while (!closed_) {
      int sent = 0;
      const int rc = device_->send(in_, bytes, kPollMs, false, &sent);
      if (rc == usb::kSuccess) return true;
      if (rc != usb::kErrorTimeout) return false;
      bytes = bytes.subspan(std::min(bytes.size(), static_cast<size_t>(sent)));
      if (bytes.empty()) return true;
    }
    return false;
  }

  const std::shared_ptr<usb::VirtualDevice> device_;
  const uint8_t in_, out_;
  const size_t max_packet_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Transport> make_usb_transport(std::shared_ptr<usb::VirtualDevice> device,
                                              uint8_t in_endpoint, uint8_t out_endpoint,
                                              size_t max_packet) {
  return std::make_unique<UsbTransport>(std::move(device), in_endpoint, out_endpoint, max_packet);
}

}  // namespace phonesim::adbd
