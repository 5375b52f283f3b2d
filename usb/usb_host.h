// The USB host interface the accessory layer and the ADB host are written against. Two
// implementations: libusb-1.0 (a real head unit) and the virtual bus (tests, demo). Results
// are libusb error codes, since the layers above pass them through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace usb {

enum Result : int {
  kSuccess = 0,
  kErrorIo = -1,
  kErrorInvalidParam = -2,
  kErrorAccess = -3,
  kErrorNoDevice = -4,
  kErrorNotFound = -5,
  kErrorBusy = -6,
  kErrorTimeout = -7,
  kErrorOverflow = -8,
  kErrorPipe = -9,
  kErrorInterrupted = -10,
  kErrorNoMem = -11,
  kErrorNotSupported = -12,
  kErrorOther = -99,
};

const char* error_name(int result);

constexpr uint8_t kEndpointIn = 0x80;
constexpr uint8_t kTransferTypeControl = 0;
constexpr uint8_t kTransferTypeIsochronous = 1;
constexpr uint8_t kTransferTypeBulk = 2;
constexpr uint8_t kTransferTypeInterrupt = 3;

struct DeviceDescriptor {
  uint16_t bcdUSB = 0x0200;
  uint8_t bDeviceClass = 0;
  uint8_t bDeviceSubClass = 0;
  uint8_t bDeviceProtocol = 0;
  uint8_t bMaxPacketSize0 = 64;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  uint8_t iManufacturer = 0;
  uint8_t iProduct = 0;
  uint8_t iSerialNumber = 0;
  uint8_t bNumConfigurations = 1;
};

struct EndpointDescriptor {
  uint8_t bEndpointAddress = 0;
  uint8_t bmAttributes = 0;  // transfer type in bits 0..1
  uint16_t wMaxPacketSize = 0;
  uint8_t bInterval = 0;
};

struct InterfaceDescriptor {  // one alternate setting of an interface
  uint8_t bInterfaceNumber = 0;
  uint8_t bAlternateSetting = 0;
  uint8_t bInterfaceClass = 0;
  uint8_t bInterfaceSubClass = 0;
  uint8_t bInterfaceProtocol = 0;
  std::vector<EndpointDescriptor> endpoints;
};

struct Interface {
  std::vector<InterfaceDescriptor> altsettings;
};

struct ConfigDescriptor {
  uint8_t bConfigurationValue = 1;
  std::vector<Interface> interfaces;
};

class DeviceHandle;

// How an asynchronous transfer, or one packet of an isochronous transfer, ended (the
// numbers are libusb's transfer statuses).
enum TransferStatus : int {
  kTransferCompleted = 0,
  kTransferError = 1,
  kTransferTimedOut = 2,
  kTransferCancelled = 3,
  kTransferStall = 4,
  kTransferNoDevice = 5,
  kTransferOverflow = 6,
};

// One packet of an isochronous transfer: the bytes asked for and what arrived.
struct IsoPacket {
  unsigned length = 0;
  unsigned actual_length = 0;
  int status = kTransferCompleted;
};

class IsoTransfer;
// Runs once a submitted transfer ended, on a thread that handles events; it may submit
// the transfer again.
using IsoCallback = std::function<void(IsoTransfer&)>;

// What an isochronous transfer is made of: num_packets packets of packet_length bytes each
// on one IN endpoint, laid out one after another in the caller's buffer (which must hold
// them and outlive the transfer).
struct IsoSetup {
  uint8_t endpoint = 0;
  std::span<uint8_t> buffer;
  int num_packets = 0;
  unsigned packet_length = 0;
  IsoCallback callback;
};

// An isochronous transfer, submitted again and again. Its status and packets are written
// by the backend before the callback runs and may be read there (or after it, until the
// next submission). Dropping the last reference while it is in flight is safe: the backend
// holds it until it ended.
class IsoTransfer {
 public:
  explicit IsoTransfer(IsoSetup setup);
  virtual ~IsoTransfer() = default;
  IsoTransfer(const IsoTransfer&) = delete;
  IsoTransfer& operator=(const IsoTransfer&) = delete;

  // kSuccess or an error (kErrorBusy while in flight, kErrorNoDevice, kErrorIo once the
  // handle is closed).
  virtual int submit() = 0;
  // Asks a transfer in flight to end (status kTransferCancelled); kErrorNotFound when it
  // is not in flight. The callback still runs.
  virtual int cancel() = 0;

