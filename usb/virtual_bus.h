// A USB bus in memory: simulated devices (phone simulator, stand-in devices) plug into it
// and the host side is the same Context interface as libusb's. Bulk transfers follow the
// real packet rules: a transfer ends with a short packet; a device-side transfer whose
// length is a multiple of the endpoint's max packet size runs on into the next one unless
// it is closed by a zero-length packet; a host read ends at a short packet or when its
// buffer is full. A write (host OUT or device IN) completes as the other side takes its
// bytes, or at once when it fits in the endpoint's buffer; otherwise it times out with the
// bytes taken so far, as on a real host whose device NAKs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "usb/usb_host.h"

namespace usb {

struct ControlSetup {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

// One control transfer as the device saw it: the setup and the data stage (the host's
// bytes for OUT, the device's answer for IN).
struct ControlRecord {
  ControlSetup setup;
  std::vector<uint8_t> data;
};

// What a simulated device implements. Called from host threads without bus locks held.
class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  virtual DeviceDescriptor device_descriptor() = 0;
  virtual ConfigDescriptor config_descriptor() = 0;
  // ASCII text of a string descriptor; empty when there is none (the read then fails).
  virtual std::string string_descriptor(uint8_t index) = 0;
  // Vendor and class requests on endpoint 0 (standard requests are handled by the bus).
  // IN: fill data and return the byte count. OUT: data holds the host's bytes; return its
  // size. Return kErrorPipe to stall the request. Answer at once: a device that answers
  // late says so with control_delay_ms().
  virtual int control(const ControlSetup& setup, std::span<uint8_t> data) = 0;
  // How long the device takes to answer a vendor or class request, in ms, or kNeverAnswers.
  // The request is carried out (control() called) only if the host waits that long;
  // otherwise the host's transfer ends with kErrorTimeout.
  static constexpr int kNeverAnswers = -1;
  virtual int control_delay_ms(const ControlSetup& /*setup*/) { return 0; }
  // One packet of an isochronous IN endpoint for the current interval: fill data (sized to
  // the endpoint's max packet size) and return the byte count (0: a zero-length packet);
  // set status to mark the packet as received with an error. Called once per interval
  // while the host streams from the endpoint (with the timing model on, also for intervals
  // whose packet no host transfer takes: those are lost), on the bus's thread for the
  // stream, without bus locks held.
  virtual int iso_in(uint8_t /*endpoint*/, std::span<uint8_t> /*data*/, int& status) {
    status = kTransferCompleted;
    return 0;
  }
  virtual int initial_configuration() { return 1; }
  virtual void on_set_configuration(int /*config*/) {}
  virtual int kernel_driver_active(int /*interface_number*/) { return 0; }
};

// USB 2.0 high speed as seen by bulk transfers (isochronous transfers: below). One medium is shared
// by every device of the bus: a transfer's bytes occupy it for bytes / bytes_per_second, one
// transfer after another. The medium carries at most 13 packets of 512 bytes per 125 us micro-frame
// (53 MB/s); 40 MB/s is what bulk transfers reach in practice. Each transfer then
// completes latency_us later (the host controller works in micro-frames), and that latency
// runs beside other transfers: it delays the transfer, not the bus.
// Isochronous IN packets come one per service interval of their endpoint (125 us times
// 2^(bInterval - 1)) in real time with the model on, each transfer completing with its
// last packet; with the model off they follow each other as fast as the device gives
// them, and only while a host transfer waits for them.
struct TimingModel {
  bool enabled = false;
  double bytes_per_second = 40e6;
  unsigned latency_us = 125;
};

class VirtualBus;

// A device plugged in at one address; the device side of its transfers. All calls are
// thread-safe. After detach every call fails with kErrorNoDevice and every wait wakes.
class VirtualDevice {
 public:
  virtual ~VirtualDevice() = default;
  virtual uint8_t address() const = 0;
  virtual bool attached() const = 0;

  // A transfer on a bulk IN endpoint (device to host), made of `parts` in order (a header
  // and a payload need not be copied together). A length that is a multiple of the max
  // packet size runs on into the next transfer unless zlp is true; length 0 sends a
  // zero-length packet. Completes when the host took the bytes or they fit in the
  // endpoint's buffer. Returns kSuccess, kErrorTimeout (with the bytes the host took in
  // *sent), kErrorNoDevice or kErrorNotFound. timeout_ms 0: no limit.
  virtual int send(uint8_t endpoint, std::span<const std::span<const uint8_t>> parts,
                   unsigned timeout_ms, bool zlp = false, int* sent = nullptr) = 0;
  int send(uint8_t endpoint, std::span<const uint8_t> data, unsigned timeout_ms, bool zlp = false,
           int* sent = nullptr) {
    const std::span<const uint8_t> parts[] = {data};
    return send(endpoint, parts, timeout_ms, zlp, sent);
  }
  // A transfer on a bulk OUT endpoint (host to device): ends at a short packet or when the
  // buffer is full. Returns kSuccess or kErrorTimeout with the bytes in *received.
  virtual int receive(uint8_t endpoint, std::span<uint8_t> buffer, unsigned timeout_ms,
                      int* received) = 0;
  // Waits until the host took every byte sent on an IN endpoint: kSuccess, kErrorTimeout,
  // kErrorNoDevice or kErrorNotFound.
  virtual int drain(uint8_t endpoint, unsigned timeout_ms) = 0;

  // Every control transfer the host made, in order (set_configuration included).
  virtual std::vector<ControlRecord> control_log() const = 0;
  virtual void clear_control_log() = 0;
  virtual int active_configuration() const = 0;
};

// Bytes an endpoint holds for its reader unless the bus is told otherwise: about one
// device-side request.
constexpr size_t kDefaultEndpointBuffer = 16384;

class VirtualBus : public Context, public std::enable_shared_from_this<VirtualBus> {
 public:
  static std::shared_ptr<VirtualBus> create(uint8_t bus_number = 1);
  // The process-wide bus that default_context() returns for KSLINK_USB_BACKEND=virtual.
  static std::shared_ptr<VirtualBus> shared();

  // Plugs a device in at a new address (addresses are never reused while the bus lives).
  virtual std::shared_ptr<VirtualDevice> attach(std::shared_ptr<DeviceModel> model) = 0;
  // Unplugs it: open handles and transfers in flight fail with kErrorNoDevice.
  virtual void detach(const std::shared_ptr<VirtualDevice>& device) = 0;
  virtual void set_timing(const TimingModel& timing) = 0;
  virtual size_t device_count() const = 0;
  // Bytes one endpoint buffers for its reader (default kDefaultEndpointBuffer): a write
  // that fits completes at once, any other as the reader takes it.
  virtual void set_queue_limit(size_t bytes) = 0;
};

}  // namespace usb
