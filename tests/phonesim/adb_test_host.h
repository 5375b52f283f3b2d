// A small ADB host for the phone's tests, with its own encoding of the messages
// (independent of the phone's), over TCP or the phone's USB ADB interface. One stream at
// a time; every wait has a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "phonesim/adbd_keys.h"
#include "phonesim/phone.h"
#include "usb/usb_host.h"

namespace phonesim_test {

constexpr uint32_t kCnxn = 0x4E584E43, kAuth = 0x48545541, kOpen = 0x4E45504F, kOkay = 0x59414B4F,
                   kWrte = 0x45545257, kClse = 0x45534C43;
constexpr int kHostWaitMs = 5000;

inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void put_le(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class HostCarrier {
 public:
  virtual ~HostCarrier() = default;
  virtual bool send(std::span<const uint8_t> bytes) = 0;
  // Bytes received within timeout_ms: a count, 0 on time-out, -1 when the phone is gone.
  virtual int recv(uint8_t* buffer, size_t size, int timeout_ms) = 0;
};

class TcpCarrier : public HostCarrier {
 public:
  explicit TcpCarrier(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TcpCarrier() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  bool send(std::span<const uint8_t> b) override {
    return fd_ >= 0 &&
           ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  int recv(uint8_t* buffer, size_t size, int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return r;
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    return n > 0 ? static_cast<int>(n) : -1;
  }

 private:
  int fd_ = -1;
};

// The ADB bulk pair of the phone, opened on the host side of the virtual bus.
class UsbCarrier : public HostCarrier {
 public:
  explicit UsbCarrier(std::shared_ptr<usb::DeviceHandle> h) : h_(std::move(h)) {}
  bool send(std::span<const uint8_t> b) override {
    int n = 0;
    return h_->bulk_transfer(phonesim::kAdbEndpointOut, const_cast<uint8_t*>(b.data()),
                             static_cast<int>(b.size()), &n, kHostWaitMs) == usb::kSuccess &&
           n == static_cast<int>(b.size());
  }
  int recv(uint8_t* buffer, size_t size, int timeout_ms) override {
    int n = 0;
    const int rc = h_->bulk_transfer(phonesim::kAdbEndpointIn, buffer, static_cast<int>(size), &n,
                                     static_cast<unsigned>(timeout_ms));
    if (n > 0) return n;
    return rc == usb::kErrorTimeout ? 0 : -1;
  }

 private:
  std::shared_ptr<usb::DeviceHandle> h_;
};

struct HostMessage {
  uint32_t command = 0, arg0 = 0, arg1 = 0;
  std::vector<uint8_t> payload;
  std::string text() const { return {payload.begin(), payload.end()}; }
};

class TestHost {
 public:
  explicit TestHost(std::unique_ptr<HostCarrier> carrier) : c_(std::move(carrier)) {}

  // Header and payload as two transfers, as a head unit sends them.
  bool send(uint32_t command, uint32_t arg0, uint32_t arg1, std::span<const uint8_t> payload = {}) {
    std::vector<uint8_t> h;
    uint32_t sum = 0;
    for (uint8_t b : payload) sum += b;
    for (uint32_t w :
         {command, arg0, arg1, static_cast<uint32_t>(payload.size()), sum, command ^ 0xFFFFFFFFu}) {
      put_le(h, w);
    }
    return c_->send(h) && (payload.empty() || c_->send(payload));
  }

  // The next message, or nullopt after timeout_ms or when the phone is gone.
  std::optional<HostMessage> recv(int timeout_ms = kHostWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      if (buf_.size() >= 24) {
        const uint32_t len = le32(&buf_[12]);
        if (buf_.size() >= 24 + len) {
          HostMessage m{le32(&buf_[0]),
                        le32(&buf_[4]),
                        le32(&buf_[8]),
                        {buf_.begin() + 24, buf_.begin() + 24 + len}};
          buf_.erase(buf_.begin(), buf_.begin() + 24 + len);
          return m;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      uint8_t chunk[16384];
      const int n = c_->recv(chunk, sizeof chunk, static_cast<int>(left.count()));
      if (n < 0) return std::nullopt;
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }

  bool send_cnxn(uint32_t max_payload = 4096) {
    return send(kCnxn, 0x01000000, max_payload, bytes_of(std::string_view("host::\0", 7)));
  }

  // The whole handshake with `key`: CNXN, signature, and the public key when the phone
  // asks again. The phone's CNXN banner, or nullopt when none came in time.
  std::optional<std::string> connect(EVP_PKEY* key, int timeout_ms = kHostWaitMs) {
    if (!send_cnxn()) return std::nullopt;
    bool signed_once = false;
    while (auto m = recv(timeout_ms)) {
      if (m->command == kCnxn) {
        max_payload_ = m->arg1;
        return m->text();
      }
      if (m->command != kAuth || m->arg0 != 1) continue;
      if (!signed_once) {
        send(kAuth, 2, 0, phonesim::adbd::sign_token(key, m->payload));
        signed_once = true;
      } else {
        const auto pub = phonesim::adbd::public_key_from_evp(key);
        std::string text = phonesim::adbd::public_key_text(*pub, "test@host");
        text.push_back('\0');
        send(kAuth, 3, 0, bytes_of(text));
      }
    }
    return std::nullopt;
  }

  // OPEN; the phone's id of the stream, or 0 when it refused.
  uint32_t open(const std::string& service) {
    ++local_;
    std::string text = service;
    text.push_back('\0');
    send(kOpen, local_, 0, bytes_of(text));
    const auto m = recv();
    if (!m || m->command != kOkay || m->arg1 != local_) return 0;
    remote_ = m->arg0;
    return remote_;
  }

  // Data on the stream until the phone closes it (each WRTE acknowledged); nullopt when
  // the phone neither closes nor sends in time.
  std::optional<std::string> read_to_close(int timeout_ms = kHostWaitMs) {
    std::string out;
    while (auto m = recv(timeout_ms)) {
      if (m->command == kWrte) {
        out += m->text();
        send(kOkay, local_, remote_);
      } else if (m->command == kClse) {
        send(kClse, local_, remote_);
        return out;
      }
    }
    return std::nullopt;
  }

  // WRTE pieces of at most the phone's payload, each waiting for its OKAY. Other
  // messages met meanwhile (the phone's WRTE) are kept for read_bytes().
  bool write(std::span<const uint8_t> data, size_t piece = 0) {
    if (piece == 0) piece = max_payload_;
    while (!data.empty()) {
      const size_t n = std::min(piece, data.size());
      if (!send(kWrte, local_, remote_, data.first(n))) return false;
      data = data.subspan(n);
      while (true) {
        auto m = recv();
        if (!m || m->command == kClse) return false;
        if (m->command == kOkay) break;
        if (m->command == kWrte) {
          pending_ += m->text();
          send(kOkay, local_, remote_);
        }
      }
    }
    return true;
  }

  // Exactly n bytes of the phone's data on the stream; nullopt when it closed first.
  std::optional<std::string> read_bytes(size_t n) {
    while (pending_.size() < n) {
      auto m = recv();
      if (!m || m->command != kWrte) return std::nullopt;
      pending_ += m->text();
      send(kOkay, local_, remote_);
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  void close() { send(kClse, local_, remote_); }
  uint32_t local() const { return local_; }
  uint32_t remote() const { return remote_; }
  uint32_t max_payload() const { return max_payload_; }

 private:
  std::unique_ptr<HostCarrier> c_;
  std::vector<uint8_t> buf_;
  std::string pending_;
  uint32_t local_ = 0, remote_ = 0;
  uint32_t max_payload_ = 4096;
};

}  // namespace phonesim_test
