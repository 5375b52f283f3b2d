// The demo on the virtual bus: the simulated phone is plugged in, switched into accessory
// mode and linked with its companion app; versions are exchanged, mirroring starts, frames
// come in, touches and keys go out as HID reports, app data travels both ways, the
// heartbeat runs while the link is idle, and the phone is unplugged. A second phone whose
// app does not capture its own screen then takes touches as event messages.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libaoa/usb_aoa.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_names.h"
#include "phonesim/phone.h"
#include "tools/demo_common.h"
#include "tools/demo_road.h"
#include "usb/virtual_bus.h"

namespace demo {
namespace {

// What the link reported, guarded by g_mutex.
std::mutex g_mutex;
// Separate from the pair of the same name in demo_road.cpp, as both are local to their file.
// Signals the end of a session and the arrival of app data.
std::condition_variable g_changed;
// 0 stands for "no end reported yet", so it has to be set back before a second session is watched.
int g_exit_type = 0;
// Not cleared during the walk, so the waits compare totals: 1 message after the echo, 2 after the
// phone's own.
std::vector<std::string> g_app_messages;

void on_clear_source(int exit_type) {
  step("end reported, exit type %d (%s)", exit_type, kl_exit_type_name(exit_type));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_exit_type = exit_type;
  g_changed.notify_all();
}

// Asks for at least 1 byte, since malloc(0) may return null. It must stay malloc, because
// on_app_data releases the buffer with free.
void* on_app_alloc(int length) { return std::malloc(length > 0 ? length : 1); }

// The buffer from the allocator belongs to this receiver.
void on_app_data(void* buffer, int length) {
  // Built from the given length, so the data needs no terminating zero. The copy allows the buffer
  // to be freed at once.
  std::string text(static_cast<const char*>(buffer), static_cast<size_t>(length));
  std::free(buffer);
  step("head unit received app data (%d bytes): \"%s\"", length, text.c_str());
  std::lock_guard<std::mutex> lock(g_mutex);
  g_app_messages.push_back(text);
  g_changed.notify_all();
}

// Unlike wait_until, it runs pred with g_mutex held: pred reads the globals directly and must not
// lock the mutex again.
template <typename Pred>
bool wait_for(Pred pred, int timeout_ms = 10000) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

// Shuts down before handing back the exit code. In "return fail(...)" this happens while the
// caller's phone objects still exist, as locals are destroyed only after the return value is
// computed.
int fail(const char* what) {
  step("FAILED: %s", what);
  kl_link_shutdown();
  if_usb_exit();
  return kExitWalkFailed;
}

}  // namespace

// Runs two sessions in one process, with the same callbacks for both. Most steps wait for their
// effect before the next begins, and a failing step ends the walk through fail.
int run_simulated_walk() {
  auto bus = usb::VirtualBus::shared();
  // Set before kl_usb_init, so that the simulated bus is the default context when USB starts.
  usb::set_default_context(bus);
  // Registered before the first plug so that its arrival is printed too. The lambda captures
  // nothing, so it may outlive this function.
  bus->hotplug_register([](const std::shared_ptr<usb::Device>& device, usb::HotplugEvent event) {
    usb::DeviceDescriptor d;
    if (event == usb::HotplugEvent::kArrived && device->get_device_descriptor(d) == 0) {
      step("usb: device %04X:%04X arrived at address %u", d.idVendor, d.idProduct,
           device->address());
    } else if (event == usb::HotplugEvent::kLeft) {
      step("usb: device at address %u left", device->address());
    }
  });
  if (int ret = kl_usb_init(); ret < 0) return fail("usb init");

  // All callbacks are set before kl_aoa_start, so that an early status or message is not missed.
  kl_set_connect_status_cbk(demo::on_status);
  kl_set_clear_source_cbk(on_clear_source);
  kl_set_app_msg_cbk(on_app_alloc, on_app_data);

  phonesim::PhoneConfig phone_cfg;
  phone_cfg.request_mirroring = true;  // the app asks for mirroring once versions are exchanged
  phonesim::Phone phone(bus, phone_cfg);
  phone.plug();
  const phonesim::PhoneConfig& cfg = phone.config();
  if (!wait_until([] { return kl_get_device_num() > 0; })) return fail("no phone found");
  AoaPhone found;
  kl_usb_get_aoa_phone_list(&found);
  step("simulated phone found: %04X:%04X \"%s\" \"%s\" serial \"%s\", accessory protocol %u",
       found.vid, found.pid, found.manufacturer, found.product, found.serial, found.aoa_version);
  // Done before the session starts, while the phone has not yet been switched into accessory mode.
  if (run_adb_steps(phone) != kExitOk) return fail("adb steps");

  kl_session_reset();
  if (kl_aoa_start(cfg.vid, cfg.pid, 0) != 0) return fail("session start");
  step("session thread started");

  if (!phone.wait_state(phonesim::PhoneState::kSwitching, 10000)) return fail("no switch");
  // The accessory protocol has six identification strings, sent before the switch, so they can be
  // read once the phone is switching.
  const auto ids = phone.identification();
  step("identification strings sent: \"%s\" \"%s\" \"%s\" \"%s\" \"%s\" \"%s\"", ids[0].c_str(),
       ids[1].c_str(), ids[2].c_str(), ids[3].c_str(), ids[4].c_str(), ids[5].c_str());
  if (!phone.wait_state(phonesim::PhoneState::kAccessory, 10000)) return fail("not back");
  step("phone back as an accessory");
  // The phone being back on the bus is not enough: the head unit still has to open it.
  if (!wait_until([] { return kl_get_aoa_function() != 0; })) return fail("accessory not open");
  step("accessory opened, function %d", kl_get_aoa_function());
  if (!wait_until([] { return kl_is_running() != 0; })) return fail("receive loop");
  step("session thread running its receive loop");
  if (!wait_status(KSLINK_STATUS_CONNECTED, 0)) return fail("app did not start");
  step("app started: link status %d (%s)", KSLINK_STATUS_CONNECTED,
       kl_status_name(KSLINK_STATUS_CONNECTED));
  // The order matters and || keeps it, stopping at the first failure. That stage has printed its
  // own reason, so fail adds a second, general line.
  if (!show_version_exchange(phone) || !show_mirroring(phone) || !show_frames(phone) ||
      !show_hid_touch_and_keys(phone)) {
    return fail("linked road");
  }

  const char hello[] = "hello from the head unit";
  // strlen leaves out the terminating zero, so 24 bytes are sent.
  if (kl_send_app_data_block_alignment(reinterpret_cast<const uint8_t*>(hello),
                                       static_cast<int>(std::strlen(hello))) != 0) {
    return fail("send app data");
  }
  step("head unit sent app data (%zu bytes)", std::strlen(hello));
  if (!phone.wait_received_app_data(1, 10000)) return fail("phone did not get app data");
  step("phone received app data (%zu bytes) and echoed it",
       phone.received_app_data().front().size());
  // The echo is the first message the head unit receives, which is why the next wait asks for two.
  if (!wait_for([] { return !g_app_messages.empty(); })) return fail("no echo");

  const char from_phone[] = "hello from the phone";
  step("phone sends app data (%zu bytes)", std::strlen(from_phone));
  phone.send_app_data({reinterpret_cast<const uint8_t*>(from_phone), std::strlen(from_phone)});
  if (!wait_for([] { return g_app_messages.size() >= 2; })) return fail("no app data");

  // Last among the stages of this link, because it stops the phone's video and does not start it
  // again.
  if (!show_heartbeat_while_idle(phone)) return fail("idle link");

  step("unplugging the phone");
  phone.unplug();
  // Awaited before kl_link_shutdown, so that the recorded exit type comes from the unplugging and
  // not from the shutdown.
  if (!wait_for([] { return g_exit_type != 0; })) return fail("no end reported");
  kl_link_shutdown();
  // The phone left the bus and no other is on it: the front end hears "no device".
  const int first_end = g_exit_type;

  step("a second phone, whose app leaves the capture to the head unit (capture mode 0)");
  phonesim::PhoneConfig second_cfg;
  second_cfg.capture_mode = 0;
  second_cfg.serial = "SIM0000002";
  phonesim::Phone second(bus, second_cfg);
  second.plug();
  // Clears what the first session left. Otherwise the old connected status and exit type would
  // satisfy the waits below at once. Done before kl_aoa_start so that nothing new is lost.
  g_exit_type = 0;
  forget_statuses();
  kl_session_reset();
  if (kl_aoa_start(second_cfg.vid, second_cfg.pid, 0) != 0) return fail("second session start");
  if (!wait_status(KSLINK_STATUS_CONNECTED, 0)) return fail("second app did not start");
  step("second app started");
  if (!show_event_touch(second)) return fail("event-message touch");
  second.unplug();
  if (!wait_for([] { return g_exit_type != 0; })) return fail("no end reported");
  kl_link_shutdown();
  kl_usb_exit();
  step("done: exit type %d (%s)", first_end, kl_exit_type_name(first_end));
  // Finishing the steps is not enough: both sessions must have ended with KSLINK_NO_DEVICE, as the
  // unplugging should cause. Another exit type in either one makes the walk fail.
  return first_end == KSLINK_NO_DEVICE && g_exit_type == KSLINK_NO_DEVICE ? kExitOk
                                                                          : kExitWalkFailed;
}

}  // namespace demo
