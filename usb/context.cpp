/*
 * Picks the process-wide USB context and turns result codes into text. An installed context wins
 * over the one chosen from the environment, which is made on first demand and then kept. Both sit
 * behind one mutex that is held during creation, so simultaneous first callers cannot build two.
 */
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "usb/usb_host.h"
#include "usb/virtual_bus.h"

namespace usb {

const char* error_name(int result) {
  switch (result) {
    case kSuccess:
      return "LIBUSB_SUCCESS";
    case kErrorIo:
      return "LIBUSB_ERROR_IO";
    case kErrorInvalidParam:
      return "LIBUSB_ERROR_INVALID_PARAM";
    case kErrorAccess:
      return "LIBUSB_ERROR_ACCESS";
    case kErrorNoDevice:
      return "LIBUSB_ERROR_NO_DEVICE";
    case kErrorNotFound:
      return "LIBUSB_ERROR_NOT_FOUND";
    case kErrorBusy:
      return "LIBUSB_ERROR_BUSY";
    case kErrorTimeout:
      return "LIBUSB_ERROR_TIMEOUT";
    case kErrorOverflow:
      return "LIBUSB_ERROR_OVERFLOW";
    case kErrorPipe:
      return "LIBUSB_ERROR_PIPE";
    case kErrorInterrupted:
      return "LIBUSB_ERROR_INTERRUPTED";
    case kErrorNoMem:
      return "LIBUSB_ERROR_NO_MEM";
    case kErrorNotSupported:
      return "LIBUSB_ERROR_NOT_SUPPORTED";
    case kErrorOther:
      return "LIBUSB_ERROR_OTHER";
    default:
      return "**UNKNOWN**";
  }
}

namespace {

struct DefaultContext {
  std::mutex mu;                       // guards installed and created
  std::shared_ptr<Context> installed;  // set_default_context()
  std::shared_ptr<Context> created;    // chosen from the environment, kept once made
};

// Built on first use, so it also works while other statics are being initialized.
DefaultContext& default_state() {
  static DefaultContext state;
  return state;
}

}  // namespace

std::shared_ptr<Context> default_context() {
  DefaultContext& state = default_state();
  std::lock_guard lock(state.mu);
  if (state.installed) return state.installed;
  if (state.created) return state.created;
  const char* env = std::getenv("KSLINK_USB_BACKEND");
  const std::string_view backend = env != nullptr ? env : "";
  // Unset and empty both select libusb. Any other name matches neither branch, so the result is
  // null and the next call reads the variable again.
  if (backend == "virtual") {
    state.created = VirtualBus::shared();
  } else if (backend.empty() || backend == "libusb") {
    state.created = make_libusb_context(nullptr);  // stays empty on failure: tried again
  }
  return state.created;
}

// Passing null uninstalls: default_context() then falls back to the created context. Contexts
// already handed out stay alive with their holders.
void set_default_context(std::shared_ptr<Context> context) {
  DefaultContext& state = default_state();
  std::lock_guard lock(state.mu);
  state.installed = std::move(context);
}

}  // namespace usb
