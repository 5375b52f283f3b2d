/*
 * Acts on other clients' windows over an X connection of its own, so a test can work a window from
 * outside the program that owns it. find_window turns a title into an id that the other calls
 * take, with 0 standing for no window. Pointer calls also need the test extension, while looking
 * up, resizing, closing and reading pixels need only the open display. Calls that change something
 * end with XSync, so the server has processed the request before the test goes on.
 */
#include "tests/e2e/x_pointer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstring>

namespace e2e {

namespace {
// A window that vanished between two requests must not end the test process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

XPointer::XPointer(const std::string& display) {
  // The handler holds for the whole process, not just this connection. Xlib's default one exits on
  // a protocol error; with this one the failed call returns and its result tells.
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) return;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  has_xtest_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) != 0;
}

XPointer::~XPointer() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

uint64_t XPointer::find_window(const std::string& title) {
  if (display_ == nullptr) return 0;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  // Only direct children of the root are listed; a window nested deeper is not found.
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) {
    return 0;
  }
  uint64_t found = 0;
  // Children come in stacking order from the bottom, so of two windows with the same title the
  // lower one is returned.
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool XPointer::is_viewable(uint64_t window) {
  XWindowAttributes attributes;
  std::memset(&attributes, 0, sizeof attributes);
  return display_ != nullptr && window != 0 &&
         XGetWindowAttributes(display_, window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

bool XPointer::move_to(uint64_t window, int x, int y) {
  if (!ok()) return false;
  int root_x = 0, root_y = 0;
  Window child = 0;
  // Fake motion takes root coordinates: x 10 in a window whose left edge is at 200 becomes 210.
  if (XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &root_x, &root_y,
                            &child) == 0) {
    return false;
  }
  XTestFakeMotionEvent(display_, DefaultScreen(display_), root_x, root_y, CurrentTime);
  XSync(display_, False);
  return true;
}

bool XPointer::button(bool down) {
  if (!ok()) return false;
  XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
  XSync(display_, False);
  return true;
}

bool XPointer::resize(uint64_t window, int width, int height) {
  if (display_ == nullptr || window == 0) return false;
  XResizeWindow(display_, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(display_, False);
  return true;
}

bool XPointer::ask_to_close(uint64_t window) {
  if (display_ == nullptr || window == 0) return false;
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window.
  const bool sent = XSendEvent(display_, window, False, NoEventMask, &event) != 0;
  XSync(display_, False);
  return sent;
}

bool XPointer::pixel(uint64_t window, int x, int y, std::array<uint8_t, 3>* rgb) {
  if (display_ == nullptr || window == 0) return false;
  XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long value = XGetPixel(image, 0, 0);
  const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
  for (int c = 0; c < 3; ++c) {
    unsigned long mask = masks[c];
    // A visual without colour masks gives zeros here; without this check the shift loop below
    // would never end.
    if (mask == 0) {
      (*rgb)[static_cast<size_t>(c)] = 0;
      continue;
    }
    int shift = 0;
    // Moves the mask down to bit 0, where it is also the channel's largest value. For a red mask
    // of 0xF800 the shift is 11 and the mask 31, so a raw 31 becomes 255 and 16 becomes 131.
    while ((mask & 1) == 0) {
      mask >>= 1;
      ++shift;
    }
    (*rgb)[static_cast<size_t>(c)] = static_cast<uint8_t>(((value >> shift) & mask) * 255 / mask);
  }
  XDestroyImage(image);
  return true;
}

}  // namespace e2e
