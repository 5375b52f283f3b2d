// A virtual bus with the simulated phone, the link core's callbacks recorded, and a log
// file per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libaoa/usb_aoa.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_session.h"
#include "libkslink_utils/src/kslink_util_log.h"
#include "phonesim/phone.h"
#include "usb/virtual_bus.h"

namespace linktest {

// What the link reported through its callbacks; guarded by mutex.
struct Recorder {
  std::mutex mutex;
  // Notified by the callbacks and by RecordingContext after each change, with the mutex held;
  // reset does not notify.
  std::condition_variable changed;
  // Status and detail of each report, in order of arrival.
  std::vector<std::pair<int, int>> statuses;
  std::vector<int> clear_sources;
  std::vector<std::vector<uint8_t>> app_data;
  std::vector<std::vector<uint8_t>> upgrade_data;
  int cut_short = 0;     // buffers given back with KSLINK_MSG_CUT_SHORT
  int device_lists = 0;  // device-list reads of the link, one per search for the phone
  // Makes on_alloc return null until reset or the test clears it.
  bool fail_alloc = false;

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.clear();
    clear_sources.clear();
    app_data.clear();
    upgrade_data.clear();
    cut_short = 0;
    device_lists = 0;
    fail_alloc = false;
  }
  // The predicate runs with the mutex held, so it reads the fields directly and must not lock the
  // mutex itself. Returns false if it still does not hold at the timeout.
  template <typename Pred>
  bool wait(Pred pred, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
  }
};

// The link's callbacks are plain functions with no context argument, so they find their recorder
// here. It is one object for the whole process, which is why SetUp resets it before each test.
inline Recorder& recorder() {
  static Recorder r;
  return r;
}

inline void on_status(int status, int detail) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.statuses.emplace_back(status, detail);
  r.changed.notify_all();
}
inline void on_clear_source(int exit_type) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.clear_sources.push_back(exit_type);
  r.changed.notify_all();
}
inline void* on_alloc(int length) {
  Recorder& r = recorder();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.fail_alloc) return nullptr;
  }
  // A length of 0 still gets one byte, because malloc(0) may return null and that would look like
  // a failed allocation.
  return std::malloc(length > 0 ? static_cast<size_t>(length) : 1);
}
// Takes over a buffer that came from on_alloc and frees it on both paths. A negative length marks
// a message that broke off: its bytes are not read, only counted in cut_short. The member pointer
// selects the list, so app and upgrade data share this code.
inline void store(std::vector<std::vector<uint8_t>> Recorder::*list, void* buffer, int length) {
  Recorder& r = recorder();
  if (length < 0) {
    std::free(buffer);
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(length, KSLINK_MSG_CUT_SHORT);
    ++r.cut_short;
    r.changed.notify_all();
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  std::vector<uint8_t> copy(bytes, bytes + length);
  std::free(buffer);
  std::lock_guard<std::mutex> lock(r.mutex);
  (r.*list).push_back(std::move(copy));
  r.changed.notify_all();
}
inline void on_app_data(void* buffer, int length) { store(&Recorder::app_data, buffer, length); }
inline void on_upgrade_data(void* buffer, int length) {
  store(&Recorder::upgrade_data, buffer, length);
}

inline std::vector<uint8_t> pattern_bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The i >> 8 term keeps successive runs of 256 bytes from being equal, since i * 7 alone repeats
  // in its low byte. With seed 5, v[0] is 5, v[1] is 12 and v[256] is 6, so data shifted by a
  // whole run shows up.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

// Big-endian words for blocks built by the tests themselves.
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// The inverse of put_be32; each byte is widened before the shift to keep the top one out of a sign
// bit.
inline uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A valid 512-byte header block of the given type.
inline std::vector<uint8_t> header_block(uint32_t type, uint32_t total, uint32_t subtype) {
  std::vector<uint8_t> b(512, 0);
  // Copies the four characters without the terminating null.
  std::memcpy(b.data(), "!BIN", 4);
  put_be32(&b[4], type);
  put_be32(&b[8], total);
  put_be32(&b[12], 512);
  put_be32(&b[16], 64);
  put_be32(&b[28], subtype);
  // Bytes 32 to 63 each hold their own offset, a fixed pattern that is part of a valid header.
  for (int i = 0; i < 32; ++i) b[32 + i] = static_cast<uint8_t>(32 + i);
  return b;
}

// Polls a condition that has no notification of its own, until it holds or the deadline.
template <typename Pred>
bool eventually(Pred pred, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    // Checked only after the condition has failed, so the condition is tested at least once even
    // with a timeout of 0.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Gives up the processor without sleeping, so a change is noticed quickly at the price of a
    // busy loop.
    std::this_thread::yield();
  }
  return true;
}

