// The libusb backend's own rules, kept apart from the libusb calls so that they can be
// tested without a device: what a finished transfer's status means, how a thread waits for
// its transfer while it handles the context's events, and in which order a handle's close
// ends its transfers, its calls, its claimed interfaces and the handle itself.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "usb/usb_host.h"

namespace usb::libusb_logic {

// The result of a finished transfer from its status (a libusb_transfer_status value): what
// libusb's own synchronous calls return for it. A cancelled transfer failed (kErrorIo).
int transfer_result(int status);

// Longest pause between two rounds of event handling that keep failing.
constexpr int kMaxEventBackoffMs = 100;
// The pause after the n-th failure in a row (n >= 1): 1, 2, 4, ... ms up to the longest.
int event_backoff_ms(int failures);
// Logs a failure of event handling (once per run of failures).
void log_event_failure(int result);

// Handles events until the transfer is done. Ops provides done(), handle_events() (one
// bounded round, 0 or an error), cancel() and pause(ms). Once event handling fails, the
// transfer is cancelled (once: its end is then only a matter of event handling working
// again) and every failed round is followed by a growing pause, so that a lasting failure
// does not spin. An interrupted round is neither a failure nor a success.
template <class Ops>
void wait_for_transfer(Ops& ops) {
  int failures = 0;
  bool cancelled = false;
  while (!ops.done()) {
    const int r = ops.handle_events();
    if (r >= 0) {
      failures = 0;
      continue;
    }
    if (r == kErrorInterrupted) continue;
    if (failures == 0) log_event_failure(r);
    if (!cancelled) {
      ops.cancel();
      cancelled = true;
    }
    ops.pause(event_backoff_ms(++failures));
  }
}

// The calls in progress on one device handle, its transfers in flight and its claimed
// interfaces. close() ends them in this order: no new call or transfer starts, the
// transfers in flight are cancelled, the calls still running (each waiting for its own
// transfer to end) are waited for, the interfaces still claimed are released, and only then
// is the handle closed. A second close() returns once the first has finished.
template <typename Transfer>
class HandleGate {
 public:
  // Runs f() as a call on the open handle; kErrorIo without running it once close() began.
  template <class F>
  int call(F&& f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closing_) return kErrorIo;
      ++calls_;
    }
    const int r = std::forward<F>(f)();
    std::lock_guard<std::mutex> lock(mu_);
    if (--calls_ == 0) cv_.notify_all();
    return r;
  }

  // Within a call: submits a transfer (submit() returns 0 or an error) so that a close()
  // that begins later cancels it; kErrorIo without submitting once close() began.
  template <class Submit>
  int submit(Transfer t, Submit&& submit) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return kErrorIo;
    const int r = std::forward<Submit>(submit)();
    if (r == kSuccess) in_flight_.insert(t);
    return r;
  }
  // The transfer ended; it is not cancelled again.
  void finished(Transfer t) {
    std::lock_guard<std::mutex> lock(mu_);
    in_flight_.erase(t);
  }

  void claimed(int number) {
    std::lock_guard<std::mutex> lock(mu_);
    claimed_.insert(number);
  }
  void released(int number) {
    std::lock_guard<std::mutex> lock(mu_);
    claimed_.erase(number);
  }

  // cancel(Transfer) runs under the gate's lock, so that no transfer ends (and is freed)
  // while it is being cancelled; release(int) and close_handle() run after every call left.
  template <class Cancel, class Release, class Close>
  void close(Cancel&& cancel, Release&& release, Close&& close_handle) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closing_) {
      cv_.wait(lock, [this] { return closed_; });
      return;
    }
    closing_ = true;
    for (Transfer t : in_flight_) cancel(t);
    cv_.wait(lock, [this] { return calls_ == 0; });
    const std::set<int> claimed = std::exchange(claimed_, {});
    lock.unlock();
    for (int number : claimed) release(number);
    close_handle();
    lock.lock();
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  bool closing_ = false;  // close() began: no new call or transfer
  bool closed_ = false;   // close() finished
  int calls_ = 0;
  std::set<Transfer> in_flight_;
  std::set<int> claimed_;
};

}  // namespace usb::libusb_logic
