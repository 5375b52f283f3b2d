// Registry set-up of the USB wrapper driver.
#include "frontend/SetRegister.h"

#include <cstdlib>
#include <string>

#include "frontend/hu/hu_state.h"
#include "frontend/monitor/monitor_log.h"

namespace sdk {

// The list must have exactly kUsbVendorCount entries: a longer one does not compile, and a shorter
// one is filled up with zeros, which would produce a load key for vendor 0.
const std::array<uint16_t, kUsbVendorCount> kUsbVendorTable = {
    0x0502, 0x1F3A, 0x1B8E, 0x16D5, 0x0E79, 0x0B05, 0x1D91, 0x04B7, 0x1219, 0x413C, 0x03FC, 0x297F,
    0x2207, 0x0489, 0x04C5, 0x0F1C, 0x091E, 0x0414, 0x1E85, 0x271D, 0x18D1, 0x201E, 0x19A5, 0x109B,
    0x0C2E, 0x03F0, 0x0BB4, 0x12D1, 0x2314, 0x8087, 0x067E, 0x2420, 0x2237, 0x24E3, 0x2116, 0x0482,
    0x1949, 0x17EF, 0x2006, 0x1004, 0x25E3, 0x22B8, 0x0DB0, 0x0E8D, 0x0409, 0x2080, 0x0955, 0x22D9,
    0x2257, 0x2836, 0x10A9, 0x1D4D, 0x0471, 0x04DA, 0x1662, 0x29E4, 0x1D45, 0x05C6, 0x0408, 0x2207,
    0x04E8, 0x04DD, 0x1F53, 0x29A9, 0x054C, 0x0FCE, 0x1BBB, 0x1D09, 0x2340, 0x0451, 0x0930, 0x2A49,
    0xE040, 0x0531, 0x2717, 0x2916, 0x1EBF, 0x19D2, 0x2A45, 0x0FCA, 0x0421, 0x0525, 0x00FF,
};

namespace {

constexpr int kDllPathSize = 128;

std::string dll_path() {
  return hu::cfg_string("ceusbkwrapper_dll", "dll_path", "ceusbkwrapperdrv.dll", kDllPathSize - 1);
}

// A failure is logged; the values are written anyway (each of them logs its own).
void create_key(RegistryStore& store, const std::string& key) {
  std::string error;
  if (!store.create_key(key, &error)) {
    MONITOR_ERROR("RegCreateKeyEx FAIL ...lResult=%d (%s)\n", -1, error.c_str());
  }
}

// Like create_key, only logs a failure, so that one bad value does not keep the remaining ones
// from being written.
void set_string(RegistryStore& store, const std::string& key, const char* value,
                const std::string& text) {
  std::string error;
  if (!store.set_string(key, value, text, &error)) {
    MONITOR_ERROR("RegSetValueEx FAIL ...lResult=%d (%s: %s)\n", -1, value, error.c_str());
  }
}

}  // namespace

// The vendor id appears in the path in decimal: 0x18D1 becomes LoadClients\6353. 0x00FF becomes
// Default rather than 255.
std::string load_key_path(uint16_t vendor) {
  if (vendor == kDefaultLoadVendor) {
    return "Drivers\\USB\\LoadClients\\Default\\Default\\Default\\Usb_Kernel_Wrapper";
  }
  return "Drivers\\USB\\LoadClients\\" + std::to_string(vendor) +
         "\\Default\\Default\\Usb_Kernel_Wrapper";
}

void SetUSBWrapperClientKey(RegistryStore& store) {
  const std::string key = kClientDriverKey;
  // An existing key is left entirely as it is, so a changed dll_path reaches the registry only
  // after the key has been deleted.
  if (store.key_exists(key)) {
    MONITOR_ERROR("RegOpenKeyEx success ...return!\n");
    return;
  }
  create_key(store, key);
  const std::string dll = dll_path();
  set_string(store, key, "Prefix", "UKW");
  set_string(store, key, "Dll", dll);
  std::string error;
  if (!store.set_dword(key, "Flags", 8, &error)) {
    MONITOR_ERROR("RegSetValueEx FAIL ...lResult=%d (Flags: %s)\n", -1, error.c_str());
  }
  set_string(store, key, "InterfaceFilter_MASS_STORAGE", "8:*:*");
  set_string(store, key, "InterfaceFilter_CDC_NCM", "2:13:*");
  set_string(store, key, "InterfaceFilter_RNDIS_ACTIVESYNC", "239:1:1");
  set_string(store, key, "InterfaceFilter_RNDIS_MOBILE", "224:1:3");
  set_string(store, key, "InterfaceFilter_RNDIS_STANDARD", "2:2:255:!1057");
}

void SetUSBWrapperLoadKey(RegistryStore& store, uint16_t vendor) {
  const std::string dll = dll_path();
  const std::string key = load_key_path(vendor);
  // Also catches the vendor listed twice: the second pass for 0x2207 finds the key written by the
  // first when that one succeeded.
  if (store.key_exists(key)) {
    MONITOR_DEBUG("RegOpenKeyEx success ...key=%d!\n", vendor);
    return;
  }
  create_key(store, key);
  set_string(store, key, "Dll", dll);
}

// Builds the paths with load_key_path from the same table as the writing side, so a vendor taken
// out of the table is no longer deleted here either.
void DeleteUSBWrapperKeys(RegistryStore& store) {
  store.delete_key(kClientDriverKey);
  for (uint16_t vendor : kUsbVendorTable) store.delete_key(load_key_path(vendor));
}

}  // namespace sdk

void SetRegisterIn(sdk::RegistryStore& store) {
  // atoi turns text without a leading number into 0, so such a setting deletes nothing.
  if (std::atoi(hu::cfg_string("app_monitor", "regeditDel_flag", "0", 15).c_str()) == 1) {
    // Has to come before the writing: both Set functions skip keys that exist, so old values would
    // otherwise stay. With the flag at 1 the keys are rebuilt on every call.
    sdk::DeleteUSBWrapperKeys(store);
  }
  sdk::SetUSBWrapperClientKey(store);
  for (uint16_t vendor : sdk::kUsbVendorTable) sdk::SetUSBWrapperLoadKey(store, vendor);
  MONITOR_DEBUG("SetRegeKey!\n");
}

void SetRegister(void) {
  // The store lives for this one call; SetRegisterIn only borrows it by reference.
  sdk::RegistryStore store;
  SetRegisterIn(store);
}
