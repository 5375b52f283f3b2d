// Touch and key entry points of the link core, for the front end. Coordinates are the
// phone's (already mapped from the head unit's screen), finger 0..9. Each returns 0, or -1
// when input is not ready (no session) or the event could not be placed or sent.
#pragma once

extern "C" {

int kl_input_touchevent_press(int x, int y, int pointers, int finger);
int kl_input_touchevent_move(int x, int y, int pointers, int finger);
int kl_input_touchevent_release(int x, int y, int pointers, int finger);
// press: 1 pressed, 0 released.
int kl_input_home_key_event(int press);
int kl_input_back_key_event(int press);
int kl_input_menu_key_event(int press);
// HID set-up for the phone's screen of this size (the first video message with HID input).
int kl_input_hid_device_init(int width, int height);
// Input becomes ready and the move thread starts (the session has connected).
int kl_aoa_input_init(void);

}  // extern "C"