  const IsoSetup& setup() const { return setup_; }
  int status() const { return status_; }
  std::span<const IsoPacket> packets() const { return packets_; }
  // Packet i's received bytes: they start after the requested lengths of the packets
  // before it (where the controller put them), whatever arrived there.
  std::span<uint8_t> packet_data(size_t i) const;

 protected:
  IsoSetup setup_;
  std::vector<IsoPacket> packets_;
  int status_ = kTransferCompleted;
};

// A device seen on the bus. Stays valid (as an object) after the device left the bus;
// its operations then fail with kErrorNoDevice.
class Device {
 public:
  virtual ~Device() = default;
  virtual uint8_t bus_number() const = 0;
  virtual uint8_t address() const = 0;
  virtual int get_device_descriptor(DeviceDescriptor& out) = 0;
  virtual int get_active_config_descriptor(ConfigDescriptor& out) = 0;
  virtual int open(std::shared_ptr<DeviceHandle>& out) = 0;
};

// An open device. Every call may come from any thread; transfers on different endpoints
// run concurrently. close() (or the destructor) releases the claimed interfaces and wakes
// every transfer in flight, which then fails.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  virtual std::shared_ptr<Device> device() = 0;
  virtual void close() = 0;

  virtual int get_configuration(int& config) = 0;
  virtual int set_configuration(int config) = 0;
  virtual int claim_interface(int interface_number) = 0;
  virtual int release_interface(int interface_number) = 0;
  virtual int kernel_driver_active(int interface_number) = 0;  // 0, 1 or an error
  virtual int detach_kernel_driver(int interface_number) = 0;
  virtual int set_interface_alt_setting(int interface_number, int alt_setting) = 0;
  virtual int reset_device() = 0;

  // Returns the bytes moved (>= 0) or an error. timeout_ms 0: no limit.
  virtual int control_transfer(uint8_t request_type, uint8_t request, uint16_t value,
                               uint16_t index, uint8_t* data, uint16_t length,
                               unsigned timeout_ms) = 0;
  // Returns kSuccess or an error; *transferred always holds the bytes moved, also on a
  // time-out. timeout_ms 0: no limit.
  virtual int bulk_transfer(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                            unsigned timeout_ms) = 0;
  // ASCII string descriptor, zero-terminated; returns its length or an error.
  virtual int get_string_descriptor_ascii(uint8_t index, unsigned char* data, int length) = 0;

  // An isochronous IN transfer on this handle (see IsoSetup); nullptr when the setup is
  // not usable (no buffer, no packets, or packets that do not fit) or the backend has no
  // isochronous transfers.
  virtual std::shared_ptr<IsoTransfer> alloc_iso_transfer(IsoSetup /*setup*/) { return nullptr; }
  // Runs the callbacks of asynchronous transfers that ended, on the calling thread; waits
  // up to timeout_ms for one (0: returns after one look). kSuccess, kErrorInterrupted
  // after interrupt_event_handler(), or an error.
  virtual int handle_events(unsigned /*timeout_ms*/) { return kErrorNotSupported; }
  // Makes a handle_events() in progress (or the next one) return at once.
  virtual void interrupt_event_handler() {}
};

enum class HotplugEvent { kArrived, kLeft };
using HotplugCallback = std::function<void(const std::shared_ptr<Device>&, HotplugEvent)>;

// One USB host (a libusb context, or a virtual bus).
class Context {
 public:
  virtual ~Context() = default;
  virtual const char* backend_name() const = 0;
  virtual int get_device_list(std::vector<std::shared_ptr<Device>>& out) = 0;
  // Callbacks run on the backend's own thread; they must do little and hand off.
  // Returns a handle > 0, or an error.
  virtual int hotplug_register(HotplugCallback callback) = 0;
  virtual void hotplug_deregister(int handle) = 0;
};

// The context the process uses. Chosen at run time: an installed override first, else
// KSLINK_USB_BACKEND ("libusb", the default, or "virtual": the process-wide virtual bus).
// Returns nullptr when the backend cannot start.
std::shared_ptr<Context> default_context();
// Installs (or with nullptr removes) the context that default_context() returns.
void set_default_context(std::shared_ptr<Context> context);
// Creates a libusb-1.0 context, nullptr on failure (error code in *result when given).
std::shared_ptr<Context> make_libusb_context(int* result = nullptr);

}  // namespace usb
