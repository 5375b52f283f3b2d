// The HID set-up under USB faults: registration and descriptors sent to the simulated
// phone through the fault-injecting host. A set-up that reports success must have left
// both devices whole and parsed on the phone; one that fails says so, in time.
#include <memory>

#include "libaoa/usb_aoa.h"
#include "phonesim/phone.h"
#include "tests/fault/fault_run.h"
#include "tests/fault/fault_usb.h"
#include "usb/virtual_bus.h"

namespace {

constexpr int kDefaultSeeds = 40;
constexpr int kRunDeadlineMs = 20000;

void run(uint64_t seed, int* succeeded) {
  auto bus = usb::VirtualBus::create();
  faultusb::FaultPlan plan;
  plan.seed = seed;
  plan.per_mille = 150;  // a handful of requests per run: faults must be frequent to land
  plan.unplug_after_max = 0;
  faultusb::FaultContext faults(bus, plan);
  phonesim::Phone phone(bus);
  phone.plug();
  ASSERT_TRUE(phone.wait_state(phonesim::PhoneState::kNormal, 5000));
  std::vector<std::shared_ptr<usb::Device>> devices;
  ASSERT_EQ(faults.get_device_list(devices), 1);
  std::shared_ptr<usb::DeviceHandle> handle;
  ASSERT_EQ(devices[0]->open(handle), 0);
  const int r = aoa_hid_device_init(handle.get(), AOA_HID_X_RANGE_OFFSET, AOA_HID_Y_RANGE_OFFSET,
                                    0x04, 0x37, 0x07, 0x7F);
  if (r == 0) {
    ++*succeeded;
    const auto hid = phone.hid_devices();
    ASSERT_EQ(hid.size(), 2u) << "faults: " << faults.counts().text();
    for (const auto& d : hid) {
      EXPECT_TRUE(d.layout.has_value())
          << "device " << d.id << ": " << d.error << "; faults: " << faults.counts().text();
    }
  } else {
    EXPECT_EQ(r, -1);
  }
  handle->close();
}

TEST(FaultHid, SetUpSucceedsWholeOrFails) {
  int runs = 0, succeeded = 0;
  for (uint64_t seed : faultrun::seeds(kDefaultSeeds)) {
    const std::string what = faultrun::reproduce("FaultHid", seed);
    SCOPED_TRACE(what);
    faultrun::bounded(what, kRunDeadlineMs, [&] { run(seed, &succeeded); });
    if (::testing::Test::HasFailure()) break;
    ++runs;
  }
  std::printf("FaultHid: %d runs ended cleanly, %d set-ups succeeded\n", runs, succeeded);
}

}  // namespace
