// A relay on a free loopback port with a fake HMI bridge, a fake phone and test clients.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/assistant/assistant_frame.h"
#include "host/assistant/assistant_relay.h"
#include "host/assistant/typed_value.h"
#include "tests/support/eventually.h"

namespace host::test {

using kslink::test::eventually;

// Runs a real AssistantRelay among fakes, so that a test can drive one side and watch the others.
// A test calls start() first, then client() for named connections and from_phone() for phone
// input; what the relay puts out ends in FakePhone's stream, a TestClient's frame reader or
// FakeHmi's counters. The relay calls the fakes while the test runs, so they guard their state
// with atomics or a mutex, and tests wait with eventually() for an effect.
class FakeHmi : public HmiBridgePort {
 public:
  std::atomic<int> state{kLinkStateConnected};
  std::atomic<bool> in{false};
  std::atomic<bool> engineering{false};
  std::atomic<int> window{kWindowLinkIn};
  std::atomic<int> hides{0};
  std::atomic<int> shows{0};
  std::atomic<int> compare_ok{0};
  std::atomic<int> compare_error{0};

  // Mutable because link_state() is const. A test saves the count and waits for it to rise, which
  // shows that the relay has asked for the link state since.
  mutable std::atomic<int> state_reads{0};

  int link_state() const override {
    ++state_reads;
    return state;
  }
  bool link_in() const override { return in; }
  bool engineering_mode() const override { return engineering; }
  int window_status() const override { return window; }
  void set_window_status(int status) override { window = status; }
  void hide_assistant_windows() override { ++hides; }
  void show_assistant_window() override { ++shows; }
  void on_phone_compare_ok() override { ++compare_ok; }
  void on_phone_compare_error() override { ++compare_error; }
  void on_phone_bt_address(std::string_view address) override {
    std::lock_guard<std::mutex> lock(mutex);
    addresses.emplace_back(address);
  }
  std::vector<std::string> bt_addresses() {
    std::lock_guard<std::mutex> lock(mutex);
    return addresses;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> addresses;
};

// The front end's send call as the phone sees it: every chunk recorded; the next
// `failures` calls fail.
class FakePhone {
 public:
  // The relay calls this through the lambda in start(). 0 means sent, 1 failed; a failed call adds
  // nothing to stream_ or chunks_, so both hold just what the phone got.
  int send(const void* data, int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failures_ > 0) {
      --failures_;
      ++failed_calls_;
      return 1;
    }
    chunks_.push_back(length);
    stream_.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return 0;
  }
  // Replaces what is left of an earlier count, while failed_calls_ runs on: 2 misses and later 3
  // give 5.
  void fail_next(int calls) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_ = calls;
  }
  std::string stream() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_;
  }
  std::vector<int> chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }
  int failed_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_calls_;
  }
  // Searches everything received so far, so it finds a frame cut over several chunks but also one
  // that came earlier; give each wait distinct bytes.
  bool received(const std::string& bytes, int timeout_ms = 10000) {
    return eventually([&] { return stream().find(bytes) != std::string::npos; }, timeout_ms);
  }

 private:
  std::mutex mutex_;
  std::string stream_;
  std::vector<int> chunks_;
  int failures_ = 0;
  int failed_calls_ = 0;
};

// A local client on a plain socket.
class TestClient {
 public:
  explicit TestClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel can complete a connection before the relay accepts it, so success here does not
    // mean the relay has counted the client; tests wait on client_count() for that.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TestClient() { close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the relay has closed would raise SIGPIPE and
      // end the test program; here it returns false.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool send_name(const std::string& name) {
    // The NUL after the text is sent too and ends the name: "X" goes out as two bytes.
    return send(std::string_view(name.c_str(), name.size() + 1));
  }
  // The next whole frame, or nothing within the time.
  std::optional<std::string> next_frame(int timeout_ms = 10000) {
    std::string frame;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // One read may bring several frames; those left in frames_ are returned by later calls before
    // the socket is read again. The deadline is fixed once, so bytes arriving slowly do not extend
    // it.
    while (!frames_.next(&frame)) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
      if (left <= 0 || !read_some(left)) return std::nullopt;
    }
    return frame;
  }
  // True when the server closed the connection within the time.
  bool closed_by_server(int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // 0 is an orderly close and -1 an error such as a reset, which can follow when the server
      // closes with input unread; both count as closed. Bytes read before that are discarded and
      // do not reach frames_, so take wanted frames first.
      if (n <= 0) return true;
    }
  }
  int fd() const { return fd_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    frames_.feed(std::string_view(buffer, static_cast<size_t>(n)));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Well above the 1 MiB of test_settings(), so the size of a frame the relay passes is not
  // refused here.
  FrameAssembler frames_{64 * 1024 * 1024};
};

// The printed text of a typed value (which is deleted).
inline std::string typed_field(cJSON* value) {
  char* text = print_typed(value);
  // A null text becomes an empty field, as std::string must not be built from null.
  std::string out = text != nullptr ? text : "";
  cJSON_free(text);
  cJSON_Delete(value);
  return out;
}

// Settings with short timers for tests.
inline AssistantSettings test_settings() {
  AssistantSettings s;
  // Port 0 lets the system pick a free one, which tests read back with relay_->port().
  s.port = 0;
  s.phone_frame_pause_ms = 0;
  s.phone_empty_read_ms = 5;
  s.name_timeout_ms = 10000;
  s.engineering_delay_ms = 20;
  s.max_clients = 8;
  s.max_frame_bytes = 1024 * 1024;
  return s;
}

class RelayTest : public ::testing::Test {
 protected:
  void start(AssistantSettings settings = test_settings()) {
    settings_ = settings;
    relay_ = std::make_unique<AssistantRelay>(
        hmi_, [this](const void* data, int length) { return phone_.send(data, length); },
        [this](int value) {
          std::lock_guard<std::mutex> lock(notified_mutex_);
          notified_.push_back(value);
          return 0;
        });
    ASSERT_EQ(relay_->start(settings), 0);
    ASSERT_NE(relay_->port(), 0);
  }
  void TearDown() override {
    if (relay_) relay_->stop();
  }

  // A client connected and registered under name (waits for the registration).
  std::unique_ptr<TestClient> client(const std::string& name) {
    auto c = std::make_unique<TestClient>(relay_->port());
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(c->send_name(name));
    // If an earlier client holds the same name, this can be true before the new one is registered;
    // wait for client_count() or a delivered frame in that case.
    EXPECT_TRUE(eventually([&] { return relay_->client_registered(name); }));
    return c;
  }
  // Bytes from the phone, as the front end's data callback gives them.
  void from_phone(std::string_view bytes) {
    // The block comes from the relay's own allocator and is not freed here after the handover.
    // Copying lets callers pass a temporary string.
    void* data = AssistantRelay::allocate_phone_data(static_cast<int>(bytes.size()));
    std::memcpy(data, bytes.data(), bytes.size());
    relay_->on_phone_data(data, static_cast<int>(bytes.size()));
  }

  FakeHmi hmi_;
  FakePhone phone_;
  std::vector<int> notified() {
    std::lock_guard<std::mutex> lock(notified_mutex_);
    return notified_;
  }
  std::mutex notified_mutex_;
  std::vector<int> notified_;  // mirror-status notifications, guarded by notified_mutex_
  AssistantSettings settings_;
  // Declared last so that it is destroyed first: the relay was given hmi_ and lambdas that use
  // phone_, notified_ and its mutex.
  std::unique_ptr<AssistantRelay> relay_;
};

}  // namespace host::test