// A control block: command at 68, a request's value at 72, an answer's value at 192.
inline std::vector<uint8_t> control_block(uint32_t subtype, uint32_t cmd, uint32_t value = 0,
                                          uint32_t answer = 0) {
  // The total of 512 is the block itself: a control message has no payload after it.
  auto b = header_block(0, 512, subtype);
  put_be32(&b[20], 128);
  put_be32(&b[24], 128);
  put_be32(&b[68], cmd);
  put_be32(&b[72], value);
  put_be32(&b[192], answer);
  return b;
}

// A video message (type 1 or 6): the header block, then the payload.
struct VideoFields {
  uint32_t type = 1;
  uint32_t frame_width = 8, frame_height = 4;
  uint32_t screen_width = 1080, screen_height = 1920;
  uint32_t orientation = 0, direction = 0;
  uint32_t format = 565;
};
inline std::vector<uint8_t> video_message(const VideoFields& f, const std::vector<uint8_t>& payload,
                                          uint32_t total_override = 0) {
  // With no override the total matches the data, so 64 payload bytes give 576. A non-zero override
  // announces another length while the payload stays as given; 0 cannot be announced this way.
  auto b =
      header_block(f.type, total_override ? total_override : 512 + uint32_t(payload.size()), 0);
  put_be32(&b[100], f.screen_width);
  put_be32(&b[104], f.screen_height);
  put_be32(&b[116], f.frame_width);
  put_be32(&b[120], f.frame_height);
  put_be32(&b[124], f.format);
  put_be32(&b[136], f.orientation);
  put_be32(&b[140], f.direction);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The bus as the link sees it: every device-list read is recorded, so that a test can wait
// for the link's search for a phone.
class RecordingContext : public usb::Context {
 public:
  explicit RecordingContext(std::shared_ptr<usb::Context> bus) : bus_(std::move(bus)) {}
  const char* backend_name() const override { return bus_->backend_name(); }
  int get_device_list(std::vector<std::shared_ptr<usb::Device>>& out) override {
    // The bus is asked before the recorder's mutex is taken, so the lock is not held during the
    // call. The count therefore rises only once a read has finished, and failed reads count too.
    const int r = bus_->get_device_list(out);
    Recorder& rec = recorder();
    std::lock_guard<std::mutex> lock(rec.mutex);
    ++rec.device_lists;
    rec.changed.notify_all();
    return r;
  }
  int hotplug_register(usb::HotplugCallback callback) override {
    return bus_->hotplug_register(std::move(callback));
  }
  void hotplug_deregister(int handle) override { bus_->hotplug_deregister(handle); }

 private:
  const std::shared_ptr<usb::Context> bus_;
};

// Gives each test a fresh bus, log file and recorder around a link core whose session is shared by
// the whole process. Tests add a phone, connect or start the link themselves, then wait on the
// recorder or search the log.
class LinkTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. A parameterised test has a
    // slash in its name, as in EndsTheLinkCleanly/ControlSubtype3, so create_directories has to
    // make nested levels.
    dir_ = std::filesystem::temp_directory_path() /
           ("kslink_link_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    conf_ = (dir_ / "kslink.conf").string();
    log_ = (dir_ / "kslink.log").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // log is initialised.
    std::ofstream(conf_) << "[global_cfg]\nversion=1.0\n";
    setenv("KSLINK_CONF", conf_.c_str(), 1);
    unsetenv("KSLINK_DEBUG");
    kslink_log_deinit();
    kslink_log_init(log_.c_str(), 255);

    bus_ = usb::VirtualBus::create();
    // Must be in place before kl_usb_init, so that the link comes up on the virtual bus with its
    // device-list reads counted.
    usb::set_default_context(std::make_shared<RecordingContext>(bus_));
    ASSERT_GE(kl_usb_init(), 0);
    recorder().reset();
    kl_set_connect_status_cbk(on_status);
    kl_set_clear_source_cbk(on_clear_source);
    kl_set_app_msg_cbk(on_alloc, on_app_data);
    kl_set_upgrade_msg_cbk(on_alloc, on_upgrade_data);
    kl_session_reset();
    // The product's timers; a test shortens what it needs.
    kslink::LinkSession& s = kslink::session();
    // The session outlives each test, so values shortened by one test would carry over to the next
    // if they were not all set again here.
    s.timings.app_start_ms = 15000;
    s.timings.heartbeat_rsp_ms = 5000;
    s.timings.no_device_check_ms = 500;
    s.timings.send_finish_limit = 10;
    s.video.set_period_ms(30);
  }

  void TearDown() override {
    // Ends the link first, while the hooks, phones and bus it may be using still exist; the rest
    // is then taken down around a stopped link.
    kl_link_shutdown();
    kslink::session().test_hooks = {};
    phones_.clear();
    kl_usb_exit();
    usb::set_default_context(nullptr);
    kslink_log_deinit();
    std::error_code ec;
    // A failed test keeps its directory so the log can be read. The error code overload keeps a
    // failed removal from throwing out of TearDown.
    if (!HasFailure()) std::filesystem::remove_all(dir_, ec);
  }

  // Returns the phone already plugged in. Each one is held by its own pointer, so the reference
  // stays valid when more phones are added, until TearDown clears the list.
  phonesim::Phone& add_phone(phonesim::PhoneConfig config = {}) {
    phones_.push_back(std::make_unique<phonesim::Phone>(bus_, std::move(config)));
    phones_.back()->plug();
    return *phones_.back();
  }

  // Starts a session with the phone and waits until the app reported its start.
  void connect(phonesim::Phone& phone, int audio = 0) {
    // A failed assertion here ends only this helper, not the test that called it.
    ASSERT_EQ(kl_aoa_start(phone.config().vid, phone.config().pid, audio), 0);
    ASSERT_TRUE(recorder().wait([] {
      // Searches the whole list, since other statuses may come before or after the connected one.
      for (auto& s : recorder().statuses) {
        if (s.first == KSLINK_STATUS_CONNECTED) return true;
      }
      return false;
    })) << log_text();
  }

  // True as soon as one end has been recorded, so an earlier end satisfies it at once. A test with
  // a second session must reset the recorder in between.
  bool wait_end(int timeout_ms = 15000) {
    return recorder().wait([] { return !recorder().clear_sources.empty(); }, timeout_ms);
  }

  // Reads the file afresh on each call, so it shows what has been written so far; a file that
  // cannot be opened gives an empty text.
  std::string log_text() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts occurrences rather than lines. The search resumes one character after each hit, so
  // overlapping matches count too: "aa" is found twice in "aaa".
  int log_count(const std::string& needle) const {
    const std::string text = log_text();
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
      ++n;
    }
    return n;
  }

  std::filesystem::path dir_;
  std::string conf_, log_;
  std::shared_ptr<usb::VirtualBus> bus_;
  std::vector<std::unique_ptr<phonesim::Phone>> phones_;
};

}  // namespace linktest
