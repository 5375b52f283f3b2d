// Opening the phone in accessory mode: finding the accessory, selecting its interfaces and
// endpoints (accessory pair, ADB pair, audio streaming), claiming and releasing them.
#include <algorithm>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_audio.h"
#include "libaoa/usb_aoa_log.h"
#include "libaoa/usb_aoa_state.h"

namespace aoa {
namespace {

constexpr uint8_t kClassVendor = 0xFF;
constexpr uint8_t kSubclassAccessory = 0xFF;
constexpr uint8_t kSubclassAdb = 0x42;
constexpr uint8_t kClassAudio = 1;
constexpr uint8_t kSubclassAudioStreaming = 2;
constexpr uint8_t kIsochronousAsyncData = 0x0D;

// The interface number travels with the endpoint because accessory_init() later compares it to
// decide which interfaces to claim.
AoaEndpoint endpoint_of(const usb::EndpointDescriptor& ep, int interface_number) {
  return {ep.bEndpointAddress, ep.wMaxPacketSize, interface_number};
}

// Sets the IN or OUT group of a bulk pair from an interface's two endpoints.
void take_pair(const usb::InterfaceDescriptor& alt, AoaEndpoint& in, AoaEndpoint& out) {
  for (const auto& ep : alt.endpoints) {
    AoaEndpoint e = endpoint_of(ep, alt.bInterfaceNumber);
    // The direction bit sorts the pair, so the order of the descriptors does not matter: 0x81 goes
    // to in, 0x02 to out. Two endpoints of one direction leave the other group unchanged.
    if (ep.bEndpointAddress & usb::kEndpointIn) {
      in = e;
    } else {
      out = e;
    }
  }
}

}  // namespace

// Needs table_mutex_ held, since it changes claimed_. A kernel driver bound to the interface has
// to be detached first, because the claim would fail against it.
int AoaLayer::claim_locked(usb::DeviceHandle& handle, int interface_number) {
  int r = handle.kernel_driver_active(interface_number);
  AOA_DBG("libusb_kernel_driver_active ret : %d \n", r);
  if (r < 0) return AOA_ERROR_GENERAL;
  if (r == 1) {
    r = handle.detach_kernel_driver(interface_number);
    AOA_DBG("libusb_detach_kernel_driver ret : %d\n", r);
    // "Not found" is accepted: the driver has gone since the query above, which is the state
    // wanted here.
    if (r != usb::kSuccess && r != usb::kErrorNotFound) return AOA_ERROR_GENERAL;
  }
  r = handle.claim_interface(interface_number);
  AOA_INFO("libusb_claim_interface interface: %d , ret : %d\n", interface_number, r);
  if (r != usb::kSuccess) return AOA_ERROR_GENERAL;
  // The streaming interface can be claimed twice, in steps 5 and 7 of accessory_init(). Recording
  // it once keeps accessory_exit() from releasing it twice.
  if (std::find(claimed_.begin(), claimed_.end(), interface_number) == claimed_.end()) {
    claimed_.push_back(interface_number);
  }
  return 0;
}

// Call with table_mutex_ held after the fields copied here have changed; until then readers see
// the previous state.
void AoaLayer::publish_locked() {
  AccessoryView v;
  v.accessory = accessory_;
  v.adb = adb_;
  v.endpoints = endpoints_;
  v.has_adb = has_adb_;
  v.has_audio = has_audio_;
  // The copy is built before this lock is taken, so readers wait only for the move. The order is
  // table_mutex_ first, then view_mutex_.
  std::lock_guard lock(view_mutex_);
  view_ = std::move(v);
}

// Closes the current accessory (waking any transfer still in flight on it) and forgets its
// interfaces and endpoints.
void AoaLayer::close_accessory_locked() {
  // The handle is set aside and closed last, after the empty view is published. A transfer woken
  // by the close thus finds no accessory in view() instead of the dying handle.
  AoaHandle old = std::move(accessory_);
  accessory_.reset();
  adb_.reset();
  endpoints_ = AoaEndpointSet{};
  interface_count_ = 0;
  claimed_.clear();
  has_adb_ = false;
  has_audio_ = false;
  audio_interface_ = -1;
  audio_alt_setting_ = -1;
  publish_locked();
  if (old) old->close();
}

// Can be called repeatedly until the phone has come back in accessory mode. *function is set as
// soon as such a device is found, so it may be non-zero although a later step fails.
int AoaLayer::accessory_init(int index, int* function) {
  if (function != nullptr) *function = 0;
  if (index < 0 || index >= AOA_PHONE_MAX) return AOA_ERROR_GENERAL;
  std::lock_guard lock(table_mutex_);
  AoaPhone& phone = phones_[static_cast<size_t>(index)];

  // 1. Find the first device in accessory mode.
  auto ctx = context();
  phone.device_list.clear();
  int r = ctx ? ctx->get_device_list(phone.device_list) : usb::kErrorOther;
  if (r < 0) {
    AOA_ERR("libusb_get_device_list ret = %d\n", r);
    return r;
  }
  std::shared_ptr<usb::Device> device;
  usb::DeviceDescriptor desc;
  for (auto& candidate : phone.device_list) {
    usb::DeviceDescriptor d;
    if (candidate->get_device_descriptor(d) != usb::kSuccess) {
      AOA_ERR("failed in libusb_get_device_descriptor() \n");
      continue;
    }
    // The index does not choose the device: the first accessory listed is taken, and the index
    // only says which table entry records it.
    if (is_accessory_pid(d.idVendor, d.idProduct)) {
      device = candidate;
      desc = d;
      break;
    }
    AOA_DBG("aoa not ready...\n");
  }
  // Leaving here, before anything is closed, keeps an earlier accessory open and usable.
  if (!device) return AOA_ERROR_GENERAL;
  if (function != nullptr) *function = function_value(desc.idProduct);

  // 2. Open it as the current accessory; an earlier one is superseded and closed.
  close_accessory_locked();
  // Remembered so that accessory_exit(), which gets no index, can find the entry to clean up.
  current_index_ = index;
  phone.accessory_vid = desc.idVendor;
  phone.accessory_pid = desc.idProduct;
  AoaHandle handle;
  r = device->open(handle);
  if (r != usb::kSuccess || !handle) {
    AOA_ERR("AOA Open usb device failed %d\n", r);
    phone.accessory_handle.reset();
    return AOA_ERROR_OPEN_ACCESSORY;
  }
  phone.accessory_handle = handle;
  accessory_ = handle;

  // The configuration is selected before any interface is claimed (a host refuses to
  // change it afterwards); an unconfigured accessory has no interfaces to select.
  r = aoa_set_config(handle.get());
  if (r != 0) {
    // The accessory stays open after this failure. Publishing makes its handle visible, with no
    // endpoints yet, so if_aoa_set_config() can still reach it; accessory_exit() closes it.
    publish_locked();
    return r;
  }

  // 3. and 4. Select the interfaces; later matches overwrite earlier ones.
  usb::ConfigDescriptor config;
  r = device->get_active_config_descriptor(config);
  if (r != usb::kSuccess) {
    AOA_ERR("get active config descriptor failed! %d\n", r);
    publish_locked();
    return r;
  }
  for (const auto& itf : config.interfaces) {
    for (const auto& alt : itf.altsettings) {
      // The endpoint count also filters alternate settings. A streaming interface usually has
      // setting 0 without endpoints and setting 1 with one; only the latter passes n >= 1, so 1 is
      // what gets stored.
      const size_t n = alt.endpoints.size();
      if (n == 2 && alt.bInterfaceClass == kClassVendor &&
          alt.bInterfaceSubClass == kSubclassAccessory) {
        take_pair(alt, endpoints_.accessory_in, endpoints_.accessory_out);
      } else if (n == 2 && alt.bInterfaceClass == kClassVendor &&
                 alt.bInterfaceSubClass == kSubclassAdb) {
        has_adb_ = true;
        take_pair(alt, endpoints_.adb_in, endpoints_.adb_out);
      } else if (n >= 1 && alt.bInterfaceClass == kClassAudio &&
                 alt.bInterfaceSubClass == kSubclassAudioStreaming) {
        has_audio_ = true;
        audio_interface_ = alt.bInterfaceNumber;
        audio_alt_setting_ = alt.bAlternateSetting;
        for (const auto& ep : alt.endpoints) {
          // All attribute bits must match, not just the transfer type. Streaming endpoints of
          // another kind leave audio_in unset while has_audio_ is already true.
          if ((ep.bEndpointAddress & usb::kEndpointIn) &&
              ep.bmAttributes == kIsochronousAsyncData) {
            endpoints_.audio_in = endpoint_of(ep, alt.bInterfaceNumber);
          }
        }
      }
    }
  }

  // 5. Claim the accessory and audio interfaces; the last claim gives the result.
  int result = 0;
  for (const auto& itf : config.interfaces) {
    if (itf.altsettings.empty()) continue;
    // The alternate settings of one interface share its number, so the first one is enough.
    const int number = itf.altsettings.front().bInterfaceNumber;
    // The ADB interface is not among those compared; has_adb_ only makes the handle available to
    // its transport.
    if (number == endpoints_.accessory_in.interface_index ||
        number == endpoints_.accessory_out.interface_index ||
        number == endpoints_.audio_in.interface_index) {
      result = claim_locked(*handle, number);
    }
  }

  // 6.
  interface_count_ = static_cast<int>(config.interfaces.size());

  // 7. Select the streaming alternate setting and hold the streaming interface.
  if (has_audio_) {
    // The interface must be claimed before its setting can change, which step 5 has done if it
    // found a matching audio endpoint. This result is only logged; the claim below supplies the
    // one returned.
    result = handle->set_interface_alt_setting(audio_interface_, audio_alt_setting_);
    AOA_INFO("libusb_set_interface_alt_setting ret=%d, audio_streaming_interface=%u\n", result,
             static_cast<unsigned>(audio_interface_));
    // Claiming again on the same handle succeeds without effect. It matters when step 5 passed the
    // interface over because audio_in was not set.
    result = claim_locked(*handle, audio_interface_);
    AOA_INFO("if_aoa_usb_claim ret=%d, audio_streaming_bAlternateSetting=%u\n", result,
             static_cast<unsigned>(audio_alt_setting_));
  }

  // 8. The ADB transport finds the handle and its endpoint set here.
  if (has_adb_) adb_ = handle;
  // Only here do readers get the new handle and endpoints; since close_accessory_locked() above
  // they have seen an empty view, not a half-filled one.
  publish_locked();
  return result;
}

int AoaLayer::accessory_exit() {
  // Audio reception stops before its interface is released. Outside the table mutex: the
  // stop waits for the transfers' callbacks.
  if (view().has_audio) aoa_audio_off();
  std::lock_guard lock(table_mutex_);
  if (accessory_) {
    // Calls the free function, not release(), which would lock table_mutex_ a second time and
    // erase from claimed_ during the loop.
    for (int number : claimed_) release_interface(*accessory_, number);
  }
  // Without an earlier accessory_init() the index is -1, and entry 0 is cleaned instead of reading
  // outside the table.
  const int entry = current_index_ >= 0 ? current_index_ : 0;
  AoaPhone& phone = phones_[static_cast<size_t>(entry)];
  phone.accessory_handle.reset();
  phone.device_list.clear();
  close_accessory_locked();
  return 0;
}

// A number claimed here joins claimed_, so accessory_exit() releases it if the caller has not done
// so.
int AoaLayer::claim(int interface_number) {
  std::lock_guard lock(table_mutex_);
  if (!accessory_) return AOA_ERROR_GENERAL;
  return claim_locked(*accessory_, interface_number);
}

int AoaLayer::release(int interface_number) {
  std::lock_guard lock(table_mutex_);
  if (!accessory_) return AOA_ERROR_GENERAL;
  int r = release_interface(*accessory_, interface_number);
  // Forgotten even when the release failed, so accessory_exit() does not try it again.
  std::erase(claimed_, interface_number);
  return r;
}

// The copy carries its own references: a transfer can finish with its handle object after the
// accessory was replaced, though the handle is closed by then.
AccessoryView AoaLayer::view() {
  std::lock_guard lock(view_mutex_);
  return view_;
}

int release_interface(usb::DeviceHandle& handle, int interface_number) {
  AOA_INFO("if_aoa_usb_release interface: %d\n", interface_number);
  return handle.release_interface(interface_number);
}

}  // namespace aoa

