// The accessory protocol's audio: the audio-mode request, and reception on the audio
// streaming interface's isochronous IN endpoint.
//
// Three transfers stay in flight; each one's callback hands its packets to the sample
// callback and submits it again. Callbacks run on whichever thread handles USB events
// (the audio thread in aoa_audio_on, or aoa_audio_off while it waits), so the slots are
// guarded and the stop flag is read under the same lock as a resubmission: a stop either
// comes first (nothing is resubmitted) or finds the transfer in flight and cancels it.
#include "libaoa/usb_aoa_audio.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_log.h"
#include "libaoa/usb_aoa_state.h"

namespace {

constexpr uint8_t kVendorOut = 0x40;
constexpr uint16_t kAudioPcm16Stereo44100 = 1;
// One round of event handling; a stop interrupts it at once.
constexpr unsigned kEventWaitMs = 100;
// How long a stop handles events for the cancelled transfers to end.
constexpr auto kStopWait = std::chrono::seconds(2);

class AudioReceiver {
 public:
  int on(std::shared_ptr<usb::DeviceHandle> handle, uint8_t endpoint, int max_packet);
  int off();
  int submit_slot(int index);
  void set_callback(aoa_audio_cbk_t cb) { callback_.store(cb); }
  aoa::AudioCounters counters() {
    std::lock_guard lock(mu_);
    return counters_;
  }
  int in_flight() {
    std::lock_guard lock(mu_);
    return in_flight_locked();
  }
  // Used by audio_in: the handle and endpoint of a reception not started by on().
  void prepare(std::shared_ptr<usb::DeviceHandle> handle, uint8_t endpoint, int max_packet);

 private:
  struct Slot {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(AOA_AUDIO_BUFFER_SIZE);
    std::shared_ptr<usb::IsoTransfer> transfer;
    bool in_flight = false;  // submitted, or its callback still runs
  };

  void on_transfer(usb::IsoTransfer& t, int index);
  void ended(int index);
  int in_flight_locked() const {
    int n = 0;
    for (const Slot& s : slots_) n += s.in_flight ? 1 : 0;
    return n;
  }

