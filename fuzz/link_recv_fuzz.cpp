// The link's receive path: the bytes the accessory's IN endpoint delivers, cut into
// transfers of at most 8 x (first byte) bytes (0: as asked), through the receive loop with
// its dispatch: control answers and requests, video into the frame slots and on to the
// presenter, app data and upgrade data. The input's end is the phone leaving.
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_usb.h"
#include "libaoa/usb_aoa.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_session.h"

namespace {

volatile uint8_t g_sink;

void read_all(const void* data, int length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint8_t x = 0;
  for (int i = 0; i < length; ++i) x ^= p[i];
  g_sink = x;
}

void* on_alloc(int length) { return std::malloc(length > 0 ? static_cast<size_t>(length) : 1); }
void on_message(void* buffer, int length) {
  if (length > 0) read_all(buffer, length);
  std::free(buffer);
}
void on_frame(int, int, int, int, int, void* data, int length) { read_all(data, length); }
void on_upgrade_req(int, void* data, int length) {
  if (data != nullptr && length > 0) read_all(data, length);
}
void on_link_status(int, void* data, int length) {
  if (data != nullptr && length > 0) read_all(data, length);
}

fuzzusb::FuzzDevice& device() {
  static const std::shared_ptr<fuzzusb::FuzzDevice> d = [] {
    fuzzenv::init();
    auto made = fuzzusb::make_accessory();
    usb::set_default_context(std::make_shared<fuzzusb::FuzzContext>(made));
    kl_usb_init();
    kl_set_app_msg_cbk(on_alloc, on_message);
    kl_set_upgrade_msg_cbk(on_alloc, on_message);
    kl_set_frame_callback(on_frame);
    kl_set_upgrade_req_cbk(on_upgrade_req);
    kl_set_link_status_cbk(on_link_status);
    kslink::LinkSession& s = kslink::session();
    s.timings.no_device_check_ms = 0;
    s.timings.video_read_pause_ms = 0;
    s.video.set_period_ms(1);
    video_thread_start();
    std::atexit([] { kl_link_shutdown(); });
    return made;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzusb::FuzzDevice& d = device();
  fuzzusb::Input in(data, size);
  const size_t cut = size_t{in.byte()} * 8;
  d.feed(0x81).load(in.rest(), {}, cut, false);
  kl_session_reset();
  video_thread_start();
  int function = 0;
  if (if_usb_aoa_init(0, &function) == 0) kl_process_msg();
  if_usb_aoa_exit();
  return 0;
}
