// The ADB host under USB faults: the simulated phone's adbd behind the fault-injecting
// host; connect, a shell command, a push and a pull. Each call returns within its bound;
// a call that reports success must have done its work exactly (the command's whole
// output, the file whole on the phone, the file whole here).
#include <memory>
#include <string>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_state.h"
#include "phonesim/phone.h"
#include "tests/adb/adb_host_fixture.h"
#include "tests/fault/fault_run.h"
#include "tests/fault/fault_usb.h"
#include "usb/virtual_bus.h"

namespace {

constexpr int kDefaultSeeds = 8;
constexpr int kRunDeadlineMs = 60000;

// Calls that reported success in all runs: start, shell, push, pull.
struct Reached {
  int start = 0, shell = 0, push = 0, pull = 0;
};

void run(uint64_t seed, const kslink::test::TempDir& local, Reached& reached) {
  adb::reset();
  adb_set_key_dir(adb_test::SharedKeys::get().dir.path().c_str());
  adb::Options o = adb_test::quick_options();
  o.stream_wait_ms = 1000;
  o.auth_wait_ms = 1000;
  adb::set_options(o);
  auto bus = usb::VirtualBus::create();
  faultusb::FaultPlan plan;
  plan.seed = seed;
  plan.per_mille = 20;
  plan.unplug_after_min = 30;
  plan.unplug_after_max = 600;
  auto faults = std::make_shared<faultusb::FaultContext>(bus, plan);
  usb::set_default_context(faults);
  auto phone = std::make_unique<phonesim::Phone>(bus);
  phone->plug();
  ASSERT_TRUE(phone->wait_state(phonesim::PhoneState::kNormal, 5000));

  const std::string counts = "faults so far: ";
  if (if_usb_init() == 0 && if_usb_get_aoa_phone_list(nullptr) >= 1 &&
      if_usb_open_phone_with_adb(0) == 1 && adb_start_server() == 0) {
    ++reached.start;
    std::string out;
    if (adb::shell("echo fault-run", out) == 0) {
      ++reached.shell;
      EXPECT_EQ(out, "fault-run\n") << counts << faults->counts().text();
    }
    const auto data = usb_test::pattern(100000, seed);
    adb_test::spill(local.file("up"), data);
    if (adb_push(local.file("up").c_str(), "/data/local/tmp/up", 0644) == 0) {
      ++reached.push;
      const auto on_phone = phone->adbd().read_file("/data/local/tmp/up");
      ASSERT_TRUE(on_phone.has_value()) << counts << faults->counts().text();
      EXPECT_TRUE(*on_phone == data) << counts << faults->counts().text();
    }
    phone->adbd().write_file("/data/local/tmp/down", data, 0644);
    if (adb_pull("/data/local/tmp/down", local.file("down").c_str()) == 0) {
      ++reached.pull;
      EXPECT_TRUE(adb_test::slurp(local.file("down")) == data) << counts << faults->counts().text();
    }
  }
  adb::reset();
  aoa::layer().reset();
  phone.reset();
  usb::set_default_context(nullptr);
}

TEST(FaultAdb, CallsEndInTimeAndSuccessMeansDone) {
  ASSERT_TRUE(adb_test::SharedKeys::get().key);
  kslink::test::TempDir local;
  Reached reached;
  int runs = 0;
  for (uint64_t seed : faultrun::seeds(kDefaultSeeds)) {
    const std::string what = faultrun::reproduce("FaultAdb", seed);
    SCOPED_TRACE(what);
    faultrun::bounded(what, kRunDeadlineMs, [&] { run(seed, local, reached); });
    if (::testing::Test::HasFailure()) break;
    ++runs;
  }
  std::printf("FaultAdb: %d runs ended cleanly; succeeded: start %d, shell %d, push %d, pull %d\n",
              runs, reached.start, reached.shell, reached.push, reached.pull);
}

}  // namespace
