// A small phone-side ADB daemon for the host's tests. It encodes and decodes the messages
// itself (nothing is shared with the host's codec), runs over TCP or over a virtual USB
// device, and keeps a tiny in-memory file system for the sync service. Knobs make it
// refuse a key, answer late, close a stream together with its last data, or fail a push;
// hostile ones keep a handshake going for ever, or vanish in the middle of a transfer.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "usb/virtual_bus.h"

namespace adb_test {

using Bytes = std::vector<uint8_t>;

inline uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void wr32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t word(const char (&four)[5]) { return rd32(reinterpret_cast<const uint8_t*>(four)); }
inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The phone's side of the carrier.
class PeerIo {
 public:
  virtual ~PeerIo() = default;
  // Bytes read (> 0), 0 when the link closed or stop() was called.
  virtual int read(std::span<uint8_t> buffer) = 0;
  virtual bool write_message(const Bytes& header, const Bytes& payload) = 0;
  virtual void stop() = 0;
};

// Listens on 127.0.0.1 (an ephemeral port) and serves the first client.
class TcpPeerIo : public PeerIo {
 public:
  TcpPeerIo() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(listen_fd_, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  }
  ~TcpPeerIo() override {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
    ::close(stop_fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  int read(std::span<uint8_t> buffer) override {
    if (fd_ < 0) {
      if (!wait_readable(listen_fd_)) return 0;
      fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd_ < 0) return 0;
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (!wait_readable(fd_)) return 0;
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    return n > 0 ? static_cast<int>(n) : 0;
  }
  bool write_message(const Bytes& header, const Bytes& payload) override {
    Bytes all = header;
    all.insert(all.end(), payload.begin(), payload.end());
    return ::send(fd_, all.data(), all.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(all.size());
  }
  void stop() override {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  bool wait_readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return p[1].revents == 0;
  }
  int listen_fd_ = -1, stop_fd_ = -1, port_ = 0;
  bool ok_ = false;
  std::atomic<int> fd_{-1};
};

// The device side of a virtual USB ADB interface. A header goes as its own transfer, the
// payload as the next one without a closing zero-length packet, as phones do: a payload
// of whole packets then runs on into the next header.
class UsbPeerIo : public PeerIo {
 public:
  UsbPeerIo(std::shared_ptr<usb::VirtualDevice> device, uint8_t in, uint8_t out)
      : device_(std::move(device)), in_(in), out_(out) {}
  int read(std::span<uint8_t> buffer) override {
    while (!stopped_.load()) {
      int got = 0;
      int r = device_->receive(out_, buffer, 100, &got);
      if (got > 0) return got;
      if (r != usb::kSuccess && r != usb::kErrorTimeout) return 0;
    }
    return 0;
  }
  bool write_message(const Bytes& header, const Bytes& payload) override {
    return send(header) && (payload.empty() || send(payload));
  }
  void stop() override { stopped_.store(true); }

 private:
  bool send(const Bytes& bytes) {
    while (!stopped_.load()) {
      int r = device_->send(in_, std::span<const uint8_t>(bytes), 100, false);
      if (r == usb::kSuccess) return true;
      if (r != usb::kErrorTimeout) return false;
    }
    return false;
  }
  std::shared_ptr<usb::VirtualDevice> device_;
  uint8_t in_, out_;
  std::atomic<bool> stopped_{false};
};

struct FakeFile {
  Bytes data;
  uint32_t mode = 0100644;
  uint32_t mtime = 0;
};

struct Behaviour {
  enum class Key { kKnown, kAcceptNew, kRefuse, kNeverAnswer };
  Key key = Key::kAcceptNew;
  EVP_PKEY* known_key = nullptr;  // public key the phone already trusts (not owned)
  int accept_delay_ms = 0;
  uint32_t max_payload = 4096;
  std::map<std::string, std::string> shell;  // command line -> output
  bool close_with_last_data = false;         // shell: CLSE right behind the last WRTE
  int shell_silence_ms = 0;                  // shell: quiet this long before the output
  bool shell_empty_first = false;            // shell: an empty WRTE before the output
  std::string fail_after_done;               // sync: answer DONE with this FAIL text
  // sync: after a SEND, read 1024 bytes at a time and stop reading this long in the middle of
  // the next message.
  int stall_after_send_ms = 0;
  std::string reauth_command = "\x01none";  // shell: this command makes the phone ask AUTH
  // sync RECV: answer with this 8-byte header (id, count) and nothing after it.
  std::string recv_reply_id;
  uint32_t recv_reply_count = 0;
  std::vector<std::string> dirs = {"/", "/data", "/data/local", "/data/local/tmp"};
  // Hostile phones.
  bool new_token_for_key = false;     // every public-key offer is answered with a new token
  int okay_every_ms = 0;              // after the host's CNXN: an OKAY this often, never a token
  bool hang_up_after_output = false;  // shell: every piece at once, then the link closes
  int vanish_after_wrtes = 0;         // the link closes after this many WRTEs either way
  bool close_mid_push = false;        // sync: CLSE instead of taking the first DATA
};

class FakeAdbd {
 public:
  FakeAdbd(std::unique_ptr<PeerIo> io, Behaviour b) : io_(std::move(io)), b_(std::move(b)) {
    for (auto& d : b_.dirs) dirs_.insert({d, true});
    thread_ = std::thread([this] { run(); });
  }
  ~FakeAdbd() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    io_->stop();
    if (thread_.joinable()) thread_.join();
    if (ticker_.joinable()) ticker_.join();
  }

  // Observations.
  std::map<std::string, FakeFile> files() {
    std::lock_guard lock(mu_);
    return files_;
  }
  void put_file(const std::string& path, Bytes data, uint32_t mode = 0100644) {
    std::lock_guard lock(mu_);
    files_[path] = FakeFile{std::move(data), mode, 1700000000};
  }
  std::vector<size_t> wrte_sizes() {
    std::lock_guard lock(mu_);
    return wrte_sizes_;
  }
  std::string offered_key() {
    std::lock_guard lock(mu_);
    return offered_key_;
  }
  int signatures_verified() {
    std::lock_guard lock(mu_);
    return verified_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  int key_offers() {
    std::lock_guard lock(mu_);
    return key_offers_;
  }

 private:
  struct Stream {
    uint32_t host_id = 0;
    bool shell = false;
    std::deque<Bytes> out;
    bool waiting_okay = false;
    bool close_when_drained = false;
    Bytes in;  // sync requests not yet whole
    std::string send_path;
    uint32_t send_mode = 0;
    Bytes send_data;
    bool sending = false;
  };

  void send(uint32_t cmd, uint32_t a0, uint32_t a1, const Bytes& payload = {}) {
    if (cmd == word("WRTE")) count_wrte();
    std::lock_guard write(write_mu_);
    Bytes h;
    uint32_t sum = 0;
    for (uint8_t c : payload) sum += c;
    wr32(h, cmd);
    wr32(h, a0);
    wr32(h, a1);
    wr32(h, static_cast<uint32_t>(payload.size()));
    wr32(h, sum);
    wr32(h, cmd ^ 0xFFFFFFFFu);
    io_->write_message(h, payload);
  }

  void send_token() {
    Bytes token(20);
    std::random_device rd;
    for (auto& t : token) t = static_cast<uint8_t>(rd());
    token_ = token;
    send(word("AUTH"), 1, 0, token);
  }

  void count_wrte() {
    if (b_.vanish_after_wrtes > 0 && ++wrtes_ >= b_.vanish_after_wrtes) vanish_ = true;
  }

  // OKAY messages for no stream, until stopped.
  void start_ticker() {
    if (b_.okay_every_ms <= 0 || ticker_.joinable()) return;
    ticker_ = std::thread([this] {
      while (pause(b_.okay_every_ms)) send(word("OKAY"), 1, 1);
    });
  }

  void send_cnxn() {
    send(word("CNXN"), 0x01000000, b_.max_payload, text_bytes("device::ro.product.name=fake;"));
  }

  bool verify(const Bytes& sig) {
    if (b_.known_key == nullptr) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(b_.known_key, nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), token_.data(), token_.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
  }

  // Waits ms unless stopped; false when stopped.
  bool pause(int ms) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
  }

  void pump(uint32_t id, Stream& s) {
    if (s.waiting_okay) return;
    if (!s.out.empty()) {
      Bytes piece = std::move(s.out.front());
      s.out.pop_front();
      send(word("WRTE"), id, s.host_id, piece);
      s.waiting_okay = true;
      if (s.out.empty() && s.close_when_drained && b_.close_with_last_data) {
        send(word("CLSE"), id, s.host_id);
        streams_.erase(id);
      }
      return;
    }
    if (s.close_when_drained) {
      send(word("CLSE"), id, s.host_id);
      streams_.erase(id);
    }
  }

  void queue_out(Stream& s, const Bytes& bytes) {
    for (size_t at = 0; at < bytes.size(); at += b_.max_payload) {
      size_t n = std::min<size_t>(b_.max_payload, bytes.size() - at);
      s.out.emplace_back(bytes.begin() + at, bytes.begin() + at + n);
    }
  }

  uint32_t mode_of(const std::string& path) {
    std::lock_guard lock(mu_);
    if (dirs_.count(path)) return 040755;
    auto it = files_.find(path);
    return it == files_.end() ? 0 : it->second.mode;
  }

  void sync_reply(Stream& s, const char (&id)[5], uint32_t value, const std::string& text = "") {
    Bytes r;
    wr32(r, word(id));
    wr32(r, value);
    r.insert(r.end(), text.begin(), text.end());
    queue_out(s, r);
  }

  // Handles whole sync requests in s.in; false when the stream must close.
  void sync_input(Stream& s) {
    for (;;) {
      if (s.in.size() < 8) return;
      uint32_t id = rd32(s.in.data());
      uint32_t len = rd32(s.in.data() + 4);
      if (s.sending && id == word("DONE")) {
        s.in.erase(s.in.begin(), s.in.begin() + 8);
        s.sending = false;
        if (!b_.fail_after_done.empty()) {
          sync_reply(s, "FAIL", static_cast<uint32_t>(b_.fail_after_done.size()),
                     b_.fail_after_done);
          continue;
        }
        {
          std::lock_guard lock(mu_);
          files_[s.send_path] = FakeFile{std::move(s.send_data), s.send_mode, len};
        }
        sync_reply(s, "OKAY", 0);
        continue;
      }
      if (id == word("QUIT")) {
        s.in.erase(s.in.begin(), s.in.begin() + 8);
        s.close_when_drained = true;
        return;
      }
      if (id == word("DATA") && len > 65536) {
        sync_reply(s, "FAIL", 13, "data too long");
        s.close_when_drained = true;
        return;
      }
      if (s.in.size() < 8 + size_t{len}) return;
      std::string arg(s.in.begin() + 8, s.in.begin() + 8 + len);
      Bytes body(s.in.begin() + 8, s.in.begin() + 8 + len);
      s.in.erase(s.in.begin(), s.in.begin() + 8 + len);
      if (id == word("STAT")) {
        uint32_t mode = mode_of(arg);
        Bytes r;
        wr32(r, word("STAT"));
        wr32(r, mode);
        uint32_t size = 0, mtime = 0;
        {
          std::lock_guard lock(mu_);
          auto it = files_.find(arg);
          if (it != files_.end()) {
            size = static_cast<uint32_t>(it->second.data.size());
            mtime = it->second.mtime;
          }
        }
        wr32(r, size);
        wr32(r, mtime);
        queue_out(s, r);
      } else if (id == word("SEND")) {
        auto comma = arg.rfind(',');
        s.send_path = arg.substr(0, comma);
        // Stored as a regular file with the permission bits, as a phone does.
        s.send_mode = 0100000 | (static_cast<uint32_t>(std::stoul(arg.substr(comma + 1))) & 07777);
        s.send_data.clear();
        s.sending = true;
        stall_armed_ = b_.stall_after_send_ms > 0;
      } else if (id == word("DATA")) {
        s.send_data.insert(s.send_data.end(), body.begin(), body.end());
      } else if (id == word("RECV") && !b_.recv_reply_id.empty()) {
        Bytes r(b_.recv_reply_id.begin(), b_.recv_reply_id.end());
        wr32(r, b_.recv_reply_count);
        queue_out(s, r);
      } else if (id == word("RECV")) {
        Bytes data;
        bool found;
        {
          std::lock_guard lock(mu_);
          auto it = files_.find(arg);
          found = it != files_.end();
          if (found) data = it->second.data;
        }
        if (!found) {
          sync_reply(s, "FAIL", 25, "No such file or directory");
          continue;
        }
        Bytes r;
        for (size_t at = 0; at < data.size(); at += 65536) {
          size_t n = std::min<size_t>(65536, data.size() - at);
          wr32(r, word("DATA"));
          wr32(r, static_cast<uint32_t>(n));
          r.insert(r.end(), data.begin() + at, data.begin() + at + n);
        }
        wr32(r, word("DONE"));
        wr32(r, 0);
        queue_out(s, r);
      }
    }
  }

  void on_open(uint32_t host_id, const std::string& service) {
    {
      std::lock_guard lock(mu_);
      opened_.push_back(service);
    }
    uint32_t id = next_id_++;
    if (service == "shell:" + b_.reauth_command) {
      // The phone asks the host to authenticate again.
      send(word("CLSE"), 0, host_id);
      authorized_ = false;
      send_token();
    } else if (service.rfind("shell:", 0) == 0) {
      Stream& s = streams_[id];
      s.host_id = host_id;
      s.shell = true;
      auto it = b_.shell.find(service.substr(6));
      if (b_.shell_empty_first) s.out.emplace_back();
      if (it != b_.shell.end()) queue_out(s, text_bytes(it->second));
      s.close_when_drained = true;
      send(word("OKAY"), id, host_id);
      if (b_.hang_up_after_output) {
        for (const Bytes& piece : s.out) send(word("WRTE"), id, host_id, piece);
        vanish_ = true;
        return;
      }
      if (b_.shell_silence_ms > 0 && !pause(b_.shell_silence_ms)) return;
      pump(id, s);
    } else if (service == "sync:") {
      streams_[id].host_id = host_id;
      send(word("OKAY"), id, host_id);
    } else {
      send(word("CLSE"), 0, host_id);
    }
  }

  // Returns false to end the connection.
  bool on_message(uint32_t cmd, uint32_t a0, uint32_t a1, const Bytes& payload) {
    if (cmd == word("CNXN")) {
      if (b_.okay_every_ms > 0) {
        start_ticker();
        return true;
      }
      authorized_ ? send_cnxn() : send_token();
    } else if (cmd == word("AUTH") && a0 == 2) {
      if (b_.key == Behaviour::Key::kKnown && verify(payload)) {
        {
          std::lock_guard lock(mu_);
          ++verified_;
        }
        authorized_ = true;
        send_cnxn();
      } else {
        send_token();
      }
    } else if (cmd == word("AUTH") && a0 == 3) {
      {
        std::lock_guard lock(mu_);
        offered_key_.assign(payload.begin(), payload.end());
        ++key_offers_;
      }
      if (b_.new_token_for_key) {
        send_token();
        return true;
      }
      switch (b_.key) {
        case Behaviour::Key::kRefuse:
          return false;
        case Behaviour::Key::kNeverAnswer:
          break;
        default:
          if (b_.accept_delay_ms > 0 && !pause(b_.accept_delay_ms)) return false;
          authorized_ = true;
          send_cnxn();
      }
    } else if (!authorized_) {
      return true;
    } else if (cmd == word("OPEN")) {
      on_open(a0, std::string(payload.begin(), std::find(payload.begin(), payload.end(), 0)));
    } else if (cmd == word("OKAY")) {
      auto it = streams_.find(a1);
      if (it != streams_.end()) {
        it->second.waiting_okay = false;
        pump(a1, it->second);
      }
    } else if (cmd == word("WRTE")) {
      {
        std::lock_guard lock(mu_);
        wrte_sizes_.push_back(payload.size());
      }
      count_wrte();
      auto it = streams_.find(a1);
      if (it == streams_.end()) return true;
      Stream& s = it->second;
      if (b_.close_mid_push && s.sending) {
        send(word("CLSE"), a1, a0);
        streams_.erase(it);
        return true;
      }
      send(word("OKAY"), a1, a0);
      s.in.insert(s.in.end(), payload.begin(), payload.end());
      sync_input(s);
      pump(a1, s);
    } else if (cmd == word("CLSE")) {
      streams_.erase(a1);
    }
    return true;
  }

  void run() {
    Bytes buffer(65536), have;
    for (;;) {
      int n = io_->read(stall_armed_ ? std::span(buffer).first(1024) : std::span(buffer));
      if (n <= 0) return;
      have.insert(have.end(), buffer.begin(), buffer.begin() + n);
      while (have.size() >= 24) {
        uint32_t len = rd32(have.data() + 12);
        if (rd32(have.data() + 20) != (rd32(have.data()) ^ 0xFFFFFFFFu)) return;
        if (len > b_.max_payload) {
          // As a phone does with a message above what it announced: the link ends.
          io_->stop();
          return;
        }
        if (have.size() < 24 + size_t{len}) break;
        Bytes payload(have.begin() + 24, have.begin() + 24 + len);
        uint32_t cmd = rd32(have.data()), a0 = rd32(have.data() + 4), a1 = rd32(have.data() + 8);
        have.erase(have.begin(), have.begin() + 24 + len);
        if (!on_message(cmd, a0, a1, payload) || vanish_) {
          io_->stop();
          return;
        }
      }
      if (stall_armed_ && have.size() > 24) {
        // Part of a payload taken: the host's transfer is now left hanging.
        stall_armed_ = false;
        if (!pause(b_.stall_after_send_ms)) return;
      }
    }
  }

  std::unique_ptr<PeerIo> io_;
  Behaviour b_;
  std::thread thread_;
  std::thread ticker_;   // started by the daemon's thread, joined by stop()
  std::mutex write_mu_;  // one message at a time on the link
  int wrtes_ = 0;        // the daemon's thread only
  bool vanish_ = false;  // the daemon's thread only
  // Used by the daemon's thread only.
  bool authorized_ = false;
  bool stall_armed_ = false;
  Bytes token_;
  uint32_t next_id_ = 100;
  std::map<uint32_t, Stream> streams_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, FakeFile> files_;
  std::map<std::string, bool> dirs_;
  std::vector<size_t> wrte_sizes_;
  std::string offered_key_;
  int verified_ = 0;
  int key_offers_ = 0;
  std::vector<std::string> opened_;
};

}  // namespace adb_test
