// Unplugging the simulated phone in every state: it leaves the bus at once, cancels a
// pending re-attach and joins every thread it started.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "phonesim/phone.h"
#include "tests/phonesim/host_side.h"

namespace phonesim_test {
namespace {

using phonesim::Phone;
using phonesim::PhoneConfig;
using phonesim::PhoneState;

// Threads of this process, as /proc/self/task lists them. Linux may still list a thread
// for a moment after it was joined, so a count is waited for, with a deadline.
int thread_count() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

constexpr auto kThreadsSettle = std::chrono::seconds(5);

// Polls `done` until it holds or the deadline passes; /proc gives no notice to wait on.
bool poll_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kThreadsSettle;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A sanitizer starts a helper thread of its own with the first thread the process
// creates, so the baseline is taken after one thread came and went, and was gone from
// the listing.
int baseline_thread_count() {
  pid_t tid = 0;
  std::thread([&tid] { tid = ::gettid(); }).join();
  const std::string entry = "/proc/self/task/" + std::to_string(tid);
  EXPECT_TRUE(poll_until([&] { return ::access(entry.c_str(), F_OK) != 0; }));
  return thread_count();
}

// The thread count once it came back to `expected`, else the last count seen.
int thread_count_settled(int expected) {
  int n = 0;
  poll_until([&] { return (n = thread_count()) == expected; });
  return n;
}

class PhoneLifecycleTest : public ::testing::Test {
 protected:
  std::shared_ptr<usb::VirtualBus> bus_ = usb::VirtualBus::create();
};

// Drives a freshly plugged phone to a state; host handles it needs stay in `keep`.
struct StateCase {
  const char* name;
  PhoneConfig config;
  std::function<void(Phone&, usb::VirtualBus&, std::vector<std::shared_ptr<usb::DeviceHandle>>&)>
      reach;
  PhoneState state;
};

void switch_phone(Phone& phone, usb::VirtualBus& bus,
                  const std::array<std::string, 6>& strings = kHeadUnitStrings) {
  auto h = open_device(bus, phone.config().vid, phone.config().pid);
  ASSERT_TRUE(h);
  start_accessory(*h, strings, false);
}

PhoneConfig slow_switch() {
  PhoneConfig c;
  c.reenumerate_delay_ms = 600000;
  return c;
}

TEST_F(PhoneLifecycleTest, UnplugInEveryStateLeavesNothingBehind) {
  using Keep = std::vector<std::shared_ptr<usb::DeviceHandle>>;
  const StateCase cases[] = {
      {"normal", {}, [](Phone&, usb::VirtualBus&, Keep&) {}, PhoneState::kNormal},
      {"switching", slow_switch(), [](Phone& p, usb::VirtualBus& b, Keep&) { switch_phone(p, b); },
       PhoneState::kSwitching},
      {"accessory without app",
       {},
       [](Phone& p, usb::VirtualBus& b, Keep&) {
         auto strings = kHeadUnitStrings;
         strings[1] = "OTHER";
         switch_phone(p, b, strings);
       },
       PhoneState::kAccessory},
      {"app reading",
       {},
       [](Phone& p, usb::VirtualBus& b, Keep&) {
         switch_phone(p, b);
         ASSERT_TRUE(p.wait_app_running(kWaitMs));
       },
       PhoneState::kAccessory},
      {"app blocked sending an echo",
       {},
       [](Phone& p, usb::VirtualBus& b, Keep& keep) {
         b.set_queue_limit(4096);
         switch_phone(p, b);
         ASSERT_TRUE(p.wait_state(PhoneState::kAccessory, kWaitMs));
         HostLink link = open_link(b, 0x2D01);
         ASSERT_TRUE(link.handle);
         keep.push_back(link.handle);
         // The app status fills 512 of the 4096 bytes of the IN queue and the host never
         // reads, so the 4096-byte echo of this message cannot leave the phone.
         ASSERT_EQ(link.write(app_data(pattern_bytes(3584))), 0);
         ASSERT_TRUE(p.wait_received_app_data(1, kWaitMs));
       },
       PhoneState::kAccessory},
  };
  const int baseline = baseline_thread_count();
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Keep keep;
    {
      Phone phone(bus_, c.config);
      phone.plug();
      ASSERT_NO_FATAL_FAILURE(c.reach(phone, *bus_, keep));
      ASSERT_TRUE(phone.wait_state(c.state, kWaitMs)) << phonesim::to_string(phone.state());
      phone.unplug();
      EXPECT_EQ(phone.state(), PhoneState::kUnplugged);
      EXPECT_EQ(bus_->device_count(), 0u);  // also no re-attach pending
      EXPECT_FALSE(phone.app_running());
      EXPECT_EQ(thread_count_settled(baseline), baseline);
      for (auto& h : keep) {
        uint8_t b[2];
        EXPECT_EQ(h->control_transfer(0xC0, 51, 0, 0, b, 2, 100), usb::kErrorNoDevice);
      }

      // The same phone plugs in again as new.
      phone.plug();
      EXPECT_EQ(phone.state(), PhoneState::kNormal);
      EXPECT_EQ(bus_->device_count(), 1u);
      ASSERT_NO_FATAL_FAILURE(c.reach(phone, *bus_, keep));
      ASSERT_TRUE(phone.wait_state(c.state, kWaitMs));
    }  // the destructor unplugs
    EXPECT_EQ(bus_->device_count(), 0u);
    EXPECT_EQ(thread_count_settled(baseline), baseline);
    bus_->set_queue_limit(usb::kDefaultEndpointBuffer);
  }
}

TEST_F(PhoneLifecycleTest, VanishKnobs) {
  const int baseline = baseline_thread_count();
  {
    // Leaves on "start accessory" and stays away.
    Phone phone(bus_);
    phone.set_vanish_on_start_accessory(true);
    phone.plug();
    ASSERT_NO_FATAL_FAILURE(switch_phone(phone, *bus_));
    ASSERT_TRUE(phone.wait_state(PhoneState::kUnplugged, kWaitMs));
    EXPECT_EQ(bus_->device_count(), 0u);
    EXPECT_EQ(phone.control_requests().back().setup.request, 53);
  }
  {
    // Comes back as an accessory, starts its app, then leaves.
    Phone phone(bus_);
    phone.set_vanish_after_reenumerate_ms(100);
    phone.plug();
    ASSERT_NO_FATAL_FAILURE(switch_phone(phone, *bus_));
    ASSERT_TRUE(phone.wait_state(PhoneState::kAccessory, kWaitMs));
    HostLink link = open_link(*bus_, 0x2D01);
    ASSERT_TRUE(link.handle);
    HostLink::Message status;
    ASSERT_EQ(link.read_message(status), usb::kSuccess);
    ASSERT_TRUE(phone.wait_state(PhoneState::kUnplugged, kWaitMs));
    EXPECT_EQ(link.read_message(status), usb::kErrorNoDevice);
    EXPECT_EQ(bus_->device_count(), 0u);
    EXPECT_FALSE(phone.app_running());
  }
  {
    // Leaves in the middle of an app-data payload, once the host took what was sent.
    Phone phone(bus_);
    phone.plug();
    ASSERT_NO_FATAL_FAILURE(switch_phone(phone, *bus_));
    ASSERT_TRUE(phone.wait_state(PhoneState::kAccessory, kWaitMs));
    HostLink link = open_link(*bus_, 0x2D01);
    ASSERT_TRUE(link.handle);
    HostLink::Message status;
    ASSERT_EQ(link.read_message(status), usb::kSuccess);
    int rc = -1;
    std::thread app([&] { rc = phone.send_app_data_then_vanish(pattern_bytes(2000), 1024); });
    std::vector<uint8_t> header;
    EXPECT_EQ(link.read(header, 512), usb::kSuccess);
    EXPECT_EQ(be32(header, 64), 2000u);
    std::vector<uint8_t> payload(2048);
    int moved = 0;
    EXPECT_EQ(link.handle->bulk_transfer(phonesim::kAccessoryEndpointIn, payload.data(), 2048,
                                         &moved, kWaitMs),
              usb::kErrorNoDevice);
    EXPECT_EQ(moved, 1024);
    app.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(phone.state(), PhoneState::kUnplugged);
    EXPECT_EQ(bus_->device_count(), 0u);
  }
  EXPECT_EQ(thread_count_settled(baseline), baseline);
}

}  // namespace
}  // namespace phonesim_test
