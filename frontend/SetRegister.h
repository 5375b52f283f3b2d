// The USB wrapper driver's registry keys: its client driver key and one load key per
// vendor of the table, written into the file-backed registry (registry_store.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "frontend/registry_store.h"

namespace sdk {

constexpr size_t kUsbVendorCount = 83;
// USB vendor ids the driver is loaded for, in order (0x2207 twice; 0x00FF stands for the
// default load key).
extern const std::array<uint16_t, kUsbVendorCount> kUsbVendorTable;
constexpr uint16_t kDefaultLoadVendor = 0x00FF;

constexpr const char* kClientDriverKey = "Drivers\\USB\\ClientDrivers\\Usb_Kernel_Wrapper";
// The load key of one vendor table entry.
std::string load_key_path(uint16_t vendor);

void SetUSBWrapperClientKey(RegistryStore& store);
void SetUSBWrapperLoadKey(RegistryStore& store, uint16_t vendor);
// Deletes the client key and every load key (regeditDel_flag 1).
void DeleteUSBWrapperKeys(RegistryStore& store);

}  // namespace sdk

// Reads regeditDel_flag, deletes the keys first when it is 1, then writes every key.
void SetRegister(void);
// The same on a given store (tests).
void SetRegisterIn(sdk::RegistryStore& store);
