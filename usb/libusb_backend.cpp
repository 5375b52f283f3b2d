// The USB host interface over libusb-1.0. Results are libusb's own codes.
//
// Transfers are submitted asynchronously and waited for by the calling thread, which
// handles libusb events itself while it waits, so that close() can cancel a transfer in
// flight. Hot-plug notices are collected by libusb's callback on whichever thread handles
// events and handed to the context's event thread, which runs the registered callbacks.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "libkslink_utils/src/kslink_util_log.h"
#include "platform/platform.h"
#include "usb/usb_host.h"

#define LIBUSB_BACKEND_LOG(level, ...)                        \
  do {                                                        \
    if ((kslink_log_module_mask("kslink") & (level)) != 0u) { \
      KSLINK_LOG_AT((level), "kslink", __VA_ARGS__);          \
    }                                                         \
  } while (0)
#define LIBUSB_BACKEND_ERROR(...) LIBUSB_BACKEND_LOG(KSLINK_LOG_LEVEL_ERROR, __VA_ARGS__)

namespace usb {
namespace {

// Hot-plug notices kept while the event thread has not taken them yet; beyond this the
// thread is stuck and newer notices are dropped (and logged).
constexpr size_t kMaxPendingHotplug = 256;
// How long one event-handling call may block; stop() wakes it at once anyway.
constexpr long kEventWaitUs = 500000;

// The libusb context and what must live exactly as long as it: every device and handle
// keeps it alive, so libusb_exit runs after the last of them is gone.
class Core {
 public:
  explicit Core(libusb_context* ctx) : ctx_(ctx) {}
  ~Core() {
    close_inbox();
    libusb_exit(ctx_);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  libusb_context* ctx() const { return ctx_; }

  struct Notice {
    libusb_device* device;  // one reference, owned by the notice
    HotplugEvent event;
  };

  // libusb's hot-plug callback: queue the notice and return at once.
  static int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* device,
                                    libusb_hotplug_event event, void* user_data) {
    static_cast<Core*>(user_data)->post(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED
                                                    ? HotplugEvent::kArrived
                                                    : HotplugEvent::kLeft);
    return 0;
  }

  std::deque<Notice> take_notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(inbox_, {});
  }

  // No more notices are kept; the queued ones are dropped.
  void close_inbox() {
    std::deque<Notice> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      inbox_open_ = false;
      dropped.swap(inbox_);
    }
    for (Notice& n : dropped) libusb_unref_device(n.device);
  }

 private:
  void post(libusb_device* device, HotplugEvent event) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!inbox_open_) return;
    if (inbox_.size() >= kMaxPendingHotplug) {
      LIBUSB_BACKEND_ERROR("hot-plug notice dropped: %zu pending\n", inbox_.size());
      return;
    }
    inbox_.push_back(Notice{libusb_ref_device(device), event});
  }

  libusb_context* ctx_;
  std::mutex mu_;  // guards inbox_, inbox_open_
  std::deque<Notice> inbox_;
  bool inbox_open_ = true;
};

class LibusbDevice : public Device, public std::enable_shared_from_this<LibusbDevice> {
 public:
  // Takes over one reference to the device.
  LibusbDevice(std::shared_ptr<Core> core, libusb_device* device)
      : core_(std::move(core)), device_(device) {}
  ~LibusbDevice() override { libusb_unref_device(device_); }

  const std::shared_ptr<Core>& core() const { return core_; }

  uint8_t bus_number() const override { return libusb_get_bus_number(device_); }
  uint8_t address() const override { return libusb_get_device_address(device_); }

