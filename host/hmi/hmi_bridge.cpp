// The link view, the link state table, the USB link and the link-in check (see
// hmi_bridge.h).
#include "host/hmi/hmi_bridge.h"

#include <utility>

#include "host/assistant/typed_value.h"
#include "host/hmi/hmi_link_texts.h"
#include "host/hmi/hmi_log.h"

namespace host::hmi {
namespace {

// Link states of the front end.
enum : int {
  // Keeps the state of the phone link under one mutex and turns link states, USB changes and the
  // phone's Bluetooth answers into signals, messages and window calls. The callbacks change fields
  // and queue these effects under the lock, then run them after it is released.
  // check_link_in_locked decides when the link counts as in. A failed link or a lost USB link
  // takes it out again, so that the next link-in repeats the whole sequence.
  kStateConnecting = 1,
  kStateConnected = 2,
  kStateFailed = 3,
  kStateDisconnected = 4,
  kStateAppInstalling = 8,
  kStateAppInstalled = 9,
  kStateAppInstallFailed = 10,
  kStatePhoneAttached = 11,
  kStatePhoneDetached = 12,
  kStatePhoneSideReady = 14,
  kStatePhoneSideGone = 15,
};
enum : int { kUsbLinkUp = 0, kUsbLinkDown = 1 };

}  // namespace

// A window system is opened here only when the front end brings none. windows_ gets a plain
// pointer to the one in use, which therefore has to outlive it.
HmiBridge::HmiBridge(AssistantRelayPort& relay, std::atomic<bool>& upgrade_in_progress,
                     HmiFrontend frontend)
    : relay_(relay),
      upgrade_in_progress_(upgrade_in_progress),
      frontend_(std::move(frontend)),
      own_windows_(frontend_.windows == nullptr ? platform::WindowSystem::open() : nullptr),
      windows_(std::make_unique<HmiWindows>(frontend_.windows != nullptr ? frontend_.windows
                                                                         : own_windows_.get())) {}

HmiBridge::~HmiBridge() { stop(); }

// Copied under the lock, so the link fields belong to one moment. The values are passed by
// position and must stay in HmiLinkView's own order.
HmiLinkView HmiBridge::view() const {
  std::lock_guard<std::mutex> lock(mu_);
  return HmiLinkView{link_state_,  usb_link_,          phone_side_,    bt_connected_,  link_in_,
                     engineering_, usb_attached_,      first_failure_, window_status_, platform_,
                     car_address_, head_unit_address_, phone_address_};
}

void HmiBridge::on_link_state(int state, int parameter) {
  if (state < 1 || state > 15) {
    HMI_DEBUG("link state %d (parameter %d) ignored\n", state, parameter);
    return;
  }
  HMI_DEBUG("link state %d, parameter %d\n", state, parameter);
  Effects effects;
  {
    std::lock_guard<std::mutex> lock(mu_);
    switch (state) {
      case kStateConnecting:
        link_state_ = kStateConnecting;
        add_signal(effects, kConnecting);
        break;
      case kStateConnected:
        // During an upgrade the link state keeps its former value, but the USB link is still
        // marked up and the phone is still asked for its address.
        if (!upgrade_in_progress_) link_state_ = kStateConnected;
        usb_link_locked(kUsbLinkUp, effects);
        break;
      case kStateFailed:
        link_state_ = kStateFailed;
        // A link that was in and failed (the phone unplugged ends that way) is out for the
        // local clients too, as when the USB link goes down.
        if (link_in_) add_to_client(effects, kModuleAssistant, "DISCONNECT");
        // Cleared after the test above, so a second failure report does not send DISCONNECT again.
        link_in_ = false;
        // The first failure since start (or since an installation failed) is not told.
        if (first_failure_) {
          add_signal(effects, kInitFailure);
        } else {
          first_failure_ = true;
        }
        if (!usb_attached_) add_signal(effects, kUsbDetach);
        break;
      case kStateDisconnected:
        link_state_ = kStateDisconnected;
        // The phone side has to report ready again before a later link-in can pass the check.
        phone_side_ = false;
        usb_link_locked(kUsbLinkDown, effects);
        effects.push_back([this] { relay_.reset_phone_data_event(); });
        if (!usb_attached_) add_signal(effects, kUsbDetach);
        break;
      case kStateAppInstalling:
        add_signal(effects, kAppInstalling);
        break;
      case kStateAppInstalled:
        add_signal(effects, kAppInstalled);
        break;
      case kStateAppInstallFailed:
        first_failure_ = false;
        add_signal(effects, kAppInstallFailed);
        break;
      case kStatePhoneAttached:
        usb_attached_ = true;
        break;
      case kStatePhoneDetached:
        usb_attached_ = false;
        // The failure and the detach can come in either order. State 3 and then 12 signals the
        // detach here; 12 and then 3 signals it in the failure case, because usb_attached_ is
        // already false there.
        if (link_state_ == kStateFailed || link_state_ == kStateDisconnected) {
          add_signal(effects, kUsbDetach);
        }
        break;
      case kStatePhoneSideReady:
        phone_side_ = true;
        check_link_in_locked(true, effects);
        break;
      case kStatePhoneSideGone:
        phone_side_ = false;
        break;
      default:  // 5, 6, 7, 13: the front end's own
        break;
    }
  }
  run(effects);
}

void HmiBridge::on_usb_link(int up_or_down) {
  if (up_or_down != kUsbLinkUp && up_or_down != kUsbLinkDown) {
    HMI_WARNING("USB link callback with %d ignored\n", up_or_down);
    return;
  }
  Effects effects;
  {
    std::lock_guard<std::mutex> lock(mu_);
    usb_link_locked(up_or_down, effects);
  }
  run(effects);
}

// Called with mu_ held, both for the USB callback and for link states 2 (up) and 4 (down). One
// lost link can therefore be reported twice, and the second report must not tell the clients
// again.
void HmiBridge::usb_link_locked(int up_or_down, Effects& effects) {
  if (up_or_down == kUsbLinkUp) {
    HMI_INFO("USB link up: asking the phone for its Bluetooth address\n");
    usb_link_ = true;
    add_to_phone(effects, kModuleHost, "BTADDRESS", std::string());
    return;
  }
  HMI_INFO("USB link down (link %s)\n", link_in_ ? "in" : "out");
  // With the car's address gone, the comparison in the link-in check cannot succeed until it is
  // set again.
  car_address_.clear();
  // exchange reads and clears the flag in one step, so the upgrade program is stopped once even
  // when the loss is reported twice.
  if (upgrade_in_progress_.exchange(false)) {
    effects.push_back([this] {
      if (frontend_.stop_upgrade_program) {
        HMI_INFO("USB link down during an upgrade: stopping the upgrade program\n");
        frontend_.stop_upgrade_program();
      } else {
        HMI_WARNING("USB link down during an upgrade: no way to stop the upgrade program\n");
      }
    });
  }
  // Engineering mode links without Bluetooth, so the kept event is set without a look at
  // bt_connected_, and no DISCONNECT goes to the local clients. A down report repeated straight
  // after finds usb_link_ false, falls through to the code below and finds the link already out.
  if (engineering_ && usb_link_) {
    usb_link_ = false;
    // The link is out with the USB link, so that the next link-in runs the sequence again.
    link_in_ = false;
    add_kept_signal(effects, kKeptUsbDisconnect);
    effects.push_back([this] { windows_->post_link_closed(); });
    return;
  }
  usb_link_ = false;
  // link_in_ guards the notices: a USB loss before any link-in, or a repeated report, changes the
  // fields and tells nobody.
  if (link_in_) {
    if (bt_connected_) add_kept_signal(effects, kKeptUsbDisconnect);
    link_in_ = false;
    add_to_client(effects, kModuleAssistant, "DISCONNECT");
    effects.push_back([this] { windows_->post_link_closed(); });
  }
}

// Needs mu_ held. Engineering mode skips the Bluetooth, USB, phone side and address checks.
// compare is false when the phone has confirmed the pairing itself; comparing again would only
// send it the same question.
void HmiBridge::check_link_in_locked(bool compare, Effects& effects) {
  if (!engineering_) {
    if (!bt_connected_ || !usb_link_ || !phone_side_) {
      HMI_DEBUG("link-in check: Bluetooth %d, USB link %d, phone side %d\n", bt_connected_,
                usb_link_, phone_side_);
      if (usb_link_) add_signal(effects, kBtNotConnect);
      return;
    }
    // An address the phone has not reported yet matches nothing, not even an empty car
    // address: the pairing is then checked by the phone.
    if (compare && (phone_address_.empty() || phone_address_ != car_address_)) {
      // Without a head unit address there is nothing to send to the phone, so the device is
      // refused here. Otherwise the link stays out until the answer arrives through
      // on_phone_compare_ok or on_phone_compare_error.
      if (head_unit_address_.empty()) {
        HMI_INFO("link-in check: the phone is not the car's Bluetooth device\n");
        add_signal(effects, kDeviceNotCompare);
      } else {
        HMI_INFO("link-in check: addresses differ: the phone compares\n");
        add_to_phone(effects, kModuleHost, "CARBTADDRESS", head_unit_address_);
      }
      return;
    }
  }
  // The check can pass more than once, for example when the phone side is ready and again when the
  // address arrives. Only the first pass runs the sequence below.
  if (link_in_) return;
  HMI_INFO("link in%s\n", engineering_ ? " (engineering mode)" : "");
  link_in_ = true;
  // The address is copied into the effect, because the member may change once the lock is
  // released. Effects run in the order queued, so HUINFO goes out before LINK_SUCCESS, and both
  // before the signals.
  effects.push_back([this, address = head_unit_address_] {
    cJSON* huinfo = make_huinfo(address);
    if (huinfo != nullptr) relay_.send_to_phone(kModuleAssistant, "HUINFO", {huinfo});
  });
  platform_ = kPlatformPyrse;
  add_to_phone(effects, kModuleHost, "LINK_SUCCESS", platform_);
  add_signal(effects, kUsbConnect);
  add_signal(effects, kLaunchOff);
  if (engineering_) effects.push_back([this] { windows_->post_link_in_to_mirror(); });
}

void HmiBridge::on_phone_compare_ok() {
  HMI_INFO("the phone confirms the Bluetooth pairing\n");
  Effects effects;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The other conditions are still checked: outside engineering mode, a confirmation that
    // arrives after the USB link has gone does not bring the link in.
    check_link_in_locked(false, effects);
  }
  run(effects);
}

