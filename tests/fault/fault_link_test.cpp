// The link session under USB faults: the simulated phone behind the fault-injecting host,
// a session started and left to run (mirroring video, heartbeats) until the faults or the
// plan's unplugging end it. Every run must report the session's end exactly once, within
// its bound, and leave no thread of the link behind.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "libkslink/ks_link.h"
#include "libkslink/ks_link_session.h"
#include "libkslink_utils/src/kslink_util_log.h"
#include "phonesim/phone.h"
#include "tests/fault/fault_run.h"
#include "tests/fault/fault_usb.h"
#include "usb/virtual_bus.h"

namespace {

constexpr int kDefaultSeeds = 6;
constexpr int kRunDeadlineMs = 60000;
// Shorter than the run's deadline, so a session that reports no end fails an expectation that
// prints the fault counts, before bounded() aborts the program.
constexpr int kEndWaitMs = 20000;

// What the link's callbacks reported. Both vectors are touched only with mu held.
struct Ends {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> clear_sources;
  std::vector<std::pair<int, int>> statuses;
};
// The callbacks are plain functions with no context argument, so they reach the record through
// this one static. It outlives a run, which is why run() clears it first.
Ends& ends() {
  static Ends e;
  return e;
}
void on_clear_source(int exit_type) {
  std::lock_guard lock(ends().mu);
  ends().clear_sources.push_back(exit_type);
  ends().cv.notify_all();
}
// No notify here: run() waits only for a clear-source report and reads the statuses after
// shutdown.
void on_status(int status, int detail) {
  std::lock_guard lock(ends().mu);
  ends().statuses.emplace_back(status, detail);
}
// Asks for at least one byte, since malloc(0) may return null, which would look like a failed
// allocation.
void* on_alloc(int length) { return std::malloc(length > 0 ? static_cast<size_t>(length) : 1); }
void on_message(void* buffer, int) { std::free(buffer); }

class FaultLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("kslink_fault_link_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "kslink.conf") << "[global_cfg]\nversion=1.0\n";
    setenv("KSLINK_CONF", (dir_ / "kslink.conf").c_str(), 1);
    unsetenv("KSLINK_DEBUG");
    kslink_log_deinit();
    kslink_log_init((dir_ / "kslink.log").c_str(), 255);
  }
  void TearDown() override {
    kslink_log_deinit();
    std::error_code ec;
    // After a failure the directory stays, with the log of the failing run in it.
    if (!HasFailure()) std::filesystem::remove_all(dir_, ec);
  }

  // One session under the plan of this seed; true when it connected before it ended.
  void run(uint64_t seed, bool* connected) {
    auto bus = usb::VirtualBus::create();
    faultusb::FaultPlan plan;
    plan.seed = seed;
    // The phone goes away at a bulk IN transfer numbered from 20 to 400, picked by the seed, or at
    // the first transfer more than 3000 ms after the first one, whichever comes first. The time
    // limit ends sessions with too little traffic to reach the count.
    plan.unplug_after_min = 20;
    plan.unplug_after_max = 400;
    plan.unplug_after_ms = 3000;
    auto faults = std::make_shared<faultusb::FaultContext>(bus, plan);
    // Set before kl_usb_init so that the link's USB calls go through the plan. The phone below is
    // built on the bare bus, so only the host's side meets faults.
    usb::set_default_context(faults);
    {
      std::lock_guard lock(ends().mu);
      ends().clear_sources.clear();
      ends().statuses.clear();
    }
    phonesim::PhoneConfig config;
    config.reenumerate_delay_ms = 5;
    config.request_mirroring = true;
    config.send_timeout_ms = 500;
    config.video.frame_width = 64;
    config.video.frame_height = 128;
    config.video.fps = 100;
    auto phone = std::make_unique<phonesim::Phone>(bus, config);
    phone->plug();
    ASSERT_TRUE(phone->wait_state(phonesim::PhoneState::kNormal, 5000));

    ASSERT_GE(kl_usb_init(), 0);
    kl_set_connect_status_cbk(on_status);
    kl_set_clear_source_cbk(on_clear_source);
    kl_set_app_msg_cbk(on_alloc, on_message);
    kl_set_upgrade_msg_cbk(on_alloc, on_message);
    kl_session_reset();
    kslink::LinkSession& s = kslink::session();
    s.timings.app_start_ms = 1500;
    s.timings.heartbeat_rsp_ms = 500;
    s.timings.no_device_check_ms = 10;
    s.timings.video_read_pause_ms = 10;
    s.video.set_period_ms(5);
    video_thread_start();

    ASSERT_EQ(kl_aoa_start(config.vid, config.pid, 0), 0);
    {
      std::unique_lock lock(ends().mu);
      // The predicate is checked before waiting, so an end reported before this point is not
      // missed.
      EXPECT_TRUE(ends().cv.wait_for(lock, std::chrono::milliseconds(kEndWaitMs),
                                     [] { return !ends().clear_sources.empty(); }))
          << "no end reported; faults: " << faults->counts().text();
    }
    // Shutdown comes before the count below, so a second end reported while the link is taken down
    // fails the test too.
    kl_link_shutdown();
    EXPECT_EQ(s.live_threads(), 0);
    {
      std::lock_guard lock(ends().mu);
      EXPECT_EQ(ends().clear_sources.size(), 1u) << "faults: " << faults->counts().text();
      // Connecting may be followed by other statuses, so a match anywhere in the list counts.
      for (const auto& st : ends().statuses) *connected |= st.first == KSLINK_STATUS_CONNECTED;
    }
    phone.reset();
    kl_usb_exit();
    usb::set_default_context(nullptr);
  }

  std::filesystem::path dir_;
};

TEST_F(FaultLink, EverySessionEndsOnceUnderFaults) {
  int runs = 0, connected = 0;
  for (uint64_t seed : faultrun::seeds(kDefaultSeeds)) {
    const std::string what = faultrun::reproduce("FaultLink", seed);
    SCOPED_TRACE(what);
    bool up = false;
    faultrun::bounded(what, kRunDeadlineMs, [&] { run(seed, &up); });
    // An ASSERT that fails in run() returns past its teardown, so no other seed starts on what it
    // left behind.
    if (HasFailure()) break;
    ++runs;
    connected += up ? 1 : 0;
  }
  std::printf("FaultLink: %d runs ended cleanly, %d of them after the app connected\n", runs,
              connected);
}

}  // namespace
