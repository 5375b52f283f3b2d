#include "phonesim/companion_app.h"

#include <algorithm>

namespace phonesim {

namespace {
// A read on the OUT endpoint gives up after this long so that stop() is seen.
constexpr unsigned kPollMs = 200;
// One transfer moves at most this much, as on a real USB stack.
constexpr size_t kMaxTransfer = 65536;
}  // namespace

CompanionApp::CompanionApp(std::shared_ptr<PhoneCore> core, std::shared_ptr<AppLink> link,
                           uint64_t session)
    : core_(std::move(core)), link_(std::move(link)), session_(session) {}

CompanionApp::~CompanionApp() { stop(); }

void CompanionApp::start() {
  if (reader_.joinable()) return;
  stop_ = false;
  reader_ = std::thread([this] { run(); });
}

void CompanionApp::stop() {
  {
    std::lock_guard lock(core_->mu);  // wakes a reader held by set_app_reading(false)
    stop_ = true;
    core_->cv.notify_all();
  }
  if (reader_.joinable()) reader_.join();
}

void CompanionApp::run() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->session != session_) return;  // the phone left before the app came up
    core_->app_running = true;
    core_->cv.notify_all();
  }
  const int status = link_->send(wire::app_status_message(1, core_->config.capture_mode));
  if (status != usb::kErrorNoDevice) {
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

bool CompanionApp::handle_control(const wire::Block& block) {
  {
    std::lock_guard lock(core_->mu);
    push_bounded(core_->control_blocks, block);
    core_->cv.notify_all();
  }
  const wire::Header header = wire::parse_header(block);
  const uint32_t command = wire::get_be32(block, wire::kOffCommand);
  if (header.subtype != wire::kSubtypeHeadUnitRequest) return true;
  if (command == wire::kCmdVersion || command == wire::kCmdHeartbeat) {
    return link_->send(wire::answer_message(command, 1)) != usb::kErrorNoDevice;
  }
  return true;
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
  const bool echo = core_->config.echo_app_data;
  {
    std::lock_guard lock(core_->mu);
    push_bounded(core_->app_data, echo ? payload : std::move(payload));
    ++core_->app_data_total;
    core_->cv.notify_all();
  }
  return !echo || link_->send(wire::app_data_header(length), payload,
                              wire::app_data_padding(length)) != usb::kErrorNoDevice;
}

}  // namespace phonesim
