/*
 * Runs the head unit against one simulated phone on a virtual USB bus. start() makes the bus the
 * default context, plugs the phone and sets both hooks before it opens the window and starts the
 * main. The drawn-frame hook counts frames, and start() succeeds once one is counted. stop() takes
 * it all down, link first.
 */
#include "tests/e2e/hu_with_phone.h"

#include "frontend/hu/hu_state.h"
#include "libkslink/ks_link.h"

namespace e2e {

HeadUnitWithPhone::HeadUnitWithPhone(Options options) : options_(std::move(options)) {}

HeadUnitWithPhone::~HeadUnitWithPhone() { stop(); }

void HeadUnitWithPhone::drawn(AmaVideoRender* render, int width, int height, void* context) {
  auto* self = static_cast<HeadUnitWithPhone*>(context);
  if (self->options_.on_drawn != nullptr) {
    self->options_.on_drawn(render, width, height, self->options_.context);
  }
  // Counted after the caller's callback has returned, so start() cannot succeed before the first
  // callback is done.
  ++self->frames_drawn_;
}

bool HeadUnitWithPhone::start(int timeout_ms) {
  usb::TimingModel timing;
  timing.enabled = options_.usb2_timing;
  bus_->set_timing(timing);
  usb::set_default_context(bus_);
  // Set before the first step that can fail, so that stop() also cleans up after a start that got
  // only part of the way.
  started_ = true;
  if (kl_usb_init() < 0) return false;
  phone_ = std::make_unique<phonesim::Phone>(bus_, options_.phone);
  phone_->plug();
  hu_set_frame_drawn_hook(drawn, this);
  // The phone's app is built in: no preparation over ADB.
  hu::HuHooks hooks;
  hooks.prepare_phone = [](int, int, int) {
    kl_session_reset();
    return 0;
  };
  hu::set_hooks(hooks);
  if (CreareHUWindow() != 1) return false;
  if (StartHUMain(options_.phone.vid, options_.phone.pid) != 1) return false;
  return kslink::test::eventually([this] { return hu_mirror_window() != 0 && frames_drawn() > 0; },
                                  timeout_ms);
}

void HeadUnitWithPhone::stop() {
  if (!started_) return;
  started_ = false;
  // The link first, so that the presenter no longer draws into the window as it goes.
  kl_link_shutdown();
  DestroyHUWindow();
  hu_set_frame_drawn_hook(nullptr, nullptr);
  if (phone_) phone_->unplug();
  phone_.reset();
  kl_usb_exit();
  usb::set_default_context(nullptr);
}

}  // namespace e2e