void HmiBridge::on_phone_compare_error() {
  HMI_INFO("the phone denies the Bluetooth pairing\n");
  Effects effects;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A denial that arrives after Bluetooth has dropped is not signalled.
    if (bt_connected_) add_signal(effects, kDeviceNotCompare);
  }
  run(effects);
}

void HmiBridge::on_phone_bt_address(std::string_view address) {
  Effects effects;
  {
    std::lock_guard<std::mutex> lock(mu_);
    phone_address_ = bounded_text(address);
    HMI_INFO("the phone's Bluetooth address is \"%s\"\n", phone_address_.c_str());
    // The address may be the last part missing. If the phone side was ready earlier, this call is
    // the one that brings the link in.
    check_link_in_locked(true, effects);
  }
  run(effects);
}

void HmiBridge::set_window_status(int status) {
  if (status != kWindowLinkIn && status != kWindowLinkOut) {
    HMI_WARNING("window status %d ignored\n", status);
    return;
  }
  window_status_ = status;
}

void HmiBridge::hide_assistant_windows() { windows_->hide_assistant_windows(); }

void HmiBridge::show_assistant_window() { windows_->show_assistant_window(); }

// The effect keeps the pointer and not the text, so name has to live until run has finished.
void HmiBridge::add_signal(Effects& effects, const char* name) {
  effects.push_back([name] {
    if (platform::signal_named_event(name)) {
      HMI_DEBUG("signalled %s\n", name);
    } else {
      HMI_ERROR("event %s cannot be signalled\n", name);
    }
  });
}

