#include "phonesim/companion_app.h"

#include <algorithm>

#include "phonesim/app_answers.h"

namespace phonesim {

namespace {
// A read on the OUT endpoint gives up after this long so that stop() is seen.
constexpr unsigned kPollMs = 200;
// One transfer moves at most this much, as on a real USB stack.
constexpr size_t kMaxTransfer = 65536;
}  // namespace

CompanionApp::CompanionApp(std::shared_ptr<PhoneCore> core, std::shared_ptr<AppLink> link,
                           uint64_t session)
    : core_(std::move(core)),
      link_(std::move(link)),
      session_(session),
      video_(core_, link_),
      assistant_(*core_, [this](std::string_view frame) {
        const auto bytes = std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        return link_->send(wire::app_data_header(bytes.size()), bytes,
                           wire::app_data_padding(bytes.size())) != usb::kErrorNoDevice;
      }) {}

CompanionApp::~CompanionApp() { stop(); }

void CompanionApp::start() {
  if (reader_.joinable()) return;
  stop_ = false;
  reader_ = std::thread([this] { run(); });
  video_.start();
}

void CompanionApp::stop() {
  {
    std::lock_guard lock(core_->mu);  // wakes a reader held by set_app_reading(false)
    stop_ = true;
    core_->cv.notify_all();
  }
  if (reader_.joinable()) reader_.join();
  video_.stop();
}

void CompanionApp::run() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->session != session_) return;  // the phone left before the app came up
    core_->app_running = true;
    // A new start of the app: no mirroring yet, the configured capture mode.
    core_->video.on = false;
    core_->video.paused = false;
    core_->video.needs_server = false;
    core_->capture_mode = core_->app_capture_mode;
    core_->cv.notify_all();
  }
  uint32_t capture_mode = 0;
  {
    std::lock_guard lock(core_->mu);
    capture_mode = core_->capture_mode;
  }
  const bool started = !core_->config.send_app_status_at_start ||
                       send_control(wire::app_status_message(1, capture_mode));
  if (started) {
    wire::Block block{};
    while (!stop_) {
      const int rc = read_exact(block);
      if (rc == usb::kErrorOverflow) {  // a packet larger than the room left was lost
        count_rejected();
        continue;
      }
      if (rc != usb::kSuccess || !handle(block)) break;
    }
  }
  std::lock_guard lock(core_->mu);
  if (core_->session == session_) core_->app_running = false;
  core_->cv.notify_all();
}

int CompanionApp::read_exact(std::span<uint8_t> buffer) {
  size_t got = 0;
  while (got < buffer.size()) {
    {
      std::unique_lock lock(core_->mu);
      core_->cv.wait(lock, [&] { return core_->app_reading || stop_.load(); });
    }
    if (stop_) return usb::kErrorInterrupted;
    if (link_->ended()) return usb::kErrorNoDevice;  // a message cut short ended the link
    int received = 0;
    const size_t n = std::min(buffer.size() - got, kMaxTransfer);
    const int rc =
        link_->device().receive(kAccessoryEndpointOut, buffer.subspan(got, n), kPollMs, &received);
    if (received > 0) got += std::min<size_t>(static_cast<size_t>(received), buffer.size() - got);
    if (rc != usb::kSuccess && rc != usb::kErrorTimeout) return rc;
  }
  return usb::kSuccess;
}

void CompanionApp::count_rejected() {
  std::lock_guard lock(core_->mu);
  ++core_->rejected_blocks;
}

bool CompanionApp::handle(const wire::Block& block) {
  if (!wire::has_tag(block) || !wire::has_pattern(block)) {
    count_rejected();
    return true;
  }
  const wire::Header header = wire::parse_header(block);
  switch (header.type) {
    case wire::kTypeControl:
      return handle_control(block);
    case wire::kTypeTouch:
    case wire::kTypeCaptureTouch:
      handle_event_message(block);
      return true;
    case wire::kTypeVideo: {  // the head unit's screen description
      std::lock_guard lock(core_->mu);
      if (core_->capture_mode != wire::kCaptureByApp) {  // the capture server sends
        core_->video.on = true;
        core_->video.needs_server = true;
      }
      break;
    }
    case wire::kTypeAppData:
      if (header.subtype == wire::kSubtypeData) return handle_app_data(block);
      break;
    default:
      break;
  }
  std::lock_guard lock(core_->mu);
  push_bounded(core_->other_blocks, block);
  core_->cv.notify_all();
  return true;
}

bool CompanionApp::send_control(const wire::Block& block) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->silent) return true;
    push_bounded(core_->sent_control, block);
    core_->cv.notify_all();
  }
  return link_->send(block) == usb::kSuccess;  // an answer the head unit never took fails
}

