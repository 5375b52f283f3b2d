// The Phone's view of the HID devices the head unit declared.
#include "phonesim/phone.h"
#include "phonesim/phone_impl.h"

namespace phonesim {

// Takes the core mutex because HidDevices has no lock of its own; the result is a copy.
std::vector<HidDeviceInfo> Phone::hid_devices() const {
  std::lock_guard lock(impl_->core().mu);
  return impl_->core().hid.devices();
}

// Filters a copy, so touches from other sources stay in the log.
std::vector<PhoneTouch> Phone::hid_touches() const {
  std::vector<PhoneTouch> all = impl_->core().touches.all();
  std::erase_if(all, [](const PhoneTouch& t) { return t.source != PhoneTouch::Source::kHid; });
  return all;
}

std::vector<HidContact> Phone::hid_contacts_down() const {
  std::lock_guard lock(impl_->core().mu);
  return impl_->core().hid.contacts_down();
}

std::vector<HidKeyEvent> Phone::hid_keys() const {
  std::lock_guard lock(impl_->core().mu);
  return impl_->core().hid.keys();
}

// The count is a total, not a number of further touches: after three changes a wait for three is
// already met.
bool Phone::wait_hid_touches(size_t count, int timeout_ms) {
  PhoneCore& core = impl_->core();
  return wait_core(core, timeout_ms, [&] { return core.hid.touch_changes() >= count; });
}

// Counts dropped records too, so the total can exceed what hid_keys returns.
bool Phone::wait_hid_keys(size_t count, int timeout_ms) {
  PhoneCore& core = impl_->core();
  return wait_core(core, timeout_ms, [&] { return core.hid.key_changes() >= count; });
}

}  // namespace phonesim