  int get_device_descriptor(DeviceDescriptor& out) override {
    libusb_device_descriptor d{};
    const int r = libusb_get_device_descriptor(device_, &d);
    if (r < 0) return r;
    out.bcdUSB = d.bcdUSB;
    out.bDeviceClass = d.bDeviceClass;
    out.bDeviceSubClass = d.bDeviceSubClass;
    out.bDeviceProtocol = d.bDeviceProtocol;
    out.bMaxPacketSize0 = d.bMaxPacketSize0;
    out.idVendor = d.idVendor;
    out.idProduct = d.idProduct;
    out.bcdDevice = d.bcdDevice;
    out.iManufacturer = d.iManufacturer;
    out.iProduct = d.iProduct;
    out.iSerialNumber = d.iSerialNumber;
    out.bNumConfigurations = d.bNumConfigurations;
    return kSuccess;
  }

  int get_active_config_descriptor(ConfigDescriptor& out) override {
    libusb_config_descriptor* cfg = nullptr;
    const int r = libusb_get_active_config_descriptor(device_, &cfg);
    if (r < 0) return r;
    ConfigDescriptor result;
    result.bConfigurationValue = cfg->bConfigurationValue;
    result.interfaces.resize(cfg->bNumInterfaces);
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
      const libusb_interface& itf = cfg->interface[i];
      for (int a = 0; a < itf.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = itf.altsetting[a];
        InterfaceDescriptor d;
        d.bInterfaceNumber = alt.bInterfaceNumber;
        d.bAlternateSetting = alt.bAlternateSetting;
        d.bInterfaceClass = alt.bInterfaceClass;
        d.bInterfaceSubClass = alt.bInterfaceSubClass;
        d.bInterfaceProtocol = alt.bInterfaceProtocol;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = alt.endpoint[e];
          d.endpoints.push_back(EndpointDescriptor{ep.bEndpointAddress, ep.bmAttributes,
                                                   ep.wMaxPacketSize, ep.bInterval});
        }
        result.interfaces[i].altsettings.push_back(std::move(d));
      }
    }
    libusb_free_config_descriptor(cfg);
    out = std::move(result);
    return kSuccess;
  }

  int open(std::shared_ptr<DeviceHandle>& out) override;

 private:
  std::shared_ptr<Core> core_;
  libusb_device* device_;
};

// Completion of one transfer, shared by libusb's callback and the waiting thread.
struct Completion {
  std::mutex mu;  // guards done and flag
  bool done = false;
  int flag = 0;  // the same, in the form libusb's event wait reads

  static void LIBUSB_CALL on_done(libusb_transfer* transfer) {
    auto* c = static_cast<Completion*>(transfer->user_data);
    std::lock_guard<std::mutex> lock(c->mu);
    c->done = true;
    c->flag = 1;
  }
  bool is_done() {
    std::lock_guard<std::mutex> lock(mu);
    return done;
  }
};

int status_to_result(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return kSuccess;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return kErrorTimeout;
    case LIBUSB_TRANSFER_STALL:
      return kErrorPipe;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return kErrorNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
      return kErrorOverflow;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED:
      return kErrorIo;
  }
  return kErrorOther;
}

struct TransferDeleter {
  void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};
using TransferPtr = std::unique_ptr<libusb_transfer, TransferDeleter>;

class LibusbHandle final : public DeviceHandle {
 public:
  LibusbHandle(std::shared_ptr<LibusbDevice> device, libusb_device_handle* handle)
      : device_(std::move(device)), handle_(handle) {}
  ~LibusbHandle() override { close_handle(); }

  std::shared_ptr<Device> device() override { return device_; }

  void close() override { close_handle(); }

