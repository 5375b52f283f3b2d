// Stand-in for the monitor program (character 4). It links no channel code: it opens the
// queues by their published names and reads and writes the 16-byte messages itself, as a
// monitor written by others would. It answers its exit-begin event with its exit end and
// leaves, and it watches the host process (the head-unit part lives in it): when that
// process ends it tells the upgrade program that the head-unit part exited. What waits in
// its queue when it starts was sent to an earlier monitor and is discarded. Ends on
// SIGTERM or SIGINT. It prints the line "joined" once its queues are open; its other lines
// begin with "monitor: ".
//
//   kslink-monitor-standin [--watch NAME]     (NAME defaults to qivmain, the host)
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tools/standin_support.h"

namespace {

constexpr const char* kTag = "monitor";
constexpr uint32_t kMonitor = 4;
constexpr uint32_t kUpgrade = 2;
constexpr uint32_t kHuExitSuccess = 10;
constexpr uint32_t kMonitorExitBegin = 12;
constexpr uint32_t kMonitorExitEnd = 14;
constexpr size_t kMessageSize = 16;
constexpr int kRescanMs = 100;    // how often a host not yet running is looked for
constexpr int kFullWaitMs = 200;  // how long a send waits for room in a full queue

// "/<namespace>.<name>", the namespace cleaned to [A-Za-z0-9_.-].
std::string queue_name(const char* name) {
  const char* ns = std::getenv("KSLINK_NAMESPACE");
  std::string text = (ns != nullptr && *ns != '\0') ? ns : "kslink";
  for (char& c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == '-';
    if (!keep) c = '_';
  }
  return "/" + text + "." + name;
}

long max_messages() {
  long value = 10;
  if (std::FILE* f = std::fopen("/proc/sys/fs/mqueue/msg_max", "r")) {
    if (std::fscanf(f, "%ld", &value) != 1 || value < 1) value = 10;
    std::fclose(f);
  }
  return value;
}

// Creates the queue (0600, 16-byte messages, as many as allowed) or opens it, and checks
// that it is this user's private queue of 16-byte messages.
int open_queue(const char* name, int access) {
  const std::string full = queue_name(name);
  int fd = -1;
  for (long count = max_messages(); fd < 0 && count >= 1; count /= 2) {
    mq_attr attr{};
    attr.mq_maxmsg = count;
    attr.mq_msgsize = kMessageSize;
    fd = ::mq_open(full.c_str(), access | O_NONBLOCK | O_CREAT, 0600, &attr);
    if (fd < 0 && errno != EINVAL && errno != EMFILE && errno != ENOMEM) break;
  }
  struct stat st {};
  mq_attr attr{};
  if (fd >= 0 &&
      (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
       ::mq_getattr(fd, &attr) != 0 || attr.mq_msgsize != static_cast<long>(kMessageSize))) {
    standin::say(kTag, "queue %s refused", full.c_str());
    ::mq_close(fd);
    return -1;
  }
  if (fd < 0) standin::say(kTag, "queue %s: %s", full.c_str(), std::strerror(errno));
  return fd;
}

void put_le32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_le32(const uint8_t* in) {
  return in[0] | in[1] << 8 | in[2] << 16 | static_cast<uint32_t>(in[3]) << 24;
}

bool send_to_upgrade(int fd, uint32_t event, int32_t param) {
  uint8_t message[kMessageSize];
  put_le32(message, kUpgrade);
  put_le32(message + 4, kUpgrade);
  put_le32(message + 8, event);
  put_le32(message + 12, static_cast<uint32_t>(param));
  for (int waited = 0;; waited += 10) {
    if (::mq_send(fd, reinterpret_cast<char*>(message), sizeof message, 0) == 0) return true;
    if (errno != EAGAIN || waited >= kFullWaitMs) break;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  standin::say(kTag, "event %u lost: %s", event, std::strerror(errno));
  return false;
}

// Messages that wait when the monitor starts were meant for one that ran before (killed
// before it read them, say): acting on them would, for example, end this one at once.
void discard_left_messages(int fd) {
  uint8_t message[kMessageSize];
  ssize_t n;
  while ((n = ::mq_receive(fd, reinterpret_cast<char*>(message), sizeof message, nullptr)) >= 0) {
    standin::say(kTag, "left from an earlier run, discarded: event %u",
                 n == static_cast<ssize_t>(kMessageSize) ? get_le32(message + 8) : 0u);
  }
}

// A descriptor that becomes readable when the named process ends; -1 when none runs.
int watch_process(const std::string& name) {
  std::vector<int> pids;
  if (platform::find_processes(name, &pids) <= 0) return -1;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pids.front(), 0));
  if (fd >= 0) standin::say(kTag, "watching %s pid %d", name.c_str(), pids.front());
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Signals signals({SIGTERM, SIGINT});
  std::string watched = "qivmain";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--watch") == 0 && i + 1 < argc) {
      watched = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--watch NAME]\n", argv[0]);
      return 2;
    }
  }
  standin::init_logging();
  const int in = open_queue("MSQ_UPG_TO_MONITOR", O_RDONLY);
  const int out = open_queue("MSQ_MONITOR_TO_UPG", O_WRONLY);
  if (in < 0 || out < 0) return 1;
  discard_left_messages(in);
  standin::print("joined");

  int host = -1;  // pidfd of the watched process
  for (bool leave = false; !leave;) {
    if (host < 0) host = watch_process(watched);
    pollfd fds[3] = {{signals.fd(), POLLIN, 0}, {in, POLLIN, 0}, {host, POLLIN, 0}};
    if (::poll(fds, 3, host < 0 ? kRescanMs : -1) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0 && signals.take() != 0) break;
    if ((fds[2].revents & POLLIN) != 0) {
      standin::say(kTag, "%s ended", watched.c_str());
      send_to_upgrade(out, kHuExitSuccess, -1);
      ::close(host);
      host = -1;
    }
    uint8_t message[kMessageSize];
    const ssize_t n = ::mq_receive(in, reinterpret_cast<char*>(message), sizeof message, nullptr);
    if (n < 0) continue;
    if (n != static_cast<ssize_t>(kMessageSize) || get_le32(message) != kMonitor ||
        get_le32(message + 4) != kMonitor) {
      standin::say(kTag, "message dropped: %zd bytes, or not for the monitor", n);
    } else if (get_le32(message + 8) == kMonitorExitBegin) {
      send_to_upgrade(out, kMonitorExitEnd, 0);
      standin::say(kTag, "exit end sent");
      leave = true;
    } else {
      standin::say(kTag, "event %u: %d", get_le32(message + 8),
                   static_cast<int32_t>(get_le32(message + 12)));
    }
  }
  if (host >= 0) ::close(host);
  ::mq_close(in);
  ::mq_close(out);
  standin::say(kTag, "exit");
  return 0;
}
