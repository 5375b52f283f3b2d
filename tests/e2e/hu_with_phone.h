// The head unit started as the product starts it (the mirror window's thread, then the
// head-unit main for an attached phone) with one simulated phone on a virtual bus of its
// own, for the screen test and the screen benchmarks. The window system is the one the
// environment selects (DISPLAY, KSLINK_WINDOW).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "frontend/hu/hu_main.h"
#include "phonesim/phone.h"
#include "tests/support/eventually.h"
#include "usb/virtual_bus.h"

namespace e2e {

class HeadUnitWithPhone {
 public:
  struct Options {
    bool usb2_timing = false;  // the virtual bus behaves like USB 2.0 high speed
    phonesim::PhoneConfig phone;
    // Called after every drawn frame, on the presenter thread, like HuFrameDrawnHook.
    HuFrameDrawnHook on_drawn = nullptr;
    void* context = nullptr;
  };

  explicit HeadUnitWithPhone(Options options);
  ~HeadUnitWithPhone();  // stop()
  HeadUnitWithPhone(const HeadUnitWithPhone&) = delete;
  HeadUnitWithPhone& operator=(const HeadUnitWithPhone&) = delete;

  // Plugs the phone and starts the head unit; true once the mirror window exists and a
  // first frame has been drawn in it (within timeout_ms).
  bool start(int timeout_ms);
  // Ends the head unit (window, its threads), the link, the phone and the bus. Twice is
  // harmless.
  void stop();

  phonesim::Phone& phone() { return *phone_; }
  uint64_t frames_drawn() const { return frames_drawn_.load(); }

 private:
  static void drawn(AmaVideoRender* render, int width, int height, void* context);

  const Options options_;
  std::shared_ptr<usb::VirtualBus> bus_ = usb::VirtualBus::create();
  std::unique_ptr<phonesim::Phone> phone_;
  std::atomic<uint64_t> frames_drawn_{0};
  bool started_ = false;
};

}  // namespace e2e
