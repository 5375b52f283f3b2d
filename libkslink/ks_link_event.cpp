// The C entry points of touch and key input: each forwards to the process's LinkInput and
// lets no exception out.
#include "libkslink/ks_link_event.h"

#include "libkslink/ks_link_input.h"

namespace {

// Runs the body on the shared LinkInput and returns its result. Fetching the object is inside the
// try as well, so an exception from there also becomes -1 and does not cross the C boundary.
template <typename F>
int guarded(F&& body) noexcept {
  try {
    return body(kslink::link_input());
  } catch (...) {
    return -1;
  }
}

}  // namespace

extern "C" {

int kl_input_touchevent_press(int x, int y, int pointers, int finger) {
  return guarded([&](kslink::LinkInput& in) { return in.touch_press(x, y, pointers, finger); });
}

int kl_input_touchevent_move(int x, int y, int pointers, int finger) {
  return guarded([&](kslink::LinkInput& in) { return in.touch_move(x, y, pointers, finger); });
}

int kl_input_touchevent_release(int x, int y, int pointers, int finger) {
  return guarded([&](kslink::LinkInput& in) { return in.touch_release(x, y, pointers, finger); });
}

// The three key functions differ only in the key they name; press is handed on unchanged, so
// LinkInput decides how to treat values other than 0 and 1.
int kl_input_home_key_event(int press) {
  return guarded([&](kslink::LinkInput& in) { return in.key(kslink::InputKey::kHome, press); });
}

int kl_input_back_key_event(int press) {
  return guarded([&](kslink::LinkInput& in) { return in.key(kslink::InputKey::kBack, press); });
}

int kl_input_menu_key_event(int press) {
  return guarded([&](kslink::LinkInput& in) { return in.key(kslink::InputKey::kMenu, press); });
}

int kl_input_hid_device_init(int width, int height) {
  return guarded([&](kslink::LinkInput& in) { return in.hid_device_init(width, height); });
}

// session_start gives no result, so 0 means only that it did not throw.
int kl_aoa_input_init(void) {
  return guarded([](kslink::LinkInput& in) {
    in.session_start();
    return 0;
  });
}

}  // extern "C"
