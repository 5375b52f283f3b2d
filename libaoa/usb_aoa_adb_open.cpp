// Opening a phone for ADB: find the interface of class 0xFF, subclass 0x42 with two
// endpoints, stepping through the phone's configurations until one has it, and hand its
// endpoints to the transport. On Linux the interface is claimed first (usbfs and the
// virtual bus move bulk data only on a claimed interface); the handle's close releases it.
#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_adb_log.h"
#include "libaoa/usb_aoa_state.h"

namespace {

// Opens a phone, asks for its AOA version and then walks its USB configurations until one holds
// the ADB interface, whose endpoints go to aoa_adb_set_args. Each round reads the active
// configuration anew, so the search follows what the device reports. The result is 1 once the
// endpoints are handed over and an error code otherwise.
constexpr int kAdbClass = 0xFF;
constexpr int kAdbSubclass = 0x42;

struct Found {
  usb::EndpointDescriptor in, out;
  int interface_index = -1;
};

bool find_adb_interface(const usb::ConfigDescriptor& config, Found& found) {
  for (size_t i = 0; i < config.interfaces.size(); ++i) {
    for (const auto& alt : config.interfaces[i].altsettings) {
      if (alt.endpoints.size() != 2 || alt.bInterfaceClass != kAdbClass ||
          alt.bInterfaceSubClass != kAdbSubclass) {
        continue;
      }
      // Bit 7 of an endpoint address gives the direction: 0x81 is read by the host, 0x02 is
      // written by it.
      for (const auto& ep : alt.endpoints) {
        (ep.bEndpointAddress < 0x80 ? found.out : found.in) = ep;
      }
      // This is the position in the list, which can differ from bInterfaceNumber; the caller looks
      // the number up for the claim.
      found.interface_index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

int open_phone_with_adb(int index) {
  if (index < 0 || index >= AOA_PHONE_MAX) return KSLINK_ERROR_USB;
  if (aoa::layer().open_phone(index) != 0) return KSLINK_ERROR_USB;
  AoaHandle handle = aoa::layer().phone_handle(index);
  if (!handle) return KSLINK_ERROR_USB;
  uint16_t version = 0;
  int r = aoa_get_version(handle.get(), &version);
  if (r != 2 || version == 0) return KSLINK_AOA_NONSUPPORT;
  auto device = handle->device();
  usb::DeviceDescriptor dd;
  if (!device) {
    XADB_ERR("AOA Get Device failed %d\n", usb::kErrorNoDevice);
    return KSLINK_ERROR_USB;
  }
  if ((r = device->get_device_descriptor(dd)) != usb::kSuccess) {
    XADB_ERR("libusb_get_device_descriptor error : %d\n", r);
    return KSLINK_ERROR_USB;
  }
  // Marks where the tour began. With three configurations and the second active, it visits 2, 3
  // and 1 and ends when 2 comes up again. With a single one it ends without switching at all.
  int start_value = -1;
  for (;;) {
    usb::ConfigDescriptor config;
    if ((r = device->get_active_config_descriptor(config)) != usb::kSuccess) {
      XADB_ERR("get active config descriptor failed! %d\n", r);
      return KSLINK_ERROR_USB;
    }
    if (start_value < 0) {
      start_value = config.bConfigurationValue;
      XADB_DBG("initConfigurationValue(%d)\n", start_value);
    }
    Found found;
    if (find_adb_interface(config, found)) {
      XADB_INFO("adbEnabled is true, set adb args! \n");
      const int number = config.interfaces[static_cast<size_t>(found.interface_index)]
                             .altsettings.front()
                             .bInterfaceNumber;
      if (handle->kernel_driver_active(number) == 1) handle->detach_kernel_driver(number);
      // A failed claim is only logged: the endpoints are still handed over and the result is still
      // 1.
      if ((r = handle->claim_interface(number)) != usb::kSuccess) {
        XADB_WARN("claim of the ADB interface %d failed: %d\n", number, r);
      }
      aoa_adb_set_args(handle, found.in.bEndpointAddress, found.in.wMaxPacketSize,
                       found.interface_index, found.out.bEndpointAddress, found.out.wMaxPacketSize,
                       found.interface_index);
      return 1;
    }
    // A configuration cannot be changed while its interfaces are claimed or bound to a driver, so
    // all are let go first. Results are ignored, since an interface with nothing to release merely
    // reports an error.
    for (const auto& interface : config.interfaces) {
      for (const auto& alt : interface.altsettings) {
        handle->release_interface(alt.bInterfaceNumber);
        handle->detach_kernel_driver(alt.bInterfaceNumber);
      }
    }
    int next = config.bConfigurationValue + 1;
    if (next > dd.bNumConfigurations) next = 1;
    if (next == start_value) return KSLINK_ERROR_NO_ADB;
    XADB_INFO("libusb_set_configuration(%d)\n", next);
    if ((r = handle->set_configuration(next)) != usb::kSuccess) {
      XADB_ERR("libusb_set_configuration failed! %d\n", r);
      return KSLINK_ERROR_USB;
    }
  }
}

}  // namespace

extern "C" int if_usb_open_phone_with_adb(int index) {
  return aoa::no_throw(KSLINK_ERROR_USB, [&] { return open_phone_with_adb(index); });
}
