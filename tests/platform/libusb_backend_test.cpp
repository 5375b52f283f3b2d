// The libusb backend without a USB device: start, device list, hot-plug thread life, and
// its own rules (transfer results, waiting, close ordering, hot-plug thread) on fakes.
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "usb/hotplug_pump.h"
#include "usb/libusb_transfer_logic.h"
#include "usb/usb_host.h"

namespace {

class LibusbBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int result = 1;
    context_ = usb::make_libusb_context(&result);
    if (!context_) {
      // No USB host here: the failure must come with a libusb error code.
      EXPECT_LT(result, 0);
      GTEST_SKIP() << "libusb cannot start here: " << result;
    }
    EXPECT_EQ(result, 0);
  }

  std::shared_ptr<usb::Context> context_;
};

TEST_F(LibusbBackendTest, ListsDevicesWithDescriptors) {
  EXPECT_STREQ(context_->backend_name(), "libusb");
  std::vector<std::shared_ptr<usb::Device>> devices;
  ASSERT_EQ(context_->get_device_list(devices), usb::kSuccess);
  for (const auto& device : devices) {
    usb::DeviceDescriptor descriptor;
    EXPECT_EQ(device->get_device_descriptor(descriptor), usb::kSuccess);
  }
  // Devices may outlive the context that listed them.
  context_.reset();
  devices.clear();
}

TEST_F(LibusbBackendTest, HotplugThreadStartsAndStops) {
  EXPECT_EQ(context_->hotplug_register(nullptr), usb::kErrorInvalidParam);
  const int first = context_->hotplug_register([](const auto&, usb::HotplugEvent) {});
  if (first == usb::kErrorNotSupported) GTEST_SKIP() << "no hot-plug support";
  ASSERT_GT(first, 0);
  const int second = context_->hotplug_register([](const auto&, usb::HotplugEvent) {});
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  context_->hotplug_deregister(first);
  context_->hotplug_deregister(first);  // twice is harmless
  // Destroyed with a callback still registered: the event thread is stopped and joined.
  context_.reset();

  // A context built again works the same.
  context_ = usb::make_libusb_context();
  ASSERT_TRUE(context_);
  const int again = context_->hotplug_register([](const auto&, usb::HotplugEvent) {});
  EXPECT_GT(again, 0);
  context_->hotplug_deregister(again);
}

// The backend's own rules, without libusb calls and without a device.
namespace logic {

using usb::libusb_logic::HandleGate;

TEST(LibusbTransferLogic, StatusesGiveWhatLibusbsOwnCallsReturn) {
  const std::vector<std::pair<int, int>> cases = {
      {LIBUSB_TRANSFER_COMPLETED, usb::kSuccess},
      {LIBUSB_TRANSFER_ERROR, usb::kErrorIo},
      {LIBUSB_TRANSFER_TIMED_OUT, usb::kErrorTimeout},
      {LIBUSB_TRANSFER_CANCELLED, usb::kErrorIo},
      {LIBUSB_TRANSFER_STALL, usb::kErrorPipe},
      {LIBUSB_TRANSFER_NO_DEVICE, usb::kErrorNoDevice},
      {LIBUSB_TRANSFER_OVERFLOW, usb::kErrorOverflow},
      {99, usb::kErrorOther},
  };
  for (const auto& [status, result] : cases) {
    EXPECT_EQ(usb::libusb_logic::transfer_result(status), result) << status;
  }
}

// Event handling that answers from a script; the transfer is done once the script is used
// up.
struct ScriptedWait {
  std::vector<int> rounds;
  size_t next = 0;
  int cancels = 0;
  std::vector<int> pauses;

  bool done() { return next == rounds.size(); }
  int handle_events() { return rounds[next++]; }
  void cancel() { ++cancels; }
  void pause(int ms) { pauses.push_back(ms); }
};

struct WaitCase {
  const char* name;
  std::vector<int> rounds;
  std::vector<int> pauses;
};

TEST(LibusbTransferLogic, FailingEventHandlingCancelsOnceAndBacksOff) {
  constexpr int kIo = usb::kErrorIo;
  const std::vector<WaitCase> cases = {
      // An interruption neither counts nor ends a run of failures; a success ends it.
      {"Mixed", {kIo, kIo, usb::kErrorInterrupted, kIo, 0, kIo, 0}, {1, 2, 4, 1}},
      {"Lasting", std::vector<int>(10, kIo), {1, 2, 4, 8, 16, 32, 64, 100, 100, 100}},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWait wait{c.rounds};
    usb::libusb_logic::wait_for_transfer(wait);
    EXPECT_TRUE(wait.done());
    EXPECT_EQ(wait.cancels, 1);
    EXPECT_EQ(wait.pauses, c.pauses);
  }
  ScriptedWait healthy{{0, usb::kErrorInterrupted, 0}};
  usb::libusb_logic::wait_for_transfer(healthy);
  EXPECT_EQ(healthy.cancels, 0);
  EXPECT_TRUE(healthy.pauses.empty());
}

// What the gate asked for and what the calls did, in order, and the moments that threads
// wait for.
struct Journal {
  std::mutex mu;  // guards lines and raised
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::set<std::string> raised;

  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(std::move(line));
  }
  void raise(const std::string& moment) {
    std::lock_guard<std::mutex> lock(mu);
    raised.insert(moment);
    cv.notify_all();
  }
  bool wait(const std::string& moment) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return raised.count(moment) > 0; });
  }
};