  int get_configuration(int& config) override {
    return with_handle(
        [&](libusb_device_handle* h) { return libusb_get_configuration(h, &config); });
  }
  int set_configuration(int config) override {
    return with_handle(
        [&](libusb_device_handle* h) { return libusb_set_configuration(h, config); });
  }
  int claim_interface(int number) override {
    const int r =
        with_handle([&](libusb_device_handle* h) { return libusb_claim_interface(h, number); });
    if (r == kSuccess) {
      std::lock_guard<std::mutex> lock(mu_);
      claimed_.insert(number);
    }
    return r;
  }
  int release_interface(int number) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      claimed_.erase(number);
    }
    return with_handle(
        [&](libusb_device_handle* h) { return libusb_release_interface(h, number); });
  }
  int kernel_driver_active(int number) override {
    return with_handle(
        [&](libusb_device_handle* h) { return libusb_kernel_driver_active(h, number); });
  }
  int detach_kernel_driver(int number) override {
    return with_handle(
        [&](libusb_device_handle* h) { return libusb_detach_kernel_driver(h, number); });
  }
  int set_interface_alt_setting(int number, int alt_setting) override {
    return with_handle([&](libusb_device_handle* h) {
      return libusb_set_interface_alt_setting(h, number, alt_setting);
    });
  }
  int reset_device() override {
    return with_handle([](libusb_device_handle* h) { return libusb_reset_device(h); });
  }

  int control_transfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                       uint8_t* data, uint16_t length, unsigned timeout_ms) override {
    if (length > 0 && data == nullptr) return kErrorInvalidParam;
    const bool in = (request_type & kEndpointIn) != 0;
    std::vector<uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + length);
    libusb_fill_control_setup(buffer.data(), request_type, request, value, index, length);
    if (!in && length > 0) std::memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
    int actual = 0;
    const int r = with_handle([&](libusb_device_handle* h) {
      TransferPtr t(libusb_alloc_transfer(0));
      if (!t) return static_cast<int>(kErrorNoMem);
      Completion c;
      libusb_fill_control_transfer(t.get(), h, buffer.data(), &Completion::on_done, &c, timeout_ms);
      const int result = run(t.get(), c);
      actual = t->actual_length;
      return result;
    });
    if (r < 0) return r;
    actual = std::clamp(actual, 0, static_cast<int>(length));
    if (in && actual > 0) std::memcpy(data, buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, actual);
    return actual;
  }

  int bulk_transfer(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                    unsigned timeout_ms) override {
    if (transferred != nullptr) *transferred = 0;
    if (length < 0 || (length > 0 && data == nullptr)) return kErrorInvalidParam;
    return with_handle([&](libusb_device_handle* h) {
      TransferPtr t(libusb_alloc_transfer(0));
      if (!t) return static_cast<int>(kErrorNoMem);
      Completion c;
      libusb_fill_bulk_transfer(t.get(), h, endpoint, data, length, &Completion::on_done, &c,
                                timeout_ms);
      const int result = run(t.get(), c);
      if (transferred != nullptr) *transferred = std::clamp(t->actual_length, 0, length);
      return result;
    });
  }

  int get_string_descriptor_ascii(uint8_t index, unsigned char* data, int length) override {
    if (index == 0 || data == nullptr || length <= 0) return kErrorInvalidParam;
    constexpr unsigned kTimeoutMs = 1000;
    constexpr uint8_t kGetDescriptor = 0x06;
    constexpr uint16_t kStringType = 0x03;
    uint8_t buf[255];
    // Descriptor 0 lists the language ids; the first one is asked for.
    int r = control_transfer(kEndpointIn, kGetDescriptor, kStringType << 8, 0, buf, sizeof buf,
                             kTimeoutMs);
    if (r < 0) return r;
    if (r < 4) return kErrorIo;
    const uint16_t language = static_cast<uint16_t>(buf[2] | (buf[3] << 8));
    r = control_transfer(kEndpointIn, kGetDescriptor,
                         static_cast<uint16_t>(kStringType << 8 | index), language, buf, sizeof buf,
                         kTimeoutMs);
    if (r < 0) return r;
    if (r < 2 || buf[1] != kStringType || buf[0] > r) return kErrorIo;
    const int units = (buf[0] - 2) / 2;  // UTF-16LE code units inside what arrived
    int out = 0;
    for (int i = 0; i < units && out < length - 1; ++i) {
      const uint8_t low = buf[2 + 2 * i];
      const uint8_t high = buf[3 + 2 * i];
      data[out++] = (high != 0 || (low & 0x80) != 0) ? '?' : low;
    }
    data[out] = '\0';
    return out;
  }

 private:
  // Cancels the transfers in flight, waits for every call to leave, releases the claimed
  // interfaces and closes the handle. A second call waits for the first to finish.
  void close_handle() {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) {
      // Another close is under way: return once it has finished.
      idle_cv_.wait(lock, [this] { return handle_ == nullptr; });
      return;
    }
    closed_ = true;
    for (libusb_transfer* t : in_flight_) libusb_cancel_transfer(t);
    idle_cv_.wait(lock, [this] { return users_ == 0; });
    libusb_device_handle* handle = handle_;
    const std::set<int> claimed = std::exchange(claimed_, {});
    lock.unlock();
    for (int number : claimed) libusb_release_interface(handle, number);
    libusb_close(handle);
    lock.lock();
    handle_ = nullptr;
    idle_cv_.notify_all();
  }

  // Runs f with the open handle while counting as a user, so that close() waits for it.
  template <class F>
  int with_handle(F&& f) {
    libusb_device_handle* handle = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return kErrorIo;
      handle = handle_;
      ++users_;
    }
    const int r = f(handle);
    std::lock_guard<std::mutex> lock(mu_);
    if (--users_ == 0) idle_cv_.notify_all();
    return r;
  }

  // Submits the transfer and handles events until it completes.
  int run(libusb_transfer* t, Completion& c) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return kErrorIo;
      const int r = libusb_submit_transfer(t);
      if (r < 0) return r;
      in_flight_.insert(t);
    }
    libusb_context* ctx = device_->core()->ctx();
    bool given_up = false;
    while (!c.is_done()) {
      timeval tv{0, kEventWaitUs};
      const int r = libusb_handle_events_timeout_completed(ctx, &tv, &c.flag);
      if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED && !given_up) {
        // Event handling itself failed: give up the transfer, then wait for it to end.
        LIBUSB_BACKEND_ERROR("libusb event handling failed: %s\n", libusb_error_name(r));
        libusb_cancel_transfer(t);
        given_up = true;
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    in_flight_.erase(t);
    return status_to_result(t->status);
  }

  std::shared_ptr<LibusbDevice> device_;
  std::mutex mu_;  // guards handle_, closed_, users_, in_flight_, claimed_
  std::condition_variable idle_cv_;
  libusb_device_handle* handle_;
  bool closed_ = false;
  int users_ = 0;
  std::set<libusb_transfer*> in_flight_;
  std::set<int> claimed_;
};

