// Touch latency on the virtual bus, from a press at the input entry point to the simulated
// phone: on the HID path until the phone decoded the contact, on the event-message path
// until the phone's app holds the block. The baseline in the same run is one bare HID
// control request. Prints p50 and p99 in microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "libaoa/usb_aoa.h"
#include "libkslink/ks_link_input.h"
#include "phonesim/phone.h"
#include "usb/virtual_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
// The event-message rounds run half as many, 150, so their percentiles rest on fewer samples than
// the other two rows.
constexpr int kRounds = 300;
constexpr int kWaitMs = 5000;

// The session as input sees it: sends go straight to the accessory's bulk OUT endpoint.
class BenchEnv : public kslink::InputEnv {
 public:
  // Starts at 2 for the HID rounds. main stores 0 before the event-message rounds, so one
  // LinkInput takes both paths in turn without being set up again.
  std::atomic<uint32_t> mode{2};
  uint32_t capture_mode() override { return mode.load(); }
  kslink::InputScreen screen() override { return {1080, 1920, 0}; }
  bool capture_video() override { return false; }
  // The transferred count is required by the call but not passed on; LinkInput gets only the
  // call's result.
  int send_block(std::span<const uint8_t, 512> block) override {
    int count = 0;
    return if_aoa_accessory_sendata2(block.data(), 512, &count, 1);
  }
};

struct Percentiles {
  double p50 = 0, p99 = 0;
};

// Takes the values by copy, so sorting leaves the caller's order alone. The index is cut down, not
// rounded: with 300 values p50 is element 149 (149.5) and p99 is element 296 (296.01).
Percentiles percentiles(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
  };
  return {at(0.50), at(0.99)};
}

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Polls with a yield instead of a sleep, because the caller's timer is running and a sleep's
// granularity would end up in the latency. The count is tested before the deadline, so blocks that
// are already there succeed at once.
bool wait_other_blocks(phonesim::Phone& phone, size_t n) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (phone.received_other_blocks().size() < n) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void print(const char* name, const std::vector<double>& us) {
  const Percentiles p = percentiles(us);
  std::printf("%-40s p50 %8.1f us   p99 %8.1f us   (%zu rounds)\n", name, p.p50, p.p99, us.size());
}

}  // namespace

// The virtual bus has to be the default context before if_usb_init, so that the USB layer comes up
// on it. Each set-up step needs the one before it, and a failed one ends the bench with status 1
// and no figures.
int main() {
  auto bus = usb::VirtualBus::create();
  usb::set_default_context(bus);
  if (if_usb_init() != 0) return 1;
  auto phone = std::make_unique<phonesim::Phone>(bus);
  phone->plug();
  const char* strings[] = {phone->config().app_filter_manufacturer.c_str(),
                           phone->config().app_filter_model.c_str(),
                           "bench",
                           "1.0",
                           "",
                           "0"};
  if (if_usb_set_phone(phone->config().vid, phone->config().pid) != 0 ||
      if_usb_open_phone(0) != 0) {
    return 1;
  }
  // The accessory protocol wants the identification strings before the start request. The first
  // two are taken from the phone's own app filter, so that they match what its app accepts.
  for (int i = 0; i < 6; ++i) if_aoa_set_identify(0, i, strings[i]);
  if (if_aoa_start_accessoryMode(0) != 0 ||
      !phone->wait_state(phonesim::PhoneState::kAccessory, kWaitMs)) {
    std::fprintf(stderr, "phone did not switch to accessory mode\n");
    return 1;
  }
  // The accessory is a new device on the bus after the switch, so its endpoints are opened only
  // once the phone has reported the accessory state.
  int function = 0;
  if (if_usb_aoa_init(0, &function) != 0) return 1;

  // LinkInput holds a pointer to env, so env is declared first and is destroyed last.
  BenchEnv env;
  kslink::LinkInput input(&env);
  input.session_start();
  if (input.hid_device_init(1080, 1920) != 0) return 1;

  std::vector<double> control, hid, event;
  const uint8_t released = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    if (if_aoa_send_hid_event(AOA_HID_KEYS_ID, &released, 1) != 1) return 1;
    control.push_back(micros_since(t0));
  }
  // Each round adds two contacts to the phone's running total, so round i waits for 2i+1 after the
  // press and 2i+2 after the release: 1 and 2 in the first round, 599 and 600 in the last. Only
  // the press is timed. Waiting for the release keeps it from overlapping the next press.
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    input.touch_press(540, 960, 1, 0);
    if (!phone->wait_hid_touches(2 * static_cast<size_t>(i) + 1, kWaitMs)) return 1;
    hid.push_back(micros_since(t0));
    input.touch_release(540, 960, 1, 0);
    if (!phone->wait_hid_touches(2 * static_cast<size_t>(i) + 2, kWaitMs)) return 1;
  }
  env.mode = 0;
  // Blocks that reached the phone before this point stay in its list, so the targets below count
  // from this base.
  const size_t base = phone->received_other_blocks().size();
  for (int i = 0; i < kRounds / 2; ++i) {
    const auto t0 = Clock::now();
    input.touch_press(540, 960, 1, 0);
    if (!wait_other_blocks(*phone, base + 2 * static_cast<size_t>(i) + 1)) return 1;
    event.push_back(micros_since(t0));
    input.touch_release(540, 960, 1, 0);
    if (!wait_other_blocks(*phone, base + 2 * static_cast<size_t>(i) + 2)) return 1;
  }
  // Input is shut down while the accessory is still open, since its sends go through env to that
  // endpoint.
  input.shutdown();

  print("baseline: one HID control request", control);
  print("HID path: press -> contact decoded", hid);
  print("event path: press -> block at the app", event);

  if_usb_aoa_exit();
  if_usb_exit();
  phone.reset();
  usb::set_default_context(nullptr);
  return 0;
}