bool CompanionApp::handle_control(const wire::Block& block) {
  const wire::Header header = wire::parse_header(block);
  const uint32_t command = wire::get_be32(block, wire::kOffCommand);
  Answer how = Answer::kRight;
  {
    std::lock_guard lock(core_->mu);
    push_bounded(core_->control_blocks, block);
    core_->cv.notify_all();
    if (header.subtype != wire::kSubtypeHeadUnitRequest || command < wire::kFirstCommand ||
        command > wire::kLastCommand) {
      return true;  // the head unit's answers to the app's requests are only recorded
    }
    how = core_->answers[command];
    if (command == wire::kCmdHeartbeat && !core_->heartbeat_answers) how = Answer::kNone;
    if (command == wire::kCmdPlayStatus) {
      core_->video.paused = wire::get_be32(block, wire::kOffValue) == 0;
      core_->cv.notify_all();
    }
    // The head unit's landscape toggle: the app turns the screen (1 landscape, 2 portrait).
    if (command == wire::kCmdLandMode && how == Answer::kRight) {
      const uint32_t value = wire::get_be32(block, wire::kOffValue);
      if (value == 1 || value == 2) core_->video.orientation = value == 1 ? 90 : 0;
    }
  }
  const std::optional<wire::Block> answer = answer_for(block, how, core_->config);
  if (!answer) return true;
  const uint32_t answered = wire::get_be32(*answer, wire::kOffCommand);
  // The copy path: the app's helper programs are in its folder before it says where.
  if (answered == wire::kCmdAdbCopy && core_->config.adb_copy.copy_flag == 1 &&
      core_->unpack_app_assets && !core_->config.adb_copy.path.empty()) {
    core_->unpack_app_assets(core_->config.adb_copy.path.substr(0, wire::kMaxCopyPath));
  }
  if (!send_control(*answer)) return false;
  if (answered == wire::kCmdScreenCaptureSupport &&
      wire::get_be32(*answer, wire::kOffAnswer) == 1) {
    std::lock_guard lock(core_->mu);
    if (core_->capture_mode == wire::kCaptureByApp && !core_->silent) {
      core_->video.on = true;
      core_->cv.notify_all();
    }
  }
  if (answered == wire::kCmdVersion && core_->config.request_mirroring && !mirroring_requested_) {
    mirroring_requested_ = true;
    return send_control(
        wire::app_request_message(wire::kCmdLinkUpgrade, wire::kUpgradeStartMirroring));
  }
  return true;
}

void CompanionApp::handle_event_message(const wire::Block& block) {
  std::optional<wire::EventMessage> message = wire::parse_event_message(block);
  if (!message) {
    count_rejected();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  for (const wire::EventRecord& r : message->records) {
    using Kind = PhoneTouch::Kind;
    using Key = PhoneKey::Key;
    switch (r.type) {
      case wire::kEventTouchDown:
      case wire::kEventTouchMove:
      case wire::kEventTouchUp: {
        const Kind kind = r.type == wire::kEventTouchDown   ? Kind::kDown
                          : r.type == wire::kEventTouchMove ? Kind::kMove
                                                            : Kind::kUp;
        core_->touches.add(
            {PhoneTouch::Source::kEventMessage, kind, r.value4, r.value1, r.value2, now});
        break;
      }
      case wire::kEventHome:
      case wire::kEventBack:
      case wire::kEventMenu: {
        const Key key = r.type == wire::kEventHome   ? Key::kHome
                        : r.type == wire::kEventBack ? Key::kBack
                                                     : Key::kMenu;
        core_->keys.add({PhoneKey::Source::kEventMessage, key, r.value1 != 0, now});
        break;
      }
      default:
        break;  // a record the phone does not know is kept in the message only
    }
  }
  std::lock_guard lock(core_->mu);
  push_bounded(core_->event_messages, std::move(*message));
  ++core_->event_messages_total;
  core_->cv.notify_all();
}

bool CompanionApp::handle_app_data(const wire::Block& block) {
  const uint32_t total = wire::get_be32(block, wire::kOffTotal);
  const uint32_t length = wire::get_be32(block, wire::kOffWord64);
  // The payload follows the header; a length the app cannot trust is not read, and the
  // next blocks are searched for a header like any other block.
  if (total < wire::kBlockLength || total - wire::kBlockLength > kMaxAppPayload ||
      length > total - wire::kBlockLength) {
    count_rejected();
    return true;
  }
  std::vector<uint8_t> payload(total - wire::kBlockLength);
  const int rc = read_exact(payload);
  if (rc == usb::kErrorOverflow) {
    count_rejected();
    return true;
  }
  if (rc != usb::kSuccess) return false;
  payload.resize(length);
  // Assistant frames are the assistant side's; other app data is echoed when configured.
  const AssistantSide::Taken taken = assistant_.take(payload);
  bool echo = core_->config.echo_app_data && taken == AssistantSide::Taken::kNotFrames;
  {
    std::lock_guard lock(core_->mu);
    echo = echo && !core_->silent;
    push_bounded(core_->app_data, echo ? payload : std::move(payload));
    ++core_->app_data_total;
    core_->cv.notify_all();
  }
  if (taken == AssistantSide::Taken::kLinkGone) return false;
  return !echo || link_->send(wire::app_data_header(length), payload,
                              wire::app_data_padding(length)) != usb::kErrorNoDevice;
}

}  // namespace phonesim