// Unlike the named events above, this one is set through an object the bridge holds itself.
void HmiBridge::add_kept_signal(Effects& effects, KeptEvent which) {
  effects.push_back([this, which] {
    if (!kept_[which].set()) HMI_ERROR("kept event %d cannot be signalled\n", which);
  });
}

void HmiBridge::add_to_phone(Effects& effects, const char* module, const char* command,
                             std::string text_field) {
  effects.push_back([this, module, command, field = std::move(text_field)] {
    std::vector<cJSON*> values;
    // An empty field sends the command without values, as for BTADDRESS. A field "X" travels as
    // {"D":0,"T":"s","V":"X"}. It is packed when the effect runs, outside the lock.
    if (!field.empty()) values.push_back(PackTyped("s", field.c_str()));
    relay_.send_to_phone(module, command, std::move(values));
  });
}

void HmiBridge::add_to_client(Effects& effects, const char* module, const char* command) {
  effects.push_back([this, module, command] { relay_.send_to_client(module, command); });
}

void HmiBridge::add_mirror_mode(Effects& effects, int mode) {
  effects.push_back([this, mode] {
    // The front end may come without a switch function, which is found out when the effect runs
    // and ends in a warning instead of a call.
    if (!frontend_.switch_mirror_mode) {
      HMI_WARNING("mirror mode %d: no front end to switch\n", mode);
      return;
    }
    const int result = frontend_.switch_mirror_mode(mode);
    HMI_INFO("mirror mode %s: %d\n", mode == kMirrorModeOn ? "on" : "off", result);
  });
}

// Must be called without mu_ held: an effect may lead back into a method such as on_link_state,
// which locks mu_ and would deadlock. The effects run in the order they were queued, on the
// caller's thread.
void HmiBridge::run(Effects& effects) {
  for (auto& effect : effects) effect();
}

}  // namespace host::hmi