TEST(LibusbHandleGate, CloseCancelsWaitsReleasesThenCloses) {
  HandleGate<int> gate;
  Journal j;
  int transfer = 7;
  std::thread call([&] {
    const int r = gate.call([&] {
      EXPECT_EQ(gate.submit(transfer, [] { return usb::kSuccess; }), usb::kSuccess);
      j.raise("submitted");
      // The transfer ends only when it is cancelled.
      EXPECT_TRUE(j.wait("cancelled"));
      gate.finished(transfer);
      j.add("call returns");
      return usb::kErrorIo;
    });
    EXPECT_EQ(r, usb::kErrorIo);
  });
  gate.claimed(0);
  gate.claimed(1);
  gate.claimed(2);
  gate.released(1);
  ASSERT_TRUE(j.wait("submitted"));
  gate.close(
      [&](int t) {
        j.add("cancel " + std::to_string(t));
        j.raise("cancelled");
      },
      [&](int number) { j.add("release " + std::to_string(number)); }, [&] { j.add("close"); });
  call.join();
  const std::vector<std::string> expected = {"cancel 7", "call returns", "release 0", "release 2",
                                             "close"};
  EXPECT_EQ(j.lines, expected);
}

TEST(LibusbHandleGate, NothingStartsAfterClose) {
  HandleGate<int> gate;
  gate.claimed(3);
  int closes = 0;
  int releases = 0;
  auto close = [&] {
    gate.close([](int) { ADD_FAILURE() << "nothing in flight"; }, [&](int) { ++releases; },
               [&] { ++closes; });
  };
  close();
  close();  // a second close does nothing more
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(releases, 1);
  bool ran = false;
  EXPECT_EQ(gate.call([&] {
    ran = true;
    return 0;
  }),
            usb::kErrorIo);
  EXPECT_EQ(gate.submit(1,
                        [&] {
                          ran = true;
                          return 0;
                        }),
            usb::kErrorIo);
  EXPECT_FALSE(ran);
}

// Events that the test posts: a round waits for a notice or an interruption (which, as in
// libusb, is kept until a round takes it), at most half a second.
struct FakeEvents {
  std::mutex mu;  // guards pending and interrupted
  std::condition_variable cv;
  std::vector<usb::HotplugPump::Notice> pending;
  bool interrupted = false;

  usb::HotplugPump::Source source() {
    return {[this] {
              std::unique_lock<std::mutex> lock(mu);
              cv.wait_for(lock, std::chrono::milliseconds(500),
                          [this] { return interrupted || !pending.empty(); });
              if (!interrupted) return 0;
              interrupted = false;
              return static_cast<int>(usb::kErrorInterrupted);
            },
            [this] {
              std::lock_guard<std::mutex> lock(mu);
              interrupted = true;
              cv.notify_all();
            },
            [this] {
              std::lock_guard<std::mutex> lock(mu);
              return std::exchange(pending, {});
            }};
  }
  void post(usb::HotplugEvent event) {
    std::lock_guard<std::mutex> lock(mu);
    pending.push_back({nullptr, event});
    cv.notify_all();
  }
};

// The last reference to a context may go inside one of its hot-plug callbacks.
TEST(HotplugPump, CallbackMayDestroyThePump) {
  FakeEvents events;
  auto pump = std::make_unique<usb::HotplugPump>(events.source());
  Journal j;
  // Destroyed with the callback, when the callback thread has let go of everything.
  class Witness {
   public:
    explicit Witness(Journal& j) : j_(j) {}
    ~Witness() { j_.raise("callback released"); }

   private:
    Journal& j_;
  };
  auto witness = std::make_shared<Witness>(j);
  ASSERT_GT(pump->add([&, witness](const std::shared_ptr<usb::Device>&, usb::HotplugEvent e) {
    EXPECT_EQ(e, usb::HotplugEvent::kArrived);
    pump.reset();
    j.raise("callback returns");
  }),
            0);
  witness.reset();
  events.post(usb::HotplugEvent::kArrived);
  ASSERT_TRUE(j.wait("callback returns"));
  EXPECT_EQ(pump, nullptr);
  EXPECT_TRUE(j.wait("callback released"));
}

}  // namespace logic

}  // namespace
