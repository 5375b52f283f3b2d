// The phone table: USB context and reference count, enumeration of phones that can become
// accessories, and the normal-mode handle of an entry used for the mode switch.
#include <algorithm>
#include <cstring>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_log.h"
#include "libaoa/usb_aoa_state.h"

namespace aoa {
namespace {

constexpr uint16_t kAppleVid = 0x05AC;
constexpr uint16_t kIgnoredVid = 0x1199;
constexpr uint16_t kIgnoredPid = 0x68C0;

// Every product of the first vendor is skipped, but only one product of the second: 0x1199 with
// 0x68C0 is ignored, while 0x1199 with another product is still asked for its protocol version.
bool is_ignored(const usb::DeviceDescriptor& d) {
  return d.idVendor == kAppleVid || (d.idVendor == kIgnoredVid && d.idProduct == kIgnoredPid);
}

bool valid_index(int index) { return index >= 0 && index < AOA_PHONE_MAX; }

// Reads one ASCII string descriptor into a table field: at most 255 characters, always
// terminated, empty when the device has none.
void read_string(usb::DeviceHandle& handle, uint8_t index, char (&field)[AOA_STRING_SIZE]) {
  // Clearing comes first because both early returns below rely on it to leave an empty string.
  std::memset(field, 0, sizeof field);
  if (index == 0) return;
  unsigned char text[AOA_STRING_SIZE] = {};
  int n = handle.get_string_descriptor_ascii(index, text, AOA_STRING_SIZE);
  if (n <= 0) return;
  // A completely filled buffer gives up its last character here, so that the terminator written
  // below still lands inside the field.
  n = std::min(n, AOA_STRING_SIZE - 1);
  std::memcpy(field, text, static_cast<size_t>(n));
  field[n] = '\0';
}

}  // namespace

// The object is built on the first call, and the language makes that construction thread-safe. All
// the extern "C" functions reach the same instance through it.
AoaLayer& layer() {
  static AoaLayer instance;
  return instance;
}

bool is_accessory_pid(uint16_t vid, uint16_t pid) {
  return vid == AOA_GOOGLE_VID && pid >= AOA_PID_ACCESSORY && pid <= AOA_PID_ACCESSORY_AUDIO_ADB;
}

// The low digit of the product id is not a bit mask, hence the table: 0x2D02 is audio alone, while
// 0x2D04 is accessory plus audio.
int function_value(uint16_t pid) {
  switch (pid) {
    case 0x2D00:
      return AOA_FUNCTION_ACCESSORY;
    case 0x2D01:
      return AOA_FUNCTION_ACCESSORY | AOA_FUNCTION_ADB;
    case 0x2D02:
      return AOA_FUNCTION_AUDIO;
    case 0x2D03:
      return AOA_FUNCTION_AUDIO | AOA_FUNCTION_ADB;
    case 0x2D04:
      return AOA_FUNCTION_ACCESSORY | AOA_FUNCTION_AUDIO;
    case 0x2D05:
      return AOA_FUNCTION_ACCESSORY | AOA_FUNCTION_AUDIO | AOA_FUNCTION_ADB;
    default:
      return 0;
  }
}

// The first device with matching ids decides the result: if it cannot be opened, its error is
// returned and a second phone with the same ids is not tried. A null context is allowed and counts
// as "not found", so callers can pass on an empty context() unchecked.
int open_device_with_vid_pid(usb::Context* context, uint16_t vid, uint16_t pid, AoaHandle& out) {
  out.reset();
  if (context == nullptr) return usb::kErrorNotFound;
  std::vector<std::shared_ptr<usb::Device>> list;
  int r = context->get_device_list(list);
  if (r < 0) return r;
  for (auto& device : list) {
    usb::DeviceDescriptor d;
    if (device->get_device_descriptor(d) != usb::kSuccess) continue;
    if (d.idVendor != vid || d.idProduct != pid) continue;
    r = device->open(out);
    // Success without a handle is turned into an error, so callers may dereference out whenever
    // they see kSuccess.
    if (r == usb::kSuccess && !out) r = usb::kErrorOther;
    return r;
  }
  return usb::kErrorNotFound;
}

// A failed start leaves the count untouched, so it needs no matching usb_exit(). After two
// successful calls the count is 2; the first usb_exit() lowers it to 1 and keeps the context, the
// second drops it.
int AoaLayer::usb_init() {
  std::lock_guard lock(refcnt_mutex_);
  auto context = usb::default_context();
  if (!context) {
    AOA_ERR("Init libusb failed!\n");
    return usb::kErrorOther;
  }
  if (!context_) context_ = std::move(context);
  ++refcnt_;
  AOA_INFO("if_usb_init: libusb_refcnt = %d!\n", refcnt_);
  return 0;
}

int AoaLayer::usb_exit() {
  std::lock_guard lock(refcnt_mutex_);
  // The check for a positive count keeps surplus calls from driving it below zero, which would
  // upset the balance of later usb_init() calls.
  if (refcnt_ > 0 && --refcnt_ == 0) context_.reset();
  return 0;
}

// Returns a shared reference, so an enumeration already running keeps its context even if
// usb_exit() drops the layer's own one meanwhile.
std::shared_ptr<usb::Context> AoaLayer::context() {
  std::lock_guard lock(refcnt_mutex_);
  return context_;
}

// Only drops the references held by the entries; reset() therefore closes the handles itself
// before it comes here. The caller holds table_mutex_.
void AoaLayer::clear_table_locked() { phones_.fill(AoaPhone{}); }

// Rebuilds the table from the devices now attached, so earlier entries are gone even when the
// listing fails; out is not written in that case. With a bus number, out must have room for
// AOA_PHONE_MAX entries, otherwise for one.
int AoaLayer::get_phone_list(AoaPhone* out, std::optional<int> bus_number) {
  std::lock_guard lock(table_mutex_);
  clear_table_locked();
  // This takes refcnt_mutex_ while table_mutex_ is held. Code that needs both must keep that
  // order, or two threads can block each other.
  auto ctx = context();
  std::vector<std::shared_ptr<usb::Device>> list;
  int r = ctx ? ctx->get_device_list(list) : usb::kErrorOther;
  if (r < 0) {
    AOA_ERR("libusb_get_device_list ret = %d\n", r);
    return KSLINK_ERROR_USB;
  }

  int found = 0;
  int noted = 0;
  for (auto& device : list) {
    if (bus_number && device->bus_number() != *bus_number) continue;
    usb::DeviceDescriptor seen;  // only for the log line of a failed open
    device->get_device_descriptor(seen);
    AoaHandle handle;
    r = device->open(handle);
    if (r != usb::kSuccess || !handle) {
      AOA_ERR("USB: Open usb device failed %d(%04X %04X)\n", r, seen.idVendor, seen.idProduct);
      noted = AOA_ERROR_OPEN_PHONE;
      continue;
    }
    usb::DeviceDescriptor d;
    if (if_usb_check_device(handle.get(), &d) != 0) {
      noted = KSLINK_ERROR_USB;
      handle->close();
      continue;
    }
    if (is_ignored(d)) {
      AOA_INFO("ignore_device\n");
      noted = KSLINK_ERROR_USB;
      handle->close();
      continue;
    }
    // Stays 0 for a phone already in accessory mode, which is listed without being asked. It also
    // stays 0 when the version request fails, so the check below rejects such a device without
    // looking at ret.
    uint16_t version = 0;
    if (is_accessory_pid(d.idVendor, d.idProduct)) {
      AOA_INFO("already aoa device \n");
    } else {
      int ret = aoa_get_version(handle.get(), &version);
      AOA_INFO("aoa_get_version return %d [version:%d] [vid:%X] [pid:%X] \n", ret, version,
               d.idVendor, d.idProduct);
      if (version != 1 && version != 2) {
        handle->close();  // not a candidate; nobody else holds this handle
        continue;
      }
    }
    AoaPhone& phone = phones_[static_cast<size_t>(found)];
    phone.aoa_version = version;
    phone.aoa_protocol = version;
    phone.vid = d.idVendor;
    phone.pid = d.idProduct;
    // The strings have to be read here, because the handle is closed or moved into the table right
    // after.
    read_string(*handle, d.iManufacturer, phone.manufacturer);
    read_string(*handle, d.iProduct, phone.product);
    read_string(*handle, d.iSerialNumber, phone.serial);
    if (bus_number) {
      handle->close();  // this variant keeps no inspection handle
    } else {
      phone.handle = std::move(handle);
    }
    // found is also the index of the next free entry, so the loop must stop before it passes the
    // end of the table.
    if (++found == AOA_PHONE_MAX) break;
  }
  list.clear();

  if (out != nullptr) {
    if (bus_number) {
      std::copy(phones_.begin(), phones_.end(), out);
    } else {
      *out = phones_[0];
    }
  }
  // Any phone found outweighs the errors noted: one failed open and one good phone give 1, a
  // failed open alone gives AOA_ERROR_OPEN_PHONE. Devices that merely lack a usable version leave
  // noted alone, so a list of only those gives 0.
  return found > 0 ? found : noted;
}

// Fills entry 0 by hand instead of by enumeration. It holds ids but no handle, so open_phone(0)
// must follow before any request can be sent through it.
int AoaLayer::set_phone(uint16_t vid, uint16_t pid) {
  std::lock_guard lock(table_mutex_);
  clear_table_locked();
  phones_[0].vid = vid;
  phones_[0].pid = pid;
  return 0;
}

// Looks the phone up again by the ids stored in the entry, so of two phones with equal ids the
// first one listed is opened.
int AoaLayer::open_phone(int index) {
  if (!valid_index(index)) return KSLINK_ERROR_USB;
  std::lock_guard lock(table_mutex_);
  AoaPhone& phone = phones_[static_cast<size_t>(index)];
  auto ctx = context();
  AoaHandle handle;
  int r = open_device_with_vid_pid(ctx.get(), phone.vid, phone.pid, handle);
  if (r != usb::kSuccess) {
    AOA_ERR("AOA Open usb device [%d %X %X] failed  %d\n", index, phone.vid, phone.pid, r);
    return KSLINK_ERROR_USB;
  }
  // The old handle is closed only once the new one is open; a failed open leaves the entry as it
  // was.
  if (phone.handle) phone.handle->close();
  phone.handle = std::move(handle);
  return 0;
}

int AoaLayer::close_phone(int index) {
  if (!valid_index(index)) return KSLINK_ERROR_USB;
  std::lock_guard lock(table_mutex_);
  AoaPhone& phone = phones_[static_cast<size_t>(index)];
  // The released handle is never used again: close it rather than leave it open.
  if (phone.handle) phone.handle->close();
  // The ids and the version stay in the entry, so open_phone() can open the same phone again.
  phone.handle.reset();
  phone.device_list.clear();
  return 0;
}

AoaHandle AoaLayer::phone_handle(int index) {
  if (!valid_index(index)) return nullptr;
  std::lock_guard lock(table_mutex_);
  return phones_[static_cast<size_t>(index)].handle;
}

// Answers from the value stored during enumeration and sends nothing to the phone.
int AoaLayer::phone_protocol(int index) {
  if (!valid_index(index)) return AOA_ERROR_GENERAL;
  std::lock_guard lock(table_mutex_);
  return phones_[static_cast<size_t>(index)].aoa_protocol;
}

void AoaLayer::reset() {
  {
    // The table lock ends with this block, before refcnt_mutex_ is taken. Handles are closed while
    // the context still exists.
    std::lock_guard lock(table_mutex_);
    close_accessory_locked();
    for (auto& phone : phones_) {
      if (phone.handle) phone.handle->close();
    }
    clear_table_locked();
    current_index_ = -1;
  }
  std::lock_guard lock(refcnt_mutex_);
  // The context goes whatever the count was, so usb_init() must be called again before further
  // use.
  refcnt_ = 0;
  context_.reset();
}

}  // namespace aoa

