// Named events shared with other processes: one FIFO per name in <runtime dir>/events/,
// created 0600. The FIFO is opened read-write, so that opening never blocks and setting
// never fails for want of a reader. Auto-reset: a wait drains every pending byte, so a
// burst of sets wakes one wait. As with the head unit's kernel events, a set while no
// process holds the event open is lost.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// <runtime dir>/events/<sanitised name>; "" when the runtime folder is refused.
std::string named_event_path(std::string_view name);

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent();  // close()
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates the FIFO when missing and opens it. false (errno logged) on failure.
  bool open(std::string_view name);
  void close();
  bool is_open() const { return fd_ >= 0; }

  // Writes one byte; a full pipe already means "signalled", so that is success too.
  bool set();
  // true when signalled within timeout_ms (< 0: no limit); the signal is consumed.
  bool wait(int timeout_ms);
  // Consumes the signal after poll() reported fd() readable; false when none was pending.
  bool try_consume();
  // For poll() together with other descriptors; -1 when closed.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Creates or opens the event of that name, sets it and closes it again.
bool signal_named_event(std::string_view name);

}  // namespace platform
