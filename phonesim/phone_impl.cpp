#include "phonesim/phone_impl.h"

#include <algorithm>

#include "phonesim/phone_model.h"

namespace phonesim {

namespace {

constexpr uint8_t kStartAccessory = 53;
// How long the phone waits for the bus to finish the "start accessory" transfer before it
// leaves anyway.
constexpr auto kStartAckWait = std::chrono::milliseconds(200);
constexpr auto kStartAckPoll = std::chrono::milliseconds(1);

bool start_request_done(usb::VirtualDevice& device) {
  const auto log = device.control_log();
  return std::any_of(log.begin(), log.end(), [](const usb::ControlRecord& r) {
    return r.setup.request == kStartAccessory && (r.setup.request_type & 0x80) == 0;
  });
}

// The app that answers the identification strings: an installed package whose accessory
// filter matches (the first by name), else the built-in app when it matches.
bool app_filter_matches(PhoneCore& core, AdbdSystem& adbd) {
  const PhoneConfig& c = core.config;
  const auto& id = core.identification;
  for (const auto& p : adbd.packages().list()) {
    const PackageManifest& m = p.manifest;
    if (!m.accessory_manufacturer.empty() && m.accessory_manufacturer == id[0] &&
        m.accessory_model == id[1] &&
        (m.accessory_version.empty() || m.accessory_version == id[3])) {
      core.app_package = m.package;
      core.app_capture_mode =
          m.capture_mode >= 0 ? static_cast<uint32_t>(m.capture_mode) : c.capture_mode;
      return true;
    }
  }
  core.app_package.clear();
  core.app_capture_mode = c.capture_mode;
  return c.app_installed && id[0] == c.app_filter_manufacturer && id[1] == c.app_filter_model;
}

}  // namespace

PhoneImpl::PhoneImpl(std::shared_ptr<usb::VirtualBus> bus, PhoneConfig config)
    : bus_(std::move(bus)),
      core_(std::make_shared<PhoneCore>(std::move(config))),
      adbd_(std::make_shared<AdbdSystem>(core_->config.adbd)),
      stand_ins_(StandInPrograms::install(*adbd_)) {
  adbd_->set_vanish_handler([this] { vanish_now(); });
  // The built-in companion app is an installed package too, as the head unit sees it.
  if (core_->config.app_installed) {
    PackageManifest app;
    app.package = "com.brevant.kslink";
    app.version_code = 40;
    app.version_name = "4.0";
    app.accessory_manufacturer = core_->config.app_filter_manufacturer;
    app.accessory_model = core_->config.app_filter_model;
    adbd_->install_apk(make_stand_in_apk(app, 4096));
  }
  core_->capture_server_running = [adbd = adbd_.get()] { return capture_server_running(*adbd); };
  core_->unpack_app_assets = [adbd = adbd_.get()](const std::string& folder) {
    write_app_assets(*adbd, folder);
  };
}

PhoneImpl::~PhoneImpl() {
  // An Adbd that shares the system side is stopped by its owner before the phone goes.
  adbd_->set_vanish_handler(nullptr);
  unplug();
  stand_ins_->stop();
}

std::unique_ptr<adbd::Connection> PhoneImpl::serve_adb(
    const std::shared_ptr<usb::VirtualDevice>& device) {
  if (!core_->config.has_adb) return nullptr;
  auto connection = std::make_unique<adbd::Connection>(
      adbd_, adbd::make_usb_transport(device, kAdbEndpointIn, kAdbEndpointOut,
                                      core_->config.bulk_max_packet));
  connection->start();
  return connection;
}

void PhoneImpl::vanish_now() {
  std::lock_guard lock(core_->mu);
  if (core_->state == PhoneState::kUnplugged) return;
  vanish_armed_ = true;
  vanish_at_ = Clock::now();
  core_->cv.notify_all();
}

std::shared_ptr<usb::VirtualDevice> PhoneImpl::device() const {
  std::lock_guard lock(core_->mu);
  return device_;
}

std::shared_ptr<AppLink> PhoneImpl::link() const {
  std::lock_guard lock(core_->mu);
  return core_->state == PhoneState::kAccessory ? link_ : nullptr;
}

void PhoneImpl::plug() {
  std::lock_guard life(lifecycle_mu_);
  uint64_t session = 0;
  {
    std::lock_guard lock(core_->mu);
    if (core_->state != PhoneState::kUnplugged) return;
  }
  // A session that ended by vanishing leaves its supervisor to be joined here.
  if (supervisor_.joinable()) supervisor_.join();
  {
    std::lock_guard lock(core_->mu);
    session = ++core_->session;
    core_->switch_requested = false;
    core_->identification = {};
    core_->audio_requested = false;
    core_->vanish_requested = false;
    vanish_armed_ = false;
    core_->state = PhoneState::kNormal;
  }
  auto device = bus_->attach(std::make_shared<PhoneModel>(core_, UsbMode::kNormal, session, false));
  auto adb = serve_adb(device);
  {
    std::lock_guard lock(core_->mu);
    device_ = device;
    adb_connection_ = std::move(adb);
    core_->cv.notify_all();
  }
  supervisor_ = std::thread([this, session] { supervise(session); });
}

void PhoneImpl::unplug() {
  std::lock_guard life(lifecycle_mu_);
  Leaving leaving;
  {
    std::lock_guard lock(core_->mu);
    leaving = end_session_locked();
  }
  leave(std::move(leaving));
  if (supervisor_.joinable()) supervisor_.join();
}

PhoneImpl::Leaving PhoneImpl::end_session_locked() {
  ++core_->session;
  core_->state = PhoneState::kUnplugged;
  core_->switch_requested = false;
  core_->app_running = false;
  core_->vanish_requested = false;
  vanish_armed_ = false;
  link_.reset();
  core_->cv.notify_all();
  return {std::move(device_), std::move(app_), std::move(adb_connection_)};
}

void PhoneImpl::leave(Leaving leaving) {
  // Detach first: every bus call of the app then fails at once, so the join is quick.
  if (leaving.device) bus_->detach(leaving.device);
  if (leaving.app) leaving.app->stop();
  if (leaving.adbd) leaving.adbd->stop();
}

void PhoneImpl::supervise(uint64_t session) {
  std::unique_lock lock(core_->mu);
  while (core_->session == session) {
    if (core_->switch_requested && core_->state == PhoneState::kNormal) {
      if (!switch_to_accessory(lock, session)) return;
      continue;
    }
    // Leaves when the vanish timer runs out or the app asks (unplug after N frames).
    if (vanish_armed_ && Clock::now() >= vanish_at_) core_->vanish_requested = true;
    if (core_->vanish_requested) {
      Leaving leaving = end_session_locked();
      lock.unlock();
      leave(std::move(leaving));
      return;
    }
    if (vanish_armed_) {
      core_->cv.wait_until(lock, vanish_at_);
    } else {
      core_->cv.wait(lock);
    }
  }
}

bool PhoneImpl::switch_to_accessory(std::unique_lock<std::mutex>& lock, uint64_t session) {
  core_->switch_requested = false;
  core_->state = PhoneState::kSwitching;
  const bool audio = core_->audio_requested;
  std::shared_ptr<usb::VirtualDevice> normal = std::move(device_);
  std::unique_ptr<adbd::Connection> normal_adb = std::move(adb_connection_);
  core_->cv.notify_all();

  // Leave only once the host has its answer to "start accessory", as a phone acknowledges
  // the request before it drops off the bus.
  const auto ack_deadline = Clock::now() + kStartAckWait;
  while (normal && Clock::now() < ack_deadline) {
    lock.unlock();
    const bool done = start_request_done(*normal);
    lock.lock();
    if (done ||
        core_->cv.wait_for(lock, kStartAckPoll, [&] { return core_->session != session; })) {
      break;
    }
  }
  lock.unlock();
  if (normal) bus_->detach(normal);
  if (normal_adb) normal_adb->stop();
  lock.lock();
  if (core_->session != session) return false;

  if (core_->vanish_on_start_accessory) {
    end_session_locked();
    return false;
  }
  const auto delay = std::chrono::milliseconds(core_->config.reenumerate_delay_ms);
  if (core_->cv.wait_for(lock, delay, [&] { return core_->session != session; })) return false;

  lock.unlock();
  auto accessory =
      bus_->attach(std::make_shared<PhoneModel>(core_, UsbMode::kAccessory, session, audio));
  auto accessory_adb = serve_adb(accessory);
  lock.lock();
  if (core_->session != session) {
    // Unplugged while coming back: leave again at once.
    lock.unlock();
    bus_->detach(accessory);
    if (accessory_adb) accessory_adb->stop();
    lock.lock();
    return false;
  }
  device_ = accessory;
  adb_connection_ = std::move(accessory_adb);
  link_ = std::make_shared<AppLink>(accessory, core_->config.send_timeout_ms);
  core_->state = PhoneState::kAccessory;
  if (core_->vanish_after_reenumerate_ms >= 0) {
    vanish_armed_ = true;
    vanish_at_ = Clock::now() + std::chrono::milliseconds(core_->vanish_after_reenumerate_ms);
  }
  if (app_filter_matches(*core_, *adbd_)) {
    app_ = std::make_unique<CompanionApp>(core_, link_, session);
    app_->start();
  }
  core_->cv.notify_all();
  return true;
}

}  // namespace phonesim