using aoa::layer;
using aoa::no_throw;

extern "C" {

int if_usb_init(void) {
  return no_throw(usb::kErrorNoMem, [] { return layer().usb_init(); });
}

int if_usb_exit(void) {
  return no_throw(0, [] { return layer().usb_exit(); });
}

int if_usb_get_aoa_phone_list(AoaPhone* out) {
  return no_throw(KSLINK_ERROR_USB, [&] { return layer().get_phone_list(out, std::nullopt); });
}

int if_usb_get_aoa_phone_list_by_busNumber(AoaPhone* out, int bus_number) {
  // Any number passed here acts as a filter, 0 and negative ones included, because the optional is
  // then always set.
  return no_throw(KSLINK_ERROR_USB, [&] { return layer().get_phone_list(out, bus_number); });
}

// Writes out only on success and accepts a null handle, which gives KSLINK_ERROR_USB.
int if_usb_check_device(usb::DeviceHandle* handle, usb::DeviceDescriptor* out) {
  try {
    auto device = handle != nullptr ? handle->device() : nullptr;
    if (!device) {
      AOA_ERR("AOA Get Device failed %d\n", usb::kErrorNoDevice);
      return KSLINK_ERROR_USB;
    }
    usb::DeviceDescriptor d;
    int r = device->get_device_descriptor(d);
    if (r != usb::kSuccess) {
      AOA_ERR("libusb_get_device_descriptor error : %d\n", r);
      return KSLINK_ERROR_USB;
    }
    if (out != nullptr) *out = d;
    return 0;
  } catch (...) {
    return KSLINK_ERROR_USB;
  }
}

int if_usb_set_phone(uint16_t vid, uint16_t pid) {
  return no_throw(AOA_ERROR_GENERAL, [&] { return layer().set_phone(vid, pid); });
}

int if_usb_open_phone(int index) {
  return no_throw(KSLINK_ERROR_USB, [&] { return layer().open_phone(index); });
}

int if_usb_close_phone(int index) {
  return no_throw(KSLINK_ERROR_USB, [&] { return layer().close_phone(index); });
}

int if_aoa_set_identify(int index, int string_index, const char* text) {
  return no_throw(AOA_ERROR_GENERAL, [&] {
    // The temporary returned by phone_handle() lives until the whole expression ends, so the raw
    // pointer stays valid during the transfer, and the table lock is not held. A bad index yields
    // null, which the request function rejects.
    return aoa_set_identify(layer().phone_handle(index).get(), string_index, text);
  });
}

int if_aoa_start_accessoryMode(int index) {
  return no_throw(AOA_ERROR_GENERAL,
                  [&] { return aoa_start_accessoryMode(layer().phone_handle(index).get()); });
}

int if_aoa_get_version(int index) {
  return no_throw(AOA_ERROR_GENERAL, [&] { return layer().phone_protocol(index); });
}

int if_aoa_set_audio_mode(int index) {
  return no_throw(AOA_ERROR_GENERAL,
                  [&] { return aoa_set_audio_mode(layer().phone_handle(index).get()); });
}

// Works on a handle of its own, outside the phone table, and closes it whether or not the reset
// succeeded.
int if_usb_reset_device(uint16_t vid, uint16_t pid) {
  try {
    auto ctx = layer().context();
    AoaHandle handle;
    if (aoa::open_device_with_vid_pid(ctx.get(), vid, pid, handle) != usb::kSuccess) {
      AOA_ERR("libusb_open_device_with_vid_pid error.\n");
      return AOA_ERROR_GENERAL;
    }
    int r = if_usb_reset_device_by_handle(handle.get());
    handle->close();
    return r;
  } catch (...) {
    return AOA_ERROR_GENERAL;
  }
}

int if_usb_reset_device_by_handle(usb::DeviceHandle* handle) {
  // This starting value sends a null handle down the same logged error path as a failed reset.
  int r = usb::kErrorNoDevice;
  try {
    if (handle != nullptr) r = handle->reset_device();
  } catch (...) {
    r = usb::kErrorOther;
  }
  if (r != usb::kSuccess) {
    AOA_ERR("libusb_reset_device ret = %d\n", r);
    return AOA_ERROR_GENERAL;
  }
  return 0;
}

}  // extern "C"
