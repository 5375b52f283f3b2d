// Server start and stop, the handshake, and the read thread of the ADB transport.
#include "libaoa/usb_aoa_adb_transport.h"

#include <algorithm>
#include <cstring>

#include "libaoa/usb_aoa_adb_log.h"

namespace adb {
namespace {

// The most one carrier read asks for. A multiple of every max packet size.
constexpr size_t kReadBuffer = 16384;
constexpr uint8_t kHostBanner[] = "host::";

std::mutex error_mutex;  // guards error_slot
LastError error_slot;

}  // namespace

void set_error(ErrorKind kind, std::string text) {
  std::lock_guard lock(error_mutex);
  error_slot = LastError{kind, std::move(text)};
}

LastError last_error() {
  std::lock_guard lock(error_mutex);
  return error_slot;
}

void clear_last_error() { set_error(ErrorKind::kNone, {}); }

Transport& transport() {
  static Transport instance;
  return instance;
}

Transport::~Transport() { kill_server(); }

void Transport::set_usb(std::shared_ptr<usb::DeviceHandle> handle, UsbEndpoints endpoints) {
  std::lock_guard lock(config_mutex_);
  usb_handle_ = std::move(handle);
  usb_endpoints_ = endpoints;
}

int Transport::set_tcp_target(std::string host_port) {
  {
    // The carrier of a running server is not changed under it.
    std::lock_guard lock(state_mutex_);
    if (running_.load() || !stopped_) {
      XADB_ERR("adb_set_tcp_target: the server is running\n");
      return -1;
    }
  }
  std::lock_guard lock(config_mutex_);
  tcp_target_ = std::move(host_port);
  return 0;
}

int Transport::set_key_dir(std::string dir) {
  std::lock_guard lock(config_mutex_);
  key_dir_ = std::move(dir);
  return 0;
}

void Transport::set_options(const Options& options) {
  std::lock_guard lock(config_mutex_);
  options_ = options;
}

std::shared_ptr<Carrier> Transport::carrier() {
  std::lock_guard lock(state_mutex_);
  return carrier_;
}

bool Transport::online() { return online_.load(); }

bool Transport::lost() { return lost_.load(); }

Clock::time_point Transport::wait_until(unsigned ms) {
  if (ms == kNoTimeLimit) return kNoDeadline;
  Clock::time_point deadline;
  {
    std::lock_guard lock(config_mutex_);
    deadline = options_.deadline;
  }
  return std::min(Clock::now() + std::chrono::milliseconds(ms), deadline);
}

size_t Transport::max_write() { return peer_max_.load(); }

int Transport::raw_read(std::span<uint8_t> buffer) {
  auto c = carrier();
  if (!c || !running_.load()) return 0;
  if (reader_active_.load()) return -1;  // its bytes belong to the message reader
  std::lock_guard lock(read_mutex_);
  return c->read(buffer);
}

int Transport::raw_write(std::span<const uint8_t> data) {
  auto c = carrier();
  if (!c || !running_.load()) return 0;
  if (reader_active_.load()) return -1;  // raw bytes would break the message stream
  std::lock_guard lock(write_mutex_);
  return c->write(data, kNoDeadline);
}

int Transport::send_message(uint32_t command, uint32_t arg0, uint32_t arg1,
                            std::span<const uint8_t> payload, bool bounded) {
  auto c = carrier();
  if (!c) return -1;
  Clock::time_point until = kNoDeadline;
  if (bounded) {
    std::lock_guard lock(config_mutex_);
    until = options_.deadline;
  }
  uint8_t header[kHeaderSize];
  encode_header(make_header(command, arg0, arg1, payload), header);
  int r;
  {
    std::lock_guard lock(write_mutex_);
    r = c->write_message(header, payload, until);
  }
  if (r == Carrier::kGone) {
    lost_.store(true);
    set_error(ErrorKind::kNoDevice, "the connection to the phone ended");
  } else if (r == Carrier::kTimedOut) {
    set_error(ErrorKind::kTimeout, "time-out: the phone did not take the data");
  }
  return r == 0 ? 0 : -1;
}

int Transport::next_message(Message& out, int attempts, Clock::time_point until) {
  auto c = carrier();
  if (!c) return 0;
  std::lock_guard lock(read_mutex_);
  std::vector<uint8_t>& buffer = read_buffer_;
  while (pending_.empty()) {
    if (broken_) return -1;
    if (buffer.empty()) buffer.resize(kReadBuffer);
    // On USB ask for what the message being assembled still needs, in whole packets: a
    // read then ends when the payload is complete instead of waiting for a short packet
    // that a phone sends only after our answer.
    size_t want = buffer.size();
    if (size_t granule = c->read_granule(); granule > 0) {
      want = std::min(want, (reader_.bytes_wanted() + granule - 1) / granule * granule);
    }
    int n = c->read(std::span(buffer.data(), want), attempts, until);
    if (n <= 0) return n;
    std::vector<Message> got;
    auto r = reader_.feed(std::span(buffer.data(), static_cast<size_t>(n)), got);
    for (auto& m : got) pending_.push_back(std::move(m));
    // Messages that came whole before a fault are still handed out; then the reading ends.
    if (r == MessageReader::Result::kBadHeader) {
      XADB_ERR("corrupt message header from the phone\n");
      broken_ = true;
    }
    if (r == MessageReader::Result::kTooLong) {
      XADB_ERR("payload above %u bytes from the phone\n", kMaxPayload);
      broken_ = true;
    }
  }
  out = std::move(pending_.front());
  pending_.pop_front();
  return 1;
}

int Transport::auth_with_client() {
  online_.store(false);
  bool signature_sent = false;  // first AUTH: our signature; any later one: the public key
  unsigned wait_ms;
  {
    std::lock_guard lock(config_mutex_);
    wait_ms = options_.auth_wait_ms;
  }
  // Checked on every turn: a phone that keeps talking without letting us in is given up
  // on as surely as a silent one.
  const auto deadline = wait_until(wait_ms);
  if (send_message(kCmdCnxn, kProtocolVersion, kMaxPayload, kHostBanner) != 0) {
    XADB_ERR("adb_start_server:send_connect error\n");
    if (last_error().kind != ErrorKind::kTimeout) {
      set_error(ErrorKind::kNoDevice, "cannot write to the phone");
    }
    return -1;
  }
  int key_offers = 0;
  for (;;) {
    Message m;
    // One attempt at a time, to keep to the deadline.
    int r = Clock::now() < deadline ? next_message(m, 1, deadline) : Carrier::kTimedOut;
    if (r == Carrier::kTimedOut) {
      if (Clock::now() < deadline) {
        XADB_INFO("adb_start_server:reconnect\n");
        continue;
      }
      XADB_ERR("send_connect:aoa_adb_read timeout\n");
      // A phone whose user says no stays silent, like one whose user is away.
      if (key_offers > 0) {
        set_error(ErrorKind::kKeyRefused, "the key was not accepted on the phone within " +
                                              std::to_string(wait_ms) + " ms");
      } else {
        set_error(ErrorKind::kTimeout, "time-out: no answer from the phone");
      }
      return -1;
    }
    if (r <= 0) {
      XADB_ERR("send_connect:aoa_adb_read error\n");
      if (!running_.load()) {
        set_error(ErrorKind::kOther, "stopped");
      } else if (key_offers > 0) {
        set_error(ErrorKind::kKeyRefused, "the phone refused the key");
      } else {
        set_error(ErrorKind::kNoDevice, "the phone closed the connection");
      }
      return -1;
    }
    if (m.header.command == kCmdAuth) {
      if (!signature_sent) {
        XADB_DBG("---------->send_auth_response\n");
        auto sig = sign_token(key_.get(), m.payload);
        if (sig.empty()) {
          XADB_ERR("Error signing the token\n");
          XADB_ERR("send_connect:send_auth_response error\n");
          set_error(ErrorKind::kOther, "cannot sign the phone's token");
          return -1;
        }
        if (send_message(kCmdAuth, kAuthSignature, 0, sig) != 0) return -1;
        signature_sent = true;
      } else {
        if (key_offers >= kKeyOffersMax) {
          XADB_ERR("the phone asked for the public key %d times\n", key_offers + 1);
          set_error(ErrorKind::kKeyRefused, "the phone did not accept the key (offered " +
                                                std::to_string(key_offers) + " times)");
          return -1;
        }
        XADB_DBG("---------->send_auth_publickey\n");
        auto text = read_public_key_text(key_file_, kMaxPayload);
        if (text.empty()) {
          XADB_ERR("Failed to get user public key\n");
          set_error(ErrorKind::kOther, "cannot read the public key file");
          return -1;
        }
        if (send_message(kCmdAuth, kAuthPublicKey, 0, text) != 0) return -1;
        ++key_offers;
      }
      continue;
    }
    if (m.header.command == kCmdCnxn) {
      std::string banner(m.payload.begin(), m.payload.end());
      XADB_INFO("auth ok\n%s\n", banner.c_str());
      size_t peer = m.header.arg1 == 0 ? kMaxPayload : m.header.arg1;
      peer_max_.store(std::min<size_t>(peer, kMaxPayload));
      online_.store(true);
      return 0;
    }
  }
}

int Transport::start_server() {
  XADB_INFO("adb_start_server\n");
  // A stop requested from here on ends this start, also while it waits for the start
  // lock, loads its key or connects.
  uint64_t stops;
  {
    std::lock_guard lock(state_mutex_);
    stops = stops_;
  }
  std::lock_guard start(start_mutex_);
  if (online_.load()) return 0;
  {
    // Also while the read thread repeats the handshake for a phone that asked again.
    std::lock_guard lock(state_mutex_);
    if (running_.load() || !stopped_) {
      XADB_INFO("Server running.\n");
      return 0;
    }
  }
  if (read_thread_.joinable()) read_thread_.join();  // a read thread that ended by itself
  Options options;
  std::string dir, target;
  std::shared_ptr<usb::DeviceHandle> handle;
  UsbEndpoints endpoints;
  {
    std::lock_guard lock(config_mutex_);
    options = options_;
    dir = key_dir_;
    target = tcp_target_;
    handle = usb_handle_;
    endpoints = usb_endpoints_;
  }
  key_file_ = key_file_path(dir.empty() ? configured_key_dir() : dir);
  std::string why;
  key_ = get_user_key(key_file_, &why);
  if (!key_) {
    XADB_ERR("Failed to get user key\n");
    XADB_ERR("adb_auth_init error.\n");
    set_error(ErrorKind::kOther, why);
    return -1;
  }
  CarrierTiming timing{options.attempt_timeout_ms, options.attempts, options.deadline};
  std::unique_ptr<Carrier> made;
  if (!target.empty()) {
    std::string why;
    made = make_tcp_carrier(target, timing, &why);
    if (!made) {
      XADB_ERR("%s\n", why.c_str());
      if (Clock::now() >= options.deadline) {
        set_error(ErrorKind::kTimeout, "time-out: " + why);
      } else {
        set_error(ErrorKind::kNoDevice, why);
      }
      key_.reset();
      return -1;
    }
  } else {
    made = make_usb_carrier(handle, endpoints, timing);
    if (!made) {
      XADB_ERR("no phone opened for ADB\n");
      set_error(ErrorKind::kNoDevice, "no device");
      key_.reset();
      return -1;
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    if (stops_ != stops) {
      XADB_INFO("adb_start_server: stopped before the handshake\n");
      set_error(ErrorKind::kOther, "stopped");
      key_.reset();
      return -1;
    }
    if (running_.load() || !stopped_) {
      XADB_INFO("Server running.\n");
      return 0;
    }
    carrier_ = std::move(made);
    running_.store(true);
    stopped_ = false;
  }
  {
    std::lock_guard lock(read_mutex_);
    reader_.reset();
    pending_.clear();
    broken_ = false;
  }
  release_all();  // streams left by a connection that ended by itself
  lost_.store(false);
  peer_max_.store(kMaxPayload);
  if (auth_with_client() != 0) {
    XADB_ERR("auth_with_client: error\n");
    std::lock_guard lock(state_mutex_);
    running_.store(false);
    stopped_ = true;
    carrier_.reset();
    key_.reset();
    return -1;
  }
  reader_active_.store(true);
  read_thread_ = std::thread([this] { read_thread(); });
  return 0;
}

int Transport::handle_message(Message& m) {
  switch (m.header.command) {
    case kCmdWrte:
    case kCmdOkay:
    case kCmdClse: {
      int local = static_cast<int>(m.header.arg1);
      std::lock_guard table(table_mutex_);
      int index = find_index_local(local);
      if (index < 0) {
        XADB_WARN("not find index: %d\n", local);
        return 0;
      }
      Stream& s = streams_[static_cast<size_t>(index)];
      std::lock_guard lock(s.mutex);
      if (s.queue.size() >= kQueueLimit) {
        XADB_ERR("stream %d: the phone sent past flow control\n", local);
        return -1;
      }
      s.queue.push_back(std::move(m));
      s.cv.notify_all();
      return 0;
    }
    case kCmdFail:
      XADB_ERR("recv: FAIL\n");
      return -1;
    case kCmdAuth:
      XADB_WARN("Unexpected command: ID_AUTH\n");
      XADB_WARN("Restart adb server...\n");
      if (auth_with_client() != 0) {
        XADB_ERR("Restart adb server: error\n");
        return -1;
      }
      return 0;
    default:
      return 0;
  }
}

void Transport::read_thread() {
  XADB_INFO("adb_read_thread start\n");
  while (running_.load()) {
    Message m;
    int r = next_message(m);
    if (r == Carrier::kTimedOut) {
      XADB_DBG("continue read...\n");
      continue;
    }
    if (r == 0) break;  // woken by a stop
    if (r < 0) {
      lost_.store(true);
      break;
    }
    if (handle_message(m) < 0) {
      XADB_ERR("handle_message : error\n");
      lost_.store(true);
      break;
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    online_.store(false);
    running_.store(false);
    stopped_ = true;
  }
  // What the phone sent before the end stays for the streams' readers; a stop (which
  // releases every entry) or the next start drops it.
  end_streams();
  reader_active_.store(false);
  XADB_INFO("adb_read_thread exit\n");
}

int Transport::kill_server() {
  XADB_INFO("adb_kill_server\n");
  {
    std::lock_guard lock(state_mutex_);
    if (!running_.load() || stopped_) {
      XADB_INFO("Server not running.\n");
    }
    ++stops_;  // a start not yet at its handshake gives up there
    online_.store(false);
    running_.store(false);
    if (carrier_) carrier_->wake();
  }
  release_all();                        // wakes every stream waiter at once
  std::lock_guard start(start_mutex_);  // a start in its handshake ends on the wake
  {
    // A start that got the lock first has finished meanwhile: stop what it started.
    std::lock_guard lock(state_mutex_);
    online_.store(false);
    running_.store(false);
    if (carrier_) carrier_->wake();
  }
  release_all();
  if (read_thread_.joinable()) read_thread_.join();
  std::lock_guard lock(state_mutex_);
  stopped_ = true;
  carrier_.reset();
  key_.reset();
  return 0;
}

void Transport::reset() {
  kill_server();
  std::lock_guard lock(config_mutex_);
  usb_handle_.reset();
  usb_endpoints_ = {};
  tcp_target_.clear();
  key_dir_.clear();
  options_ = Options{};
}

}  // namespace adb
