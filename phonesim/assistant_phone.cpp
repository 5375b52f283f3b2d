// The Phone's view of the companion app's assistant side.
#include "phonesim/assistant_typed.h"
#include "phonesim/phone.h"
#include "phonesim/phone_impl.h"

namespace phonesim {

int Phone::send_assistant_frame(std::string_view module, std::string_view command,
                                std::span<const std::string> fields) {
  const std::optional<std::string> frame = assistant::encode_frame(module, command, fields);
  // Nothing is sent for a frame that cannot be encoded, such as one with a module name of 256
  // characters, whose length does not fit two hex digits.
  if (!frame) return usb::kErrorInvalidParam;
  return send_app_data(std::span(reinterpret_cast<const uint8_t*>(frame->data()), frame->size()));
}

int Phone::send_legal_app_on() { return send_legal_app_on(config().legal_app_on); }

int Phone::send_legal_app_on(int32_t value) {
  const std::string field = assistant::typed_int(value);
  return send_assistant_frame("TOVERA_ASSISTANT", "LEGAL_APP_ON", std::span(&field, 1));
}

// Copies the record under the lock, so the caller's frames stay valid while new ones are added.
std::vector<assistant::Frame> Phone::received_assistant_frames() const {
  std::lock_guard lock(impl_->core().mu);
  return {impl_->core().assistant_frames.begin(), impl_->core().assistant_frames.end()};
}

// Each check counts over the whole record, so frames recorded before the call count too: with two
// matches already held, a count of 2 returns at once with the later one. A count of 0 never waits
// and gives nullopt when nothing matches.
std::optional<assistant::Frame> Phone::wait_assistant_frame(std::string_view module,
                                                            std::string_view command,
                                                            int timeout_ms, size_t count) {
  PhoneCore& core = impl_->core();
  const assistant::Frame* newest = nullptr;
  std::unique_lock lock(core.mu);
  const bool seen = core.cv.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)), [&] {
    size_t matching = 0;
    for (const assistant::Frame& frame : core.assistant_frames) {
      if (frame.module != module || frame.command != command) continue;
      ++matching;
      newest = &frame;
    }
    return matching >= count;
  });
  if (!seen || newest == nullptr) return std::nullopt;
  // newest points into the record, so the copy has to be made while the lock is still held.
  return *newest;
}

size_t Phone::assistant_dropped() const {
  std::lock_guard lock(impl_->core().mu);
  return impl_->core().assistant_dropped;
}

}  // namespace phonesim
