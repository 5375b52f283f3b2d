// The state of one device plugged into a virtual bus: its model, cached descriptors, endpoint
// queues, configuration, claimed interfaces and control log. Shared by the bus, the host-side
// Device and DeviceHandle objects and the simulated device that holds the VirtualDevice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "usb/virtual_bus.h"
#include "usb/virtual_bus_core.h"
#include "usb/virtual_endpoint.h"

namespace usb::vbus {

// Max packet size of an endpoint: bits 0..10, times the extra transactions of bits 11..12.
size_t max_packet_of(uint16_t w_max_packet_size);

class VirtualDeviceImpl final : public VirtualDevice {
 public:
  // Reads the descriptors and the initial configuration from the model (call without locks).
  VirtualDeviceImpl(std::shared_ptr<BusCore> core, uint8_t address,
                    std::shared_ptr<DeviceModel> model);

  // VirtualDevice
  uint8_t address() const override { return address_; }
  bool attached() const override { return attached_.load(); }
  using VirtualDevice::send;
  int send(uint8_t endpoint, std::span<const std::span<const uint8_t>> parts, unsigned timeout_ms,
           bool zlp, int* sent) override;
  int receive(uint8_t endpoint, std::span<uint8_t> buffer, unsigned timeout_ms,
              int* received) override;
  int drain(uint8_t endpoint, unsigned timeout_ms) override;
  std::vector<ControlRecord> control_log() const override;
  void clear_control_log() override;
  int active_configuration() const override;

  // Unplugs: every wait wakes and every later call fails with kErrorNoDevice.
  void mark_detached();

  BusCore& core() { return *core_; }
  DeviceModel& model() { return *model_; }
  const DeviceDescriptor& device_descriptor() const { return device_descriptor_; }
  const ConfigDescriptor& config_descriptor() const { return config_descriptor_; }

  // Host side; handle_id names the open handle that asks.
  // Records the request and tells the model; kErrorBusy while an interface is claimed or
  // bound to a kernel driver.
  int set_configuration(int config);
  int claim(uint64_t handle_id, int interface_number);
  int release(uint64_t handle_id, int interface_number);
  void release_all(uint64_t handle_id);
  int set_alt_setting(uint64_t handle_id, int interface_number, int alt_setting);
  int kernel_driver_active(int interface_number);
  int detach_kernel_driver(int interface_number);
  // The queue of an endpoint of the active configuration whose interface this handle
  // claimed, or kErrorNotFound.
  int host_endpoint(uint64_t handle_id, uint8_t address, EndpointQueue*& out);
  // The descriptor of an endpoint of the selected alternate setting of an interface this
  // handle claimed, or kErrorNotFound.
  int claimed_endpoint(uint64_t handle_id, uint8_t address, EndpointDescriptor& out);
  void record_control(ControlRecord record);
  // The device answers a vendor or class request after delay_ms (or never, when negative):
  // kSuccess once it did, kErrorTimeout when timeout_ms (0: no limit) ran out first,
  // kErrorNoDevice or kErrorIo (handle closed) when the wait was cut short.
  int wait_answer(int delay_ms, unsigned timeout_ms, const std::atomic<bool>& closed);
  // Wakes every wait of this device (transfers, late answers, the timing model).
  void wake_endpoints();
  // True once `count` transfers (host or device side) are blocked on this device.
  bool wait_for_waiting(size_t count, unsigned timeout_ms) {
    return waits_.wait_for(count, timeout_ms);
  }

 private:
  bool interface_exists_locked(int interface_number) const;
  // The endpoint in the selected alternate setting of a claimed interface: kSuccess,
  // kErrorNotFound.
  int find_claimed_locked(uint64_t handle_id, uint8_t address, const EndpointDescriptor*& out);
  int device_endpoint(uint8_t address, bool in, EndpointQueue*& out);

  const std::shared_ptr<BusCore> core_;
  const uint8_t address_;
  const std::shared_ptr<DeviceModel> model_;
  const DeviceDescriptor device_descriptor_;
  const ConfigDescriptor config_descriptor_;
  // Every endpoint of every interface and alternate setting, by address; fixed after
  // construction.
  std::map<uint8_t, std::unique_ptr<EndpointQueue>> endpoints_;
  std::atomic<bool> attached_{true};
  WaitCount waits_;

  mutable std::mutex mu_;              // guards every field below
  std::condition_variable answer_cv_;  // late answers; woken by detach and close
  int active_config_ = 0;
  std::map<int, uint64_t> claims_;        // interface number -> handle id
  std::map<int, int> alt_settings_;       // interface number -> selected alternate setting
  std::set<int> kernel_driver_detached_;  // interfaces whose kernel driver was detached
  std::vector<ControlRecord> control_log_;
};

}  // namespace usb::vbus
