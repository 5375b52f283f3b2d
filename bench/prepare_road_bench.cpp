// The preparation road with the USB 2.0 timing model: a phone seen for the first time (the
// companion app of a few MB installed in parts, the capture helpers provisioned) and the
// same phone attached again, each from the plug to the first frame handed to the frame
// callback, step by step. Median of a few runs with a fresh phone each. Prints figures;
// it is not a test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_state.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_prepare.h"
#include "libkslink/ks_link_session.h"
#include "phonesim/phone.h"
#include "phonesim/standin_files.h"
#include "tests/support/eventually.h"
#include "tests/utils/temp_dir.h"
#include "usb/virtual_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 3;

// Set by the link's callbacks and polled by attach and detach. g_frames only grows, so attach
// compares it with a snapshot; the two flags are cleared at the start of each attach.
std::atomic<uint64_t> g_frames{0};
std::atomic<int> g_mirror{0};
std::atomic<int> g_ended{0};

void on_frame(int, int, int, int, int, void*, int) { ++g_frames; }
void on_status(int status, int) {
  if (status == KSLINK_MIRROR_STATUS_ENABLE) g_mirror = 1;
}
void on_clear(int) { g_ended = 1; }

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Milestones and timed steps of one attach, in milliseconds.
using Figures = std::map<std::string, double>;

// Plugs the phone and records two kinds of figure in f: the numbered milestones are all measured
// from the plug, so each includes the ones before it, while the indented steps are durations of
// their own. Returns false at the first step that fails or times out, leaving f partly filled.
bool attach(phonesim::Phone& phone, Figures& f) {
  g_mirror = 0;
  g_ended = 0;
  // The result is dropped on purpose: it clears out steps left from an earlier attach, so that the
  // call at the end yields this attach's steps.
  kslink::take_prepare_steps();
  const uint64_t frames = g_frames.load();
  const auto start = Clock::now();
  phone.plug();
  if (!kslink::test::eventually([] { return kl_get_device_num() > 0; }, 5000)) return false;
  f["1 phone found"] = ms_since(start);
  const auto& c = phone.config();
  if (kl_aoa_init(c.vid, c.pid, 0) != 0) return false;
  f["2 prepared (ADB, app)"] = ms_since(start);
  if (kl_aoa_start(c.vid, c.pid, 0) != 0) return false;
  if (!phone.wait_state(phonesim::PhoneState::kAccessory, 10000)) return false;
  f["3 switched"] = ms_since(start);
  if (!kslink::test::eventually([] { return g_mirror.load() != 0; }, 30000)) return false;
  f["4 provisioned (status 9)"] = ms_since(start);
  if (!kslink::test::eventually([&] { return g_frames.load() > frames; }, 10000)) return false;
  f["5 first frame drawn"] = ms_since(start);
  // A step name that occurs more than once is summed; a new key starts at 0. The leading blanks
  // sort before digits, so the map lists the steps ahead of the milestones.
  for (const auto& s : kslink::take_prepare_steps()) f["  " + s.name] += s.ms;
  return true;
}

// Waits for the link to report the session's end before shutting it down, so that the next attach
// starts from rest. The shutdown is also done when the wait times out.
bool detach(phonesim::Phone& phone) {
  phone.unplug();
  const bool ended = kslink::test::eventually([] { return g_ended.load() != 0; }, 10000);
  kl_link_shutdown();
  return ended;
}

// Needs at least one value. With three runs it picks the middle one, so 5, 1, 3 gives 3; with an
// even count it would pick the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  kslink::test::TempDir dir;
  phonesim::StandInSet set;
  try {
    set = phonesim::write_stand_in_files(dir.file("services"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stand-in files: %s\n", e.what());
    return 1;
  }
  std::string conf = set.config;
  conf.insert(conf.find("[files_path]\n") + 13,
              "key_path=" + dir.path() + "\ntmp_path=" + dir.path() + "\n");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // link is pointed at it.
  std::ofstream(dir.file("kslink.conf"))
      << "[libforkslink]\nlog_path=" << dir.file("kslink.log") << "\nlogPrint_Flag=1\n"
      << conf;
  setenv("KSLINK_CONF", dir.file("kslink.conf").c_str(), 1);

  auto bus = usb::VirtualBus::create();
  usb::TimingModel timing;
  timing.enabled = true;
  bus->set_timing(timing);
  usb::set_default_context(bus);
  if (kl_usb_init() < 0) return 1;
  // Registered before the first plug, since attach relies on these callbacks for its last two
  // milestones and detach for the end of the session.
  kl_set_frame_callback(on_frame);
  kl_set_connect_status_cbk(on_status);
  kl_set_clear_source_cbk(on_clear);

  std::map<std::string, std::vector<double>> first, second;
  size_t app_bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    phonesim::PhoneConfig config;
    config.app_installed = false;
    config.request_mirroring = true;
    config.adbd.sdk_level = 30;
    phonesim::Phone phone(bus, config);
    Figures a, b;
    // The order matters: the same phone object is attached twice, so what the first attach
    // installed is still there for the second. Evaluation stops at the first failure, and then no
    // table is printed.
    if (!attach(phone, a) || !detach(phone) || !attach(phone, b) || !detach(phone)) {
      std::fprintf(stderr, "run %d failed\n", run);
      return 1;
    }
    // Values are collected by name, so a step that did not occur in some run has fewer values, and
    // its median covers only the runs that had it.
    for (const auto& [k, v] : a) first[k].push_back(v);
    for (const auto& [k, v] : b) second[k].push_back(v);
    if (auto apk = phone.adbd().read_file("/data/app/com.brevant.kslink-1/base.apk")) {
      app_bytes = apk->size();
    }
  }
  kl_usb_exit();
  std::printf(
      "preparation road, USB 2.0 timing model, app of %.1f MB in %d parts, SDK level 30, "
      "median of %d runs (ms from the plug)\n",
      static_cast<double>(app_bytes) / 1e6, 12, kRuns);
  std::printf("%-40s %12s %12s\n", "milestone / step", "first", "second");
  // The rows follow the first attach: a step seen only in the second is not listed, and one
  // missing from the second shows 0.0 there.
  for (const auto& [k, v] : first) {
    const auto it = second.find(k);
    std::printf("%-40s %12.1f %12.1f\n", k.c_str(), median(v),
                it == second.end() ? 0.0 : median(it->second));
  }
  return 0;
}