  std::atomic<aoa_audio_cbk_t> callback_{nullptr};
  std::mutex mu_;  // guards every field below
  std::array<Slot, AOA_AUDIO_TRANSFERS> slots_;
  std::shared_ptr<usb::DeviceHandle> handle_;
  uint8_t endpoint_ = 0;
  int max_packet_ = 0;
  bool stopped_ = true;  // no resubmission while set
  aoa::AudioCounters counters_;
};

AudioReceiver& receiver() {
  static AudioReceiver r;
  return r;
}

// A non-owning reference for the raw-pointer entry points, whose caller keeps the handle.
std::shared_ptr<usb::DeviceHandle> borrow(usb::DeviceHandle* handle) {
  return std::shared_ptr<usb::DeviceHandle>(handle, [](usb::DeviceHandle*) {});
}

void AudioReceiver::prepare(std::shared_ptr<usb::DeviceHandle> handle, uint8_t endpoint,
                            int max_packet) {
  std::lock_guard lock(mu_);
  handle_ = std::move(handle);
  endpoint_ = endpoint;
  max_packet_ = max_packet;
}

int AudioReceiver::submit_slot(int index) {
  if (index < 0 || index >= AOA_AUDIO_TRANSFERS) return AOA_ERROR_GENERAL;
  std::lock_guard lock(mu_);
  Slot& slot = slots_[static_cast<size_t>(index)];
  if (!handle_ || max_packet_ <= 0 || max_packet_ > AOA_AUDIO_BUFFER_SIZE) {
    AOA_ERR("audio endpoint max packet size %d unusable\n", max_packet_);
    return AOA_ERROR_GENERAL;
  }
  if (slot.in_flight) return usb::kErrorBusy;
  const int packets = AOA_AUDIO_BUFFER_SIZE / max_packet_;
  slot.transfer = handle_->alloc_iso_transfer(
      usb::IsoSetup{endpoint_, slot.buffer, packets, static_cast<unsigned>(max_packet_),
                    [this, index](usb::IsoTransfer& t) { on_transfer(t, index); }});
  if (!slot.transfer) {
    AOA_ERR("g_pxfr[%d] == NULL\n", index);
    return AOA_ERROR_GENERAL;
  }
  // In flight before submitting: the callback may run on another thread at once.
  slot.in_flight = true;
  const int r = slot.transfer->submit();
  if (r != usb::kSuccess) {
    slot.in_flight = false;
    AOA_ERR("libusb_submit_transfer ret = %d\n", r);
  }
  return r;
}

int AudioReceiver::on(std::shared_ptr<usb::DeviceHandle> handle, uint8_t endpoint, int max_packet) {
  if (!handle) return AOA_ERROR_GENERAL;
  {
    std::lock_guard lock(mu_);
    if (in_flight_locked() > 0) {
      AOA_ERR("audio reception already runs\n");
      return usb::kErrorBusy;
    }
    stopped_ = false;
  }
  prepare(handle, endpoint, max_packet);
  int r = submit_slot(0);
  AOA_INFO("audio in ret=%d, maxpacketsize_in_audio=%d\n", r, max_packet);
  r = submit_slot(1);
  AOA_INFO("audio in ret=%d\n", r);
  r = submit_slot(2);
  AOA_INFO("audio in ret=%d\n", r);
  if (r != usb::kSuccess) {
    off();  // the first two would otherwise stay in flight with nobody handling them
    return r;
  }
  for (;;) {
    if (in_flight() == 0) break;
    r = handle->handle_events(kEventWaitMs);
    if (r < 0 && r != usb::kErrorInterrupted) {
      AOA_ERR("libusb_handle_events ret=%d\n", r);
      return r;
    }
  }
  std::lock_guard lock(mu_);
  if (!stopped_) AOA_WARN("audio reception ended: every transfer dropped out\n");
  return 0;
}

void AudioReceiver::ended(int index) {
  std::lock_guard lock(mu_);
  slots_[static_cast<size_t>(index)].in_flight = false;
}

void AudioReceiver::on_transfer(usb::IsoTransfer& t, int index) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      slots_[static_cast<size_t>(index)].in_flight = false;
      return;
    }
  }
  if (t.status() != usb::kTransferCompleted) {
    AOA_ERR("transfer status %d\n", t.status());
    {
      std::lock_guard lock(mu_);
      ++counters_.bad_transfers;
    }
    ended(index);
    return;
  }
  const aoa_audio_cbk_t cb = callback_.load();
  uint64_t packets = 0, bytes = 0, empty = 0;
  const auto packets_of = t.packets();
  for (size_t i = 0; i < packets_of.size(); ++i) {
    const usb::IsoPacket& p = packets_of[i];
    if (p.status != usb::kTransferCompleted) {
      AOA_ERR("Error: pack %u status %d length:%u actual_length:%u\n", static_cast<unsigned>(i),
              p.status, p.length, p.actual_length);
      std::lock_guard lock(mu_);
      counters_.packets += packets;
      counters_.bytes += bytes;
      counters_.empty += empty;
      ++counters_.bad_packets;
      slots_[static_cast<size_t>(index)].in_flight = false;
      return;
    }
    const std::span<uint8_t> data = t.packet_data(i);
    if (data.empty()) {
      ++empty;
      continue;
    }
    ++packets;
    bytes += data.size();
    if (cb != nullptr) {
      cb(data.data(), static_cast<int>(data.size()), AOA_AUDIO_SAMPLE_RATE, AOA_AUDIO_BITS);
    }
  }
  std::lock_guard lock(mu_);
  counters_.packets += packets;
  counters_.bytes += bytes;
  counters_.empty += empty;
  Slot& slot = slots_[static_cast<size_t>(index)];
  if (stopped_) {
    slot.in_flight = false;
    return;
  }
  if (t.submit() != usb::kSuccess) {
    AOA_ERR("error re-submitting URB\n");
    slot.in_flight = false;
  }
}

