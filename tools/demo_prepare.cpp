// The demo's preparation road: a phone seen for the first time (no companion app, its app
// leaves the capture to the head unit) is authenticated, gets the app installed, is
// switched, provisioned with the capture helpers and sends frames; unplugged and plugged
// again, nothing is pushed. Both attaches print their step times. The bus behaves like
// USB 2.0 high speed meanwhile.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_adb.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_names.h"
#include "libkslink/ks_link_prepare.h"
#include "libkslink/ks_link_session.h"
#include "phonesim/phone.h"
#include "phonesim/standin_files.h"
#include "platform/platform.h"
#include "tools/demo_common.h"
#include "tools/demo_road.h"
#include "usb/virtual_bus.h"

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;

// Runs one simulated phone through two attaches on the virtual bus and prints how long each stage
// took. The settings are written and the callbacks registered before the phone is plugged; attach
// then drives the stages in order up to the first frame, and detach unplugs and waits for the end
// to be reported. That report arrives in on_clear and reaches detach through the flag and
// condition variable here. Both attaches use the same Phone object, so the second one meets what
// the first left on it.
std::mutex g_mutex;  // guards g_ended
std::condition_variable g_changed;
bool g_ended = false;

void on_clear(int exit_type) {
  step("end reported, exit type %d (%s)", exit_type, kl_exit_type_name(exit_type));
  // The flag is set under the lock and stays set, so detach also sees an end that was reported
  // before it began to wait.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ended = true;
  g_changed.notify_all();
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Adds the stand-in files' settings (written into the demo's folder) to the demo's
// configuration, with the key folder and the marker folder.
bool add_prepare_settings() {
  const char* conf = std::getenv("KSLINK_CONF");
  const std::filesystem::path dir = std::filesystem::path(platform::runtime_dir()) / "demo";
  try {
    const phonesim::StandInSet set = phonesim::write_stand_in_files((dir / "services").string());
    std::string text = set.config;
    const std::string files = "[files_path]\n";
    // Inserting directly after the heading puts both keys into the [files_path] section, whatever
    // sections follow it.
    text.insert(text.find(files) + files.size(),
                "key_path=" + (dir / "key").string() + "\ntmp_path=" + dir.string() + "\n");
    // Appending keeps the settings already in the file; the temporary stream is closed at the end
    // of this statement.
    std::ofstream(conf, std::ios::app) << text;
    step("prepare: %zu stand-in files in %s (app %s, MD5 %s)", set.files.size(), set.folder.c_str(),
         "KSLink.apk", set.apk_md5.c_str());
  } catch (const std::exception& e) {
    step("FAILED: stand-in files: %s", e.what());
    return false;
  }
  return true;
}

void print_steps() {
  for (const auto& s : kslink::take_prepare_steps())
    step("  step %-32s %8.1f ms", s.name.c_str(), s.ms);
}

// One attach, from the plug to the first frame; false after printing what failed.
bool attach(phonesim::Phone& phone, const char* which) {
  forget_statuses();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Cleared before the plug, so that the end of the previous attach cannot satisfy the next
    // detach.
    g_ended = false;
  }
  // Both results are dropped on purpose: leftovers from earlier must not be reported as part of
  // this attach.
  kslink::take_prepare_steps();
  kslink::take_pushed_files();
  // Frames are counted across attaches. If 120 were written before, the wait below is for number
  // 121, so old frames do not count as the first one.
  const uint64_t frames_before = kslink::session().video.buffers.frames_written();
  const auto start = Clock::now();
  phone.plug();
  if (!wait_until([] { return kl_get_device_num() > 0; })) return false;
  // All times are measured from the plug, not from the previous stage: found at 50 ms and prepared
  // at 900 ms means that the preparation took 850 ms.
  const double found = ms_since(start);
  const auto& cfg = phone.config();
  // The preparation comes before kl_aoa_start, while the phone has not yet been switched to
  // accessory mode.
  if (kl_aoa_init(cfg.vid, cfg.pid, 0) != 0) {
    step("FAILED: the %s attach's preparation", which);
    return false;
  }
  const double prepared = ms_since(start);
  if (kl_aoa_start(cfg.vid, cfg.pid, 0) != 0) return false;
  if (!phone.wait_state(phonesim::PhoneState::kAccessory, 10000)) return false;
  const double switched = ms_since(start);
  if (!wait_status(KSLINK_STATUS_CONNECTED, 0)) return false;
  const double app = ms_since(start);
  if (!wait_status(KSLINK_MIRROR_STATUS_ENABLE, 0, 30000)) return false;
  const double provisioned = ms_since(start);
  if (!kslink::session().video.buffers.wait_written(frames_before + 1, 10000)) return false;
  const double frame = ms_since(start);
  const auto pushed = kslink::take_pushed_files();
  step("%s attach: app %s, %zu files pushed", which, phone.running_app_package().c_str(),
       pushed.size());
  for (const auto& p : pushed) step("  pushed %s", p.c_str());
  step("%s attach, from the plug:", which);
  step("  phone found                          %8.1f ms", found);
  step("  prepared (ADB, app)                  %8.1f ms", prepared);
  step("  switched to accessory                %8.1f ms", switched);
  step("  app started                          %8.1f ms", app);
  step("  provisioned, mirroring available     %8.1f ms", provisioned);
  step("  first frame                          %8.1f ms", frame);
  step("%s attach, timed steps of the preparation:", which);
  print_steps();
  return true;
}

bool detach(phonesim::Phone& phone) {
  phone.unplug();
  std::unique_lock<std::mutex> lock(g_mutex);
  // Waits at most 10 seconds; the predicate covers both an early report and a spurious wake-up.
  const bool ended = g_changed.wait_for(lock, std::chrono::seconds(10), [] { return g_ended; });
  // on_clear takes the same mutex, so it is released before the shutdown, which also runs when no
  // end was reported.
  lock.unlock();
  kl_link_shutdown();
  return ended;
}

}  // namespace

int run_prepare_road() {
  step("a phone seen for the first time: no companion app, capture by the head unit");
  if (!add_prepare_settings()) return kExitWalkFailed;
  auto bus = usb::VirtualBus::shared();
  usb::set_default_context(bus);
  usb::TimingModel timing;
  // Timing is switched on for the shared bus, so the measured steps include simulated transfer
  // times.
  timing.enabled = true;
  bus->set_timing(timing);
  if (kl_usb_init() < 0) return kExitWalkFailed;
  kl_set_connect_status_cbk(on_status);
  kl_set_clear_source_cbk(on_clear);

  phonesim::PhoneConfig config;
  config.serial = "SIM0000004";
  config.app_installed = false;
  config.request_mirroring = true;
  config.adbd.sdk_level = 30;
  phonesim::Phone phone(bus, config);
  int code = kExitOk;
  // The conditions short-circuit: a failed attach skips its detach, and the second round runs only
  // if the first passed completely.
  if (!attach(phone, "first") || !detach(phone)) {
    step("FAILED: the first attach");
    code = kExitWalkFailed;
  } else if (!attach(phone, "second") || !detach(phone)) {
    step("FAILED: the second attach");
    code = kExitWalkFailed;
  }
  // Reached after success and failure alike; the callback and the timing belong to shared state
  // and are reset before returning.
  kl_set_clear_source_cbk(nullptr);
  bus->set_timing({});
  kl_usb_exit();
  return code;
}

}  // namespace demo
