// The phone control's client side.
#include "tools/phone_control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/poll_wait.h"

namespace tools {

PhoneControlClient::~PhoneControlClient() { close(); }

// Safe to call repeatedly. Dropping pending_ keeps bytes of an old connection from being read as
// an answer on the next one.
void PhoneControlClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

bool PhoneControlClient::connect(const std::string& path, std::string* error) {
  close();
  sockaddr_un address{};
  // The copy below includes the terminating zero, so with Linux's 108-byte sun_path a path of 107
  // bytes still fits and 108 is refused.
  if (path.size() >= sizeof address.sun_path) {
    *error = "the socket path is too long";
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = path + ": " + std::strerror(errno);
    // Comes after the message is built, because ::close may change errno.
    close();
    return false;
  }
  return true;
}

std::string PhoneControlClient::request(const std::string& line, int timeout_ms) {
  if (fd_ < 0) return "";
  const std::string out = line + "\n";
  // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
  // this program.
  if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    return "";
  }
  // One deadline covers the whole answer, so a line arriving in small pieces cannot extend the
  // wait.
  const platform::Deadline deadline(timeout_ms);
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string answer = pending_.substr(0, end);
      // Bytes after the newline stay for the next call.
      pending_.erase(0, end + 1);
      return answer;
    }
    pollfd p{fd_, POLLIN, 0};
    if (platform::poll_retry(&p, 1, deadline) <= 0) return "";
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<size_t>(n));
    if (pending_.size() > 4096) return "";  // no answer is this long
  }
}

}  // namespace tools
