// A client of qivmain's phone control (<runtime dir>/phone-control): one request line,
// one answer line.
#pragma once

#include <string>

namespace tools {

class PhoneControlClient {
 public:
  PhoneControlClient() = default;
  ~PhoneControlClient();
  PhoneControlClient(const PhoneControlClient&) = delete;
  PhoneControlClient& operator=(const PhoneControlClient&) = delete;

  // Connects to the socket at path; false with the reason in *error.
  bool connect(const std::string& path, std::string* error);
  // Sends one request and waits up to timeout_ms for its answer line; "" on failure.
  std::string request(const std::string& line, int timeout_ms = 10000);
  void close();

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace tools
