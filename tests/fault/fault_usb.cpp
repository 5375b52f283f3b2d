/*
 * Wraps a USB context so that transfers fail by a plan that a seed decides. The context wraps the
 * devices it lists or announces, a device wraps the handles it opens, and all of them share one
 * FaultState. Each control or bulk transfer asks that state for its fault, then returns an error,
 * alters the transfer or passes it on. Once the state is unplugged it stays so: transfers and
 * other device calls return the no-device error and the device list is empty, while closing a
 * handle still goes through.
 */
#include "tests/fault/fault_usb.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace faultusb {

const char* fault_name(Fault f) {
  // Indexed by the enum's value, so the names must stay in the order of Fault.
  static constexpr const char* kNames[] = {"none",     "io",    "timeout", "pipe",
                                           "overflow", "short", "delay",   "unplug"};
  return kNames[static_cast<size_t>(f)];
}

std::string FaultCounts::text() const {
  std::string out;
  // Starts at 1 because index 0 is the fault "none", which is never counted.
  for (size_t i = 1; i < by_kind.size(); ++i) {
    if (by_kind[i].load() == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::string(fault_name(static_cast<Fault>(i))) + " " + std::to_string(by_kind[i].load());
  }
  return out.empty() ? "no faults" : out;
}

namespace {

// splitmix64: a well-mixed 64-bit value from any 64-bit value.
uint64_t mix(uint64_t x) {
  // Without this addition 0 would map to 0, since the shifts and multiplications below keep it.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// The plan and the record of what it did; shared by the context, its devices and handles.
class FaultState {
 public:
  explicit FaultState(FaultPlan plan) : plan_(plan) {
    // The number of possible unplug points, both ends included: 30 to 600 gives 571. A maximum
    // below the minimum still leaves one, the minimum; a maximum of 0 or less turns unplugging by
    // count off, and unplug_at_ becomes -1.
    const uint64_t span =
        plan.unplug_after_max > 0
            ? static_cast<uint64_t>(std::max(1, plan.unplug_after_max - plan.unplug_after_min + 1))
            : 0;
    unplug_at_ = span > 0 ? plan.unplug_after_min + static_cast<int>(mix(plan.seed) % span) : -1;
  }

  // The fault for the next transfer on `channel` (an endpoint, or 0x100 + a control
  // request), with a value for its details (delay, short length).
  Fault next(int channel, bool bulk_in, uint64_t* detail) {
    uint64_t n;
    {
      std::lock_guard lock(mu_);
      // Transfers are numbered per channel, so the fault drawn for one depends on its place on its
      // own channel and not on how threads using other channels interleave.
      n = sequence_[channel]++;
      if (!first_.has_value()) first_ = std::chrono::steady_clock::now();
      // Counts bulk IN transfers of all endpoints together. The transfer that reaches unplug_at_
      // already fails: with 30, 29 can go through and the 30th finds the device gone.
      if (bulk_in && unplug_at_ >= 0 && ++bulk_in_count_ >= unplug_at_) unplugged_ = true;
      // The clock starts at the first transfer and is read only when another begins, so an idle
      // link is not unplugged by time alone.
      if (plan_.unplug_after_ms > 0 && std::chrono::steady_clock::now() - *first_ >
                                           std::chrono::milliseconds(plan_.unplug_after_ms)) {
        unplugged_ = true;
      }
    }
    if (unplugged_.load()) return count(Fault::kUnplug);
    // The channel fills the upper half and the number the lower, so different transfers give
    // different inputs to mix. The same seed, channel and number draw the same fault again, which
    // makes a run repeatable.
    const uint64_t r = mix(plan_.seed ^ mix(static_cast<uint64_t>(channel) << 32 | n));
    *detail = mix(r);
    // The last three digits decide whether there is a fault, the digits above them which one. With
    // per_mille 20, r = 14015 gives 15, below 20, so a fault; 14 % 6 is 2, and 1 + 2 is the pipe
    // error. Unplug is never drawn here.
    if (static_cast<int>(r % 1000) >= plan_.per_mille) return Fault::kNone;
    return count(static_cast<Fault>(1 + (r / 1000) % 6));  // io .. delay
  }
  Fault count(Fault f) {
    // Every transfer after the unplugging comes through here, but the unplugging is counted once.
    if (f == Fault::kUnplug && unplug_counted_.exchange(true)) return f;
    ++counts_.by_kind[static_cast<size_t>(f)];
    return f;
  }
  bool unplugged() const { return unplugged_.load(); }
  const FaultPlan& plan() const { return plan_; }
  FaultCounts counts_;

 private:
  const FaultPlan plan_;
  std::mutex mu_;  // guards sequence_, first_, bulk_in_count_
  std::map<int, uint64_t> sequence_;
  std::optional<std::chrono::steady_clock::time_point> first_;
  int bulk_in_count_ = 0;
  int unplug_at_ = -1;
  // Atomic because the handles and devices read it without taking mu_.
  std::atomic<bool> unplugged_{false};
  std::atomic<bool> unplug_counted_{false};
};

namespace {

void pause(uint64_t detail, const FaultPlan& plan) {
  if (plan.max_delay_ms > 0) {
    // The limit is included: 20 gives a pause of 0 to 20 ms. With a limit of 0 the fault is still
    // counted but does not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(detail % (plan.max_delay_ms + 1)));
  }
}

class FaultDevice;

// The error a fault returns at once, before the transfer; 0 for a fault that acts on the
// transfer itself. An overflow returns `overflow` (0: it acts on an IN transfer's data).
int error_of(Fault f, int overflow) {
  switch (f) {
    case Fault::kUnplug:
      return usb::kErrorNoDevice;
    case Fault::kIo:
      return usb::kErrorIo;
    case Fault::kTimeout:
      return usb::kErrorTimeout;
    case Fault::kPipe:
      return usb::kErrorPipe;
    case Fault::kOverflow:
      return overflow;
    // None, short and delay return 0, which the callers take as "go on to the transfer"; a kind
    // added to Fault lands here too until it gets a case.
    default:
      return 0;
  }
}

// A handle whose control and bulk transfers draw faults. Its other calls, close() and device()
// aside, fail only once the device is unplugged, and draw nothing from the plan.
class FaultHandle : public usb::DeviceHandle {
 public:
  FaultHandle(std::shared_ptr<usb::DeviceHandle> inner, std::shared_ptr<usb::Device> device,
              std::shared_ptr<FaultState> state)
      : inner_(std::move(inner)), device_(std::move(device)), state_(std::move(state)) {}

  // Gives the wrapped device, so a caller that goes from handle to device and opens it again stays
  // under the plan.
  std::shared_ptr<usb::Device> device() override { return device_; }
  void close() override { inner_->close(); }
  int get_configuration(int& config) override {
    return gone() ? usb::kErrorNoDevice : inner_->get_configuration(config);
  }
  int set_configuration(int config) override {
    return gone() ? usb::kErrorNoDevice : inner_->set_configuration(config);
  }
  int claim_interface(int n) override {
    return gone() ? usb::kErrorNoDevice : inner_->claim_interface(n);
  }
  int release_interface(int n) override {
    return gone() ? usb::kErrorNoDevice : inner_->release_interface(n);
  }
  int kernel_driver_active(int n) override {
    return gone() ? usb::kErrorNoDevice : inner_->kernel_driver_active(n);
  }
  int detach_kernel_driver(int n) override {
    return gone() ? usb::kErrorNoDevice : inner_->detach_kernel_driver(n);
  }
  int set_interface_alt_setting(int n, int alt) override {
    return gone() ? usb::kErrorNoDevice : inner_->set_interface_alt_setting(n, alt);
  }
  int reset_device() override { return gone() ? usb::kErrorNoDevice : inner_->reset_device(); }
  int get_string_descriptor_ascii(uint8_t index, unsigned char* data, int length) override {
    return gone() ? usb::kErrorNoDevice : inner_->get_string_descriptor_ascii(index, data, length);
  }

  int control_transfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                       uint8_t* data, uint16_t length, unsigned timeout_ms) override {
    uint64_t detail = 0;
    // Adding 0x100 keeps request numbers apart from endpoint addresses, which fit in one byte; a
    // request and an endpoint with the same number have separate sequences.
    const Fault fault = state_->next(0x100 + request, false, &detail);
    if (const int error = error_of(fault, usb::kErrorOverflow)) return error;
    switch (fault) {
      case Fault::kShort: {
        // The device takes (or gives) only part of the data stage.
        const auto part = static_cast<uint16_t>(length > 0 ? detail % length : 0);
        // part is less than length, or 0 when there is no data stage. The result is passed on as
        // it is, so the caller has to compare the count with what it asked for.
        return inner_->control_transfer(request_type, request, value, index, data, part,
                                        timeout_ms);
      }
      case Fault::kDelay:
        pause(detail, state_->plan());
        break;
      default:
        break;
    }
    return inner_->control_transfer(request_type, request, value, index, data, length, timeout_ms);
  }

  int bulk_transfer(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                    unsigned timeout_ms) override {
    *transferred = 0;
    const bool in = (endpoint & usb::kEndpointIn) != 0;
    uint64_t detail = 0;
    const Fault fault = state_->next(endpoint, in, &detail);
    // An IN overflow gets 0 here and is handled below, because data must first be read to be lost.
    // An OUT transfer has no such case, so it fails with an I/O error and sends nothing.
    if (const int error = error_of(fault, in ? 0 : usb::kErrorIo)) return error;
    switch (fault) {
      case Fault::kOverflow: {
        // A packet bigger than the room: its bytes are lost.
        int moved = 0;
        // The count goes to a local, so the caller sees 0 bytes transferred although the phone's
        // data has been taken from the endpoint.
        const int r = inner_->bulk_transfer(endpoint, data, length, &moved, timeout_ms);
        // If nothing arrived there was nothing to overflow, and the inner result stands.
        return r == usb::kSuccess && moved > 0 ? usb::kErrorOverflow : r;
      }
      case Fault::kShort: {
        // At least one byte and less than the whole: with length 5 and detail 10, 1 + 10 % 4 is 3.
        // A length of 1 or 0 cannot be cut and goes whole, which also avoids dividing by zero.
        const int part = length > 1 ? 1 + static_cast<int>(detail % (length - 1)) : length;
        if (in) return inner_->bulk_transfer(endpoint, data, part, transferred, timeout_ms);
        // Part of the data went before the time-out.
        const int r = inner_->bulk_transfer(endpoint, data, part, transferred, timeout_ms);
        // The caller gets a time-out together with the count of bytes that did go, so it must read
        // *transferred even on this error. A transfer that could not be cut stays a success.
        return r == usb::kSuccess && *transferred < length ? usb::kErrorTimeout : r;
      }
      case Fault::kDelay:
        pause(detail, state_->plan());
        break;
      default:
        break;
    }
    return inner_->bulk_transfer(endpoint, data, length, transferred, timeout_ms);
  }

 private:
  bool gone() const { return state_->unplugged(); }

  std::shared_ptr<usb::DeviceHandle> inner_;
  std::shared_ptr<usb::Device> device_;
  std::shared_ptr<FaultState> state_;
};

// Must be owned by a shared_ptr, because open() passes shared_from_this() to the handle, which
// keeps the device alive for as long as the handle is.
class FaultDevice : public usb::Device, public std::enable_shared_from_this<FaultDevice> {
 public:
  FaultDevice(std::shared_ptr<usb::Device> inner, std::shared_ptr<FaultState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  uint8_t bus_number() const override { return inner_->bus_number(); }
  uint8_t address() const override { return inner_->address(); }
  int get_device_descriptor(usb::DeviceDescriptor& out) override {
    return state_->unplugged() ? usb::kErrorNoDevice : inner_->get_device_descriptor(out);
  }
  int get_active_config_descriptor(usb::ConfigDescriptor& out) override {
    return state_->unplugged() ? usb::kErrorNoDevice : inner_->get_active_config_descriptor(out);
  }
  int open(std::shared_ptr<usb::DeviceHandle>& out) override {
    // out is set only on success; on an error the caller's pointer is left as it was.
    if (state_->unplugged()) return usb::kErrorNoDevice;
    std::shared_ptr<usb::DeviceHandle> handle;
    const int r = inner_->open(handle);
    if (r != usb::kSuccess) return r;
    out = std::make_shared<FaultHandle>(std::move(handle), shared_from_this(), state_);
    return usb::kSuccess;
  }

 private:
  std::shared_ptr<usb::Device> inner_;
  std::shared_ptr<FaultState> state_;
};

}  // namespace

FaultContext::FaultContext(std::shared_ptr<usb::Context> inner, FaultPlan plan)
    : inner_(std::move(inner)), state_(std::make_shared<FaultState>(plan)) {}

FaultContext::~FaultContext() = default;

const char* FaultContext::backend_name() const { return "fault"; }

int FaultContext::get_device_list(std::vector<std::shared_ptr<usb::Device>>& out) {
  out.clear();
  // An unplugged plan looks like an empty bus, not an error, and hides any other device on the bus
  // as well.
  if (state_->unplugged()) return 0;
  std::vector<std::shared_ptr<usb::Device>> inner;
  const int r = inner_->get_device_list(inner);
  if (r < 0) return r;
  // Each listing makes new wrappers, so the same device has another pointer in the next list; bus
  // number and address still come from the inner device.
  for (auto& d : inner) out.push_back(std::make_shared<FaultDevice>(d, state_));
  return static_cast<int>(out.size());
}

int FaultContext::hotplug_register(usb::HotplugCallback callback) {
  // Devices that arrive are wrapped too, so that nothing reaches the bus around the plan.
  return inner_->hotplug_register(
      [state = state_, callback = std::move(callback)](const std::shared_ptr<usb::Device>& d,
                                                       usb::HotplugEvent event) {
        // Events are passed on even after the plan has unplugged the device, but opening the
        // device they carry then fails. The callback holds the state itself, so it does not depend
        // on the context's lifetime.
        callback(std::make_shared<FaultDevice>(d, state), event);
      });
}
void FaultContext::hotplug_deregister(int handle) { inner_->hotplug_deregister(handle); }

// Refers into the shared state, so it is valid while the context lives, and the counters can still
// change while transfers run.
const FaultCounts& FaultContext::counts() const { return state_->counts_; }
bool FaultContext::unplugged() const { return state_->unplugged(); }

}  // namespace faultusb