int AudioReceiver::off() {
  std::shared_ptr<usb::DeviceHandle> handle;
  int result = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    stopped_ = true;
    handle = handle_;
    for (Slot& slot : slots_) {
      if (!slot.in_flight || !slot.transfer) continue;
      const int r = slot.transfer->cancel();
      if (r != usb::kSuccess && r != usb::kErrorNotFound) {
        AOA_ERR("libusb_cancel_transfer ret=%d\n", r);
        result = r;
      }
    }
  }
  if (handle) {
    handle->interrupt_event_handler();
    // The audio thread delivers the cancelled transfers; with none running, this one does.
    const auto give_up = std::chrono::steady_clock::now() + kStopWait;
    while (in_flight() > 0 && std::chrono::steady_clock::now() < give_up) {
      handle->handle_events(10);
    }
  }
  std::lock_guard lock(mu_);
  for (Slot& slot : slots_) {
    if (slot.in_flight) {
      AOA_ERR("audio transfer still in flight after the stop\n");
      continue;
    }
    slot.transfer.reset();
  }
  if (in_flight_locked() == 0) handle_.reset();
  return result;
}

}  // namespace

extern "C" int aoa_set_audio_mode(usb::DeviceHandle* handle) {
  if (handle == nullptr) return AOA_ERROR_GENERAL;
  int r = usb::kErrorOther;
  try {
    r = handle->control_transfer(kVendorOut, AOA_REQ_SET_AUDIO_MODE, kAudioPcm16Stereo44100, 0,
                                 nullptr, 0, AOA_CONTROL_TIMEOUT_MS);
  } catch (...) {
  }
  if (r != 0) AOA_ERR("libusb_control_transfer ret = %d\n", r);
  return r;
}

extern "C" int aoa_audio_on(usb::DeviceHandle* handle, uint8_t endpoint, int max_packet) {
  return aoa::no_throw(AOA_ERROR_GENERAL,
                       [&] { return receiver().on(borrow(handle), endpoint, max_packet); });
}

extern "C" int aoa_audio_off(void) {
  return aoa::no_throw(AOA_ERROR_GENERAL, [] { return receiver().off(); });
}

extern "C" int audio_in(usb::DeviceHandle* handle, uint8_t endpoint, int max_packet, int index) {
  return aoa::no_throw(AOA_ERROR_GENERAL, [&] {
    if (handle == nullptr) return static_cast<int>(AOA_ERROR_GENERAL);
    receiver().prepare(borrow(handle), endpoint, max_packet);
    return receiver().submit_slot(index);
  });
}

extern "C" int if_aoa_set_audio_callback(aoa_audio_cbk_t callback) {
  receiver().set_callback(callback);
  return 0;
}

extern "C" int if_aoa_audio_on(int index) {
  return aoa::no_throw(AOA_ERROR_GENERAL, [&] {
    const aoa::AccessoryView v = aoa::layer().view();
    if (!v.has_audio || !v.accessory || index < 0 || index >= AOA_PHONE_MAX) {
      return static_cast<int>(AOA_ERROR_GENERAL);
    }
    return receiver().on(v.accessory, static_cast<uint8_t>(v.endpoints.audio_in.address),
                         v.endpoints.audio_in.max_packet_size);
  });
}

extern "C" int if_aoa_audio_off(void) {
  return aoa::no_throw(AOA_ERROR_GENERAL, [] {
    if (!aoa::layer().view().has_audio) return static_cast<int>(AOA_ERROR_GENERAL);
    return receiver().off();
  });
}

namespace aoa {
AudioCounters audio_counters() { return receiver().counters(); }
int audio_transfers_in_flight() { return receiver().in_flight(); }
}  // namespace aoa
