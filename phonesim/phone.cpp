/*
 * Turns each call on the simulated phone into a locked read or write of the state in PhoneCore, or
 * into a message handed to the app's current link. Getters copy out under the core's mutex, and
 * the wait calls test a condition over the same state through wait_core. The senders build wire
 * blocks, good or deliberately malformed, and pass them to send_on, which reports a missing device
 * when there is no link. Knobs that change the app's behaviour write through with_core, which also
 * wakes whoever waits on the condition variable. Plugging, unplugging and the link itself belong
 * to PhoneImpl.
 */
#include "phonesim/phone.h"

#include <algorithm>

#include "phonesim/phone_impl.h"
#include "phonesim/wire.h"

namespace phonesim {

namespace {

// Largest payload a test may ask the app to send in one message.
constexpr size_t kMaxSendPayload = 64u << 20;
// Bounds the one buffer that send_bad_pattern_blocks() builds: 4096 blocks of 512 bytes make 2
// MiB.
constexpr int kMaxBadBlocks = 4096;
// How long a phone about to vanish waits for the host to take the bytes it sent.
constexpr unsigned kDrainWaitMs = 2000;
// A command outside 1..18: a head unit that handled a block meant to be skipped would
// end the link on it, which makes the mistake visible.
constexpr uint32_t kInvalidCommand = 19;

}  // namespace

const char* to_string(PhoneState state) {
  switch (state) {
    case PhoneState::kUnplugged:
      return "unplugged";
    case PhoneState::kNormal:
      return "normal";
    case PhoneState::kSwitching:
      return "switching";
    case PhoneState::kAccessory:
      return "accessory";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. The switch has no
  // default, so a compiler that checks enum switches can point out a state added later.
  return "?";
}

Phone::Phone(std::shared_ptr<usb::VirtualBus> bus, PhoneConfig config)
    : impl_(std::make_unique<PhoneImpl>(std::move(bus), std::move(config))) {}

// Defaulted here and not in the header because unique_ptr needs the complete PhoneImpl to delete
// it, and phone.h only declares that class.
Phone::~Phone() = default;

AdbdSystem& Phone::adbd() { return *impl_->adbd(); }
std::shared_ptr<AdbdSystem> Phone::adbd_system() { return impl_->adbd(); }

const PhoneConfig& Phone::config() const { return impl_->core().config; }

void Phone::plug() { impl_->plug(); }
void Phone::unplug() { impl_->unplug(); }

PhoneState Phone::state() const {
  std::lock_guard lock(impl_->core().mu);
  return impl_->core().state;
}

bool Phone::wait_state(PhoneState s, int timeout_ms) {
  PhoneCore& core = impl_->core();
  // The lambda takes no lock of its own, so it depends on wait_core evaluating it with mu held.
  return wait_core(core, timeout_ms, [&] { return core.state == s; });
}

std::shared_ptr<usb::VirtualDevice> Phone::device() const { return impl_->device(); }

std::vector<usb::ControlRecord> Phone::control_requests() const {
  std::lock_guard lock(impl_->core().mu);
  // The copy is built before the lock is released, so the caller gets a snapshot that later
  // requests don't change. The other list getters that lock mu work the same way.
  return {impl_->core().requests.begin(), impl_->core().requests.end()};
}

std::array<std::string, 6> Phone::identification() const {
  std::lock_guard lock(impl_->core().mu);
  return impl_->core().identification;
}

bool Phone::audio_requested() const {
  std::lock_guard lock(impl_->core().mu);
  return impl_->core().audio_requested;
}

bool Phone::app_running() const {
  std::lock_guard lock(impl_->core().mu);
  return impl_->core().app_running;
}

bool Phone::wait_app_running(int timeout_ms, bool running) {
  PhoneCore& core = impl_->core();
  return wait_core(core, timeout_ms, [&] { return core.app_running == running; });
}

namespace {

// Takes the link as a shared_ptr, which keeps the AppLink alive for the whole send even if the
// phone drops its own reference meanwhile. A null link gives kErrorNoDevice.
int send_on(const std::shared_ptr<AppLink>& link, std::span<const uint8_t> message) {
  return link ? link->send(message) : usb::kErrorNoDevice;
}

// Sends header, payload and then `zeros` zero bytes as one message, so callers needn't copy a
// payload just to pad it.
int send_on(const std::shared_ptr<AppLink>& link, const wire::Block& header,
            std::span<const uint8_t> payload, size_t zeros = 0) {
  return link ? link->send(header, payload, zeros) : usb::kErrorNoDevice;
}

}  // namespace

int Phone::send_app_status(uint32_t value, uint32_t capture_mode) {
  if (value == 1) {  // the app (re)announces its start: the head unit takes this mode
    // The lock ends with this block, so mu is free during the send, which may wait long for the
    // head unit. The mode is stored before the send and stays stored if that fails.
    std::lock_guard lock(impl_->core().mu);
    impl_->core().capture_mode = capture_mode;
  }
  return send_on(impl_->link(), wire::app_status_message(value, capture_mode));
}

int Phone::send_app_data(std::span<const uint8_t> payload) {
  // Exactly 64 MiB still passes. A 700-byte payload is announced in the header as 700 and followed
  // by 324 zeros, which fills two 512-byte blocks.
  if (payload.size() > kMaxSendPayload) return usb::kErrorInvalidParam;
  return send_on(impl_->link(), wire::app_data_header(payload.size()), payload,
                 wire::app_data_padding(payload.size()));
}

int Phone::send_upgrade_data(std::span<const uint8_t> payload) {
  if (payload.size() > kMaxSendPayload) return usb::kErrorInvalidParam;
  return send_on(impl_->link(), wire::upgrade_data_header(payload.size()), payload);
}

int Phone::send_block(std::span<const uint8_t> block512) {
  // Only the size is checked; the content goes out as given, so a test can send any header it
  // likes.
  if (block512.size() != wire::kBlockLength) return usb::kErrorInvalidParam;
  return send_on(impl_->link(), block512);
}

int Phone::send_bad_pattern_blocks(int count) {
  if (count < 0 || count > kMaxBadBlocks) return usb::kErrorInvalidParam;
  if (count == 0) return usb::kSuccess;
  wire::Block block = wire::make_control(wire::kSubtypeHeadUnitRequest, kInvalidCommand);
  // Zeroes the header from the check pattern to its end and leaves the tag and the command intact,
  // so the pattern is what gives the block away.
  std::fill(block.begin() + wire::kPatternOffset, block.begin() + wire::kHeaderLength, 0);
  std::vector<uint8_t> message;
  message.reserve(block.size() * static_cast<size_t>(count));
  // The copies are joined into one message, so the blocks arrive back to back in a single send: a
  // count of 3 gives 1536 bytes.
  for (int i = 0; i < count; ++i) message.insert(message.end(), block.begin(), block.end());
  return send_on(impl_->link(), message);
}

int Phone::send_bad_format_block() {
  wire::Block block = wire::make_control(wire::kSubtypeHeadUnitRequest, kInvalidCommand);
  // Changes the last letter of the tag only; the check pattern stays as make_control wrote it.
  block[3] = 'X';  // "!BIX"
  return send_on(impl_->link(), block);
}

int Phone::send_unknown_type_block(uint32_t type) {
  const wire::Block block = wire::make_header({.type = type,
                                               .total_length = wire::kBlockLength,
                                               .block_length = wire::kBlockLength,
                                               .header_length = wire::kHeaderLength});
  return send_on(impl_->link(), block);
}

// Neither value is checked and no payload follows, so total_length may promise bytes that never
// come.
int Phone::send_app_header(uint32_t total_length, uint32_t word64) {
  wire::Block block = wire::make_header({.type = wire::kTypeAppData,
                                         .total_length = total_length,
                                         .block_length = wire::kBlockLength,
                                         .header_length = wire::kHeaderLength,
                                         .subtype = wire::kSubtypeData});
  // Must come after make_header, which builds the whole block; the given word then replaces
  // whatever stood at that offset.
  wire::put_be32(block, wire::kOffWord64, word64);
  return send_on(impl_->link(), block);
}

int Phone::send_app_data_then_vanish(std::span<const uint8_t> payload,
                                     size_t payload_bytes_before_vanish) {
  if (payload.size() > kMaxSendPayload) return usb::kErrorInvalidParam;
  // The limit counts payload first, then padding. With a 700-byte payload and a limit of 800,
  // from_payload is 700 and zeros is min(100, 324) = 100. With a limit of 300, 300 payload bytes
  // and no zeros are sent. A limit beyond the padded size sends the complete message.
  const size_t from_payload = std::min(payload_bytes_before_vanish, payload.size());
  const size_t zeros =
      std::min(payload_bytes_before_vanish - from_payload, wire::app_data_padding(payload.size()));
  // Fetched once, so the send and the drain below concern the same connection.
  const auto link = impl_->link();
  const int rc =
      send_on(link, wire::app_data_header(payload.size()), payload.first(from_payload), zeros);
  // Leave once the host has taken what was sent (or after a while if it does not read), so
  // that a reading host sees the header and the start of the payload, then the loss.
  if (link && rc == usb::kSuccess) link->device().drain(kAccessoryEndpointIn, kDrainWaitMs);
  // Runs even when the send failed or there was no link; only the size check above returns with
  // the phone still plugged. The caller gets the result of the send, not of the drain.
  impl_->unplug();
  return rc;
}

std::vector<std::vector<uint8_t>> Phone::received_app_data() const {
  std::lock_guard lock(impl_->core().mu);
  return {impl_->core().app_data.begin(), impl_->core().app_data.end()};
}

bool Phone::wait_received_app_data(size_t count, int timeout_ms) {
  PhoneCore& core = impl_->core();
  // Compares with the running total, not with arrivals since the call: to wait for two more
  // messages after five, pass 7.
  return wait_core(core, timeout_ms, [&] { return core.app_data_total >= count; });
}

std::vector<std::array<uint8_t, 512>> Phone::received_control_blocks() const {
  std::lock_guard lock(impl_->core().mu);
  return {impl_->core().control_blocks.begin(), impl_->core().control_blocks.end()};
}

std::vector<std::array<uint8_t, 512>> Phone::received_other_blocks() const {
  std::lock_guard lock(impl_->core().mu);
  return {impl_->core().other_blocks.begin(), impl_->core().other_blocks.end()};
}

size_t Phone::rejected_blocks() const {
  std::lock_guard lock(impl_->core().mu);
  return impl_->core().rejected_blocks;
}

void Phone::set_vanish_on_start_accessory(bool vanish) {
  std::lock_guard lock(impl_->core().mu);
  impl_->core().vanish_on_start_accessory = vanish;
}

void Phone::set_vanish_after_reenumerate_ms(int ms) {
  std::lock_guard lock(impl_->core().mu);
  // Any negative value becomes -1, which means off; 0 is kept as a real delay of no time.
  impl_->core().vanish_after_reenumerate_ms = ms < 0 ? -1 : ms;
}

void Phone::set_control_delay_ms(int ms) {
  std::lock_guard lock(impl_->core().mu);
  impl_->core().control_delay_ms = ms < 0 ? usb::DeviceModel::kNeverAnswers : ms;
}

void Phone::set_app_reading(bool reading) {
  std::lock_guard lock(impl_->core().mu);
  impl_->core().app_reading = reading;
  // Wakes threads waiting on cv so that they look at the flag again; without it a paused reader
  // could sleep on after reading is allowed.
  impl_->core().cv.notify_all();
}

// ---- Companion app, second version ----

namespace {
// Runs fn with mu held and then wakes all waiters, since a changed knob may be what one of them
// waits for. fn must not call Phone methods that lock mu, because this thread already holds it.
template <typename Fn>
void with_core(PhoneCore& core, Fn fn) {
  std::lock_guard lock(core.mu);
  fn(core);
  core.cv.notify_all();
}
}  // namespace

int Phone::send_lock_screen_request(uint32_t state) {
  return send_on(impl_->link(), wire::app_request_message(wire::kCmdLockScreen, state));
}

int Phone::send_link_upgrade_request(uint32_t value) {
  return send_on(impl_->link(), wire::app_request_message(wire::kCmdLinkUpgrade, value));
}

void Phone::set_answer(uint32_t command, Answer answer) {
  // The command indexes the answers directly, so one outside the known range is dropped silently
  // and changes nothing.
  if (command < wire::kFirstCommand || command > wire::kLastCommand) return;
  with_core(impl_->core(), [&](PhoneCore& c) { c.answers[command] = answer; });
}

void Phone::set_heartbeat_answers(bool answer) {
  with_core(impl_->core(), [&](PhoneCore& c) { c.heartbeat_answers = answer; });
}

void Phone::set_silent(bool silent) {
  with_core(impl_->core(), [&](PhoneCore& c) { c.silent = silent; });
}

// Clears the pause and the need for a capture server along with setting `on`, since either could
// otherwise hold the frames back.
void Phone::start_video() {
  with_core(impl_->core(), [](PhoneCore& c) {
    c.video.on = true;
    c.video.paused = false;
    c.video.needs_server = false;
  });
}

StandInPrograms& Phone::stand_ins() { return *impl_->stand_ins(); }

std::string Phone::running_app_package() const {
  std::lock_guard lock(impl_->core().mu);
  return impl_->core().app_package;
}

// Leaves the paused flag alone. start_video() resets it, so a pause from before the stop doesn't
// outlast a restart made that way.
void Phone::stop_video() {
  with_core(impl_->core(), [](PhoneCore& c) { c.video.on = false; });
}

void Phone::set_orientation(uint32_t degrees) {
  with_core(impl_->core(), [&](PhoneCore& c) { c.video.orientation = degrees; });
}

uint32_t Phone::orientation() const {
  uint32_t degrees = 0;
  with_core(impl_->core(), [&](PhoneCore& c) { degrees = c.video.orientation; });
  return degrees;
}

void Phone::set_frame_rate(unsigned fps) {
  with_core(impl_->core(), [&](PhoneCore& c) { c.video.fps = fps; });
}

void Phone::send_oversized_frames(unsigned count) {
  // Replaces what is left of an earlier call instead of adding to it: 5 and then 2 leaves 2. The
  // audio packet counts below behave likewise.
  with_core(impl_->core(), [&](PhoneCore& c) { c.video.oversized_left = count; });
}

void Phone::set_unplug_after_frames(uint64_t frames) {
  with_core(impl_->core(), [&](PhoneCore& c) {
    // Stored as an absolute frame number because frames_sent keeps counting across sessions: with
    // 120 sent, a request for 30 more gives 150. Zero is kept as the mark for off.
    c.video.unplug_at = frames == 0 ? 0 : c.video.frames_sent + frames;
  });
}

bool Phone::video_running() const {
  std::lock_guard lock(impl_->core().mu);
  return impl_->core().video.on && !impl_->core().video.paused;
}

void Phone::set_audio_silence(bool silent) {
  with_core(impl_->core(), [&](PhoneCore& c) { c.audio.silent = silent; });
}

void Phone::send_audio_error_packets(unsigned count) {
  with_core(impl_->core(), [&](PhoneCore& c) { c.audio.error_packets = count; });
}

void Phone::send_audio_empty_packets(unsigned count) {
  with_core(impl_->core(), [&](PhoneCore& c) { c.audio.empty_packets = count; });
}

void Phone::set_audio_unplug_after_packets(uint64_t packets) {
  with_core(impl_->core(), [&](PhoneCore& c) {
    // The same scheme as for video frames, with the packet counter: 1000 packets sent and 50 more
    // asked for gives 1050.
    c.audio.unplug_at = packets == 0 ? 0 : c.audio.packets_sent + packets;
  });
}

uint64_t Phone::audio_packets_sent() const {
  std::lock_guard lock(impl_->core().mu);
  return impl_->core().audio.packets_sent;
}

std::vector<AudioMarker> Phone::audio_markers() const {
  std::lock_guard lock(impl_->core().mu);
  return {impl_->core().audio.markers.begin(), impl_->core().audio.markers.end()};
}

uint64_t Phone::frames_sent() const {
  std::lock_guard lock(impl_->core().mu);
  return impl_->core().video.frames_sent;
}

std::vector<wire::EventMessage> Phone::received_event_messages() const {
  std::lock_guard lock(impl_->core().mu);
  return {impl_->core().event_messages.begin(), impl_->core().event_messages.end()};
}

bool Phone::wait_event_messages(size_t count, int timeout_ms) {
  PhoneCore& core = impl_->core();
  return wait_core(core, timeout_ms, [&] { return core.event_messages_total >= count; });
}

std::vector<PhoneTouch> Phone::touches() const { return impl_->core().touches.all(); }

std::vector<PhoneKey> Phone::keys() const { return impl_->core().keys.all(); }

std::vector<std::array<uint8_t, 512>> Phone::sent_control_blocks() const {
  std::lock_guard lock(impl_->core().mu);
  return {impl_->core().sent_control.begin(), impl_->core().sent_control.end()};
}

}  // namespace phonesim
