// The host side of a virtual device: the usb::Device the bus lists and the usb::DeviceHandle
// that opening it gives.
#pragma once

#include <atomic>
#include <memory>

#include "usb/usb_host.h"
#include "usb/virtual_device.h"
#include "usb/virtual_iso.h"

namespace usb::vbus {

// Instances must be owned by a shared_ptr, because open() calls shared_from_this(). Each open()
// creates a separate handle, so one device can have several at a time.
class HostDevice final : public Device, public std::enable_shared_from_this<HostDevice> {
 public:
  explicit HostDevice(std::shared_ptr<VirtualDeviceImpl> device) : device_(std::move(device)) {}
  uint8_t bus_number() const override { return device_->core().bus_number(); }
  uint8_t address() const override { return device_->address(); }
  int get_device_descriptor(DeviceDescriptor& out) override;
  int get_active_config_descriptor(ConfigDescriptor& out) override;
  int open(std::shared_ptr<DeviceHandle>& out) override;

  const std::shared_ptr<VirtualDeviceImpl>& state() const { return device_; }

 private:
  const std::shared_ptr<VirtualDeviceImpl> device_;
};

// A closed handle fails every call with kErrorIo (kErrorNoDevice once the device is gone).
class HostHandle final : public DeviceHandle {
 public:
  explicit HostHandle(std::shared_ptr<HostDevice> device);
  ~HostHandle() override;

  std::shared_ptr<Device> device() override { return device_; }
  void close() override;
  int get_configuration(int& config) override;
  int set_configuration(int config) override;
  int claim_interface(int interface_number) override;
  int release_interface(int interface_number) override;
  int kernel_driver_active(int interface_number) override;
  int detach_kernel_driver(int interface_number) override;
  int set_interface_alt_setting(int interface_number, int alt_setting) override;
  int reset_device() override;
  int control_transfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                       uint8_t* data, uint16_t length, unsigned timeout_ms) override;
  int bulk_transfer(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                    unsigned timeout_ms) override;
  int get_string_descriptor_ascii(uint8_t index, unsigned char* data, int length) override;
  std::shared_ptr<IsoTransfer> alloc_iso_transfer(IsoSetup setup) override;
  int handle_events(unsigned timeout_ms) override;
  void interrupt_event_handler() override;

 private:
  int usable() const;
  // Returns the byte count or a negative error and fills record.data, but leaves storing the
  // record to control_transfer(). data must hold setup.length bytes.
  int standard_request(const ControlSetup& setup, uint8_t* data, ControlRecord& record);

  // Declared before state_, which refers to an object this pointer keeps alive; swapping the two
  // would read device_ before it is set.
  const std::shared_ptr<HostDevice> device_;
  VirtualDeviceImpl& state_;
  // Claims and endpoint lookups are made under this id, which tells apart handles open on the same
  // device.
  const uint64_t id_;
  // Goes from false to true once and never back. Blocking waits hold a reference or pointer to it,
  // so it must outlive them.
  std::atomic<bool> closed_{false};
  // Shared because transfers keep weak pointers to the engine: one that outlives the handle finds
  // it gone and fails to submit instead of reaching freed memory.
  const std::shared_ptr<IsoEngine> iso_;
};

}  // namespace usb::vbus