int LibusbDevice::open(std::shared_ptr<DeviceHandle>& out) {
  out.reset();
  libusb_device_handle* handle = nullptr;
  const int r = libusb_open(device_, &handle);
  if (r < 0) return r;
  out = std::make_shared<LibusbHandle>(shared_from_this(), handle);
  return kSuccess;
}

class LibusbContext : public Context {
 public:
  explicit LibusbContext(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  ~LibusbContext() override {
    bool started = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      started = started_;
    }
    if (started) {
      stop_.store(true);
      libusb_interrupt_event_handler(core_->ctx());
      thread_.join();
      libusb_hotplug_deregister_callback(core_->ctx(), libusb_hotplug_);
    }
    core_->close_inbox();
  }

  const char* backend_name() const override { return "libusb"; }

  int get_device_list(std::vector<std::shared_ptr<Device>>& out) override {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(core_->ctx(), &list);
    if (count < 0) {
      LIBUSB_BACKEND_ERROR("libusb_get_device_list failed: %s\n",
                           libusb_error_name(static_cast<int>(count)));
      return static_cast<int>(count);
    }
    std::vector<std::shared_ptr<Device>> devices;
    devices.reserve(static_cast<size_t>(count));
    for (ssize_t i = 0; i < count; ++i) {
      devices.push_back(std::make_shared<LibusbDevice>(core_, libusb_ref_device(list[i])));
    }
    libusb_free_device_list(list, 1);
    out = std::move(devices);
    return kSuccess;
  }

