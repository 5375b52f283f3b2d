// The isochronous transfers of one open handle of a virtual device: a stream thread takes
// one packet per service interval from the device model and fills the host's transfers in
// the order they were submitted; ended transfers wait for the host's handle_events(), which
// runs their callbacks on the calling thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "usb/usb_host.h"
#include "usb/virtual_device.h"

namespace usb::vbus {

class IsoEngine;

class VirtualIsoTransfer final : public IsoTransfer,
                                 public std::enable_shared_from_this<VirtualIsoTransfer> {
 public:
  VirtualIsoTransfer(IsoSetup setup, std::weak_ptr<IsoEngine> engine)
      : IsoTransfer(std::move(setup)), engine_(std::move(engine)) {}
  int submit() override;
  int cancel() override;

 private:
  friend class IsoEngine;
  enum class State { kIdle, kPending, kEnded };

  const std::weak_ptr<IsoEngine> engine_;
  // Guarded by the engine's lock.
  State state_ = State::kIdle;
  size_t next_packet_ = 0;
};

class IsoEngine : public std::enable_shared_from_this<IsoEngine> {
 public:
  IsoEngine(std::shared_ptr<VirtualDeviceImpl> device, uint64_t handle_id);
  ~IsoEngine();  // stop()
  IsoEngine(const IsoEngine&) = delete;
  IsoEngine& operator=(const IsoEngine&) = delete;

  std::shared_ptr<IsoTransfer> alloc(IsoSetup setup);
  int submit(const std::shared_ptr<VirtualIsoTransfer>& t);
  int cancel(VirtualIsoTransfer& t);
  int handle_events(unsigned timeout_ms);
  void interrupt();
  // The handle closed: transfers in flight end (cancelled, or no device once the device
  // left), no new one starts, and the stream thread is joined. Ended transfers are still
  // delivered by handle_events(). Idempotent.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  // Ends the front pending transfer (or all of them) with a status; under mu_.
  void end_locked(const std::shared_ptr<VirtualIsoTransfer>& t, int status);
  void end_all_locked(int status);
  // A stream runs while a transfer waits for packets or the host still handles one that
  // ended (its callback may submit again).
  bool streaming_locked() const { return !pending_.empty() || !ended_.empty() || delivering_ > 0; }

  const std::shared_ptr<VirtualDeviceImpl> device_;
  const uint64_t handle_id_;

  std::mutex mu_;                      // guards every field below and the transfers' engine fields
  std::condition_variable stream_cv_;  // stream thread: work submitted, stop
  std::condition_variable events_cv_;  // handle_events: a transfer ended, interrupt, stop
  std::deque<std::shared_ptr<VirtualIsoTransfer>> pending_;  // packets fill the front one
  std::deque<std::shared_ptr<VirtualIsoTransfer>> ended_;    // for handle_events
  int delivering_ = 0;                                       // callbacks running
  bool interrupted_ = false;
  bool stopping_ = false;
  uint8_t endpoint_ = 0;    // of the stream while it runs
  size_t packet_size_ = 0;  // the endpoint's max packet size
  std::chrono::nanoseconds interval_{0};
  std::thread thread_;  // started with the first submission

  std::mutex join_mu_;  // one stop() joins the thread
};

}  // namespace usb::vbus