using aoa::layer;
using aoa::no_throw;

extern "C" {

int if_usb_aoa_init(int index, int* function) {
  return no_throw(AOA_ERROR_GENERAL, [&] { return layer().accessory_init(index, function); });
}

int if_usb_aoa_exit(void) {
  return no_throw(0, [] { return layer().accessory_exit(); });
}

int if_aoa_usb_claim(int interface_number) {
  return no_throw(AOA_ERROR_GENERAL, [&] { return layer().claim(interface_number); });
}

int if_aoa_usb_release(int interface_number) {
  return no_throw(AOA_ERROR_GENERAL, [&] { return layer().release(interface_number); });
}

int if_usb_get_endpoints(AoaEndpointSet* out) {
  return no_throw(AOA_ERROR_GENERAL, [&] {
    // The cast gives both returns of the lambda the type int, as return type deduction demands.
    if (out == nullptr) return static_cast<int>(AOA_ERROR_GENERAL);
    *out = layer().view().endpoints;
    return 0;
  });
}

int if_usb_has_adb(void) {
  return no_throw(0, [] { return layer().view().has_adb ? 1 : 0; });
}

int if_usb_has_audio(void) {
  return no_throw(0, [] { return layer().view().has_audio ? 1 : 0; });
}

// Has its own try block because no_throw() can only return an int. The caller receives a shared
// reference, or null when no accessory is open.
AoaHandle if_usb_accessory_handle(void) {
  try {
    return layer().view().accessory;
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"

AoaHandle if_usb_adb_handle() {
  try {
    return layer().view().adb;
  } catch (...) {
    return nullptr;
  }
}
