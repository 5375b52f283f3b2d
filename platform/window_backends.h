// The two back ends of the window system and what they share; only window_system.cpp,
// window_x11.cpp and window_headless.cpp see this header.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/window_system.h"

namespace platform::detail {

// The parameters of a posted message as they travel (see window_system.h): false (logged)
// when they do not fit in 32 bits; otherwise *wparam and *lparam hold what arrives.
bool message_params_to_wire(uint64_t* wparam, int64_t* lparam);

std::unique_ptr<WindowSystem> make_headless_window_system(int screen_width, int screen_height);
// display_name null: the DISPLAY variable. Null (logged) when the display cannot be opened.
std::unique_ptr<WindowSystem> make_x11_window_system(const char* display_name);
// True when a connection to the display (null: DISPLAY) opens; closed again, nothing logged.
bool x11_display_opens(const char* display_name);

}  // namespace platform::detail