  int hotplug_register(HotplugCallback callback) override {
    if (!callback) return kErrorInvalidParam;
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) return kErrorNotSupported;
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      const int r = start_locked();
      if (r < 0) return r;
    }
    const int handle = next_handle_++;
    callbacks_[handle] = std::make_shared<HotplugCallback>(std::move(callback));
    return handle;
  }

  void hotplug_deregister(int handle) override {
    bool on_event_thread = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      callbacks_.erase(handle);
      on_event_thread = started_ && std::this_thread::get_id() == thread_id_;
    }
    // Wait out a dispatch that may still be running the callback (unless this is it).
    if (!on_event_thread) {
      std::lock_guard<std::mutex> wait_for_dispatch(dispatch_mu_);
    }
  }

 private:
  int start_locked() {
    // No enumeration of present devices: callbacks only run on the event thread.
    const int r = libusb_hotplug_register_callback(
        core_->ctx(),
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, &Core::on_hotplug, core_.get(), &libusb_hotplug_);
    if (r < 0) {
      LIBUSB_BACKEND_ERROR("libusb_hotplug_register_callback failed: %s\n", libusb_error_name(r));
      return r;
    }
    try {
      thread_ = std::thread([this] { event_loop(); });
    } catch (const std::system_error& e) {
      LIBUSB_BACKEND_ERROR("hot-plug thread not started: %s\n", e.what());
      libusb_hotplug_deregister_callback(core_->ctx(), libusb_hotplug_);
      return kErrorNoMem;
    }
    thread_id_ = thread_.get_id();
    started_ = true;
    return kSuccess;
  }

  void event_loop() {
    while (!stop_.load()) {
      timeval tv{0, kEventWaitUs};
      const int r = libusb_handle_events_timeout_completed(core_->ctx(), &tv, nullptr);
      if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
        LIBUSB_BACKEND_ERROR("libusb event handling failed: %s\n", libusb_error_name(r));
        platform::sleep_ms(50);  // do not spin on a persistent failure
      }
      if (!stop_.load()) dispatch();
    }
  }

  void dispatch() {
    std::deque<Core::Notice> notices = core_->take_notices();
    if (notices.empty()) return;
    std::lock_guard<std::mutex> dispatching(dispatch_mu_);
    for (Core::Notice& n : notices) {
      const std::shared_ptr<Device> device = std::make_shared<LibusbDevice>(core_, n.device);
      std::vector<std::shared_ptr<HotplugCallback>> callbacks;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& [handle, callback] : callbacks_) callbacks.push_back(callback);
      }
      for (const auto& callback : callbacks) {
        try {
          (*callback)(device, n.event);
        } catch (...) {
          LIBUSB_BACKEND_ERROR("hot-plug callback threw\n");
        }
      }
    }
  }

  std::shared_ptr<Core> core_;
  std::mutex
      mu_;  // guards callbacks_, next_handle_, started_, thread_, thread_id_, libusb_hotplug_
  std::map<int, std::shared_ptr<HotplugCallback>> callbacks_;
  int next_handle_ = 1;
  bool started_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
  libusb_hotplug_callback_handle libusb_hotplug_{};
  std::mutex dispatch_mu_;  // held while callbacks run, so that deregistration can wait
  std::atomic<bool> stop_{false};
};

}  // namespace

std::shared_ptr<Context> make_libusb_context(int* result) {
  libusb_context* ctx = nullptr;
  const int r = libusb_init(&ctx);
  if (result != nullptr) *result = r;
  if (r < 0) {
    LIBUSB_BACKEND_ERROR("libusb_init failed: %s\n", libusb_error_name(r));
    return nullptr;
  }
  return std::make_shared<LibusbContext>(std::make_shared<Core>(ctx));
}

}  // namespace usb
