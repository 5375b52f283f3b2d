// The USB host interface over libusb-1.0. Results are libusb's own codes.
//
// Transfers are submitted asynchronously and waited for by the calling thread, which
// handles libusb events itself while it waits, so that close() can cancel a transfer in
// flight. Hot-plug notices are collected by libusb's callback on whichever thread handles
// events and handed to the context's hot-plug pump, whose own thread runs the registered
// callbacks. The rules that need no device live in libusb_transfer_logic.h and
// hotplug_pump.h.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "usb/hotplug_pump.h"
#include "usb/libusb_log.h"
#include "usb/libusb_transfer_logic.h"
#include "usb/usb_host.h"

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

  // One round of event handling on a thread that waits for nothing in particular.
  int handle_events() {
    timeval tv{0, kEventWaitUs};
    return libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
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

struct TransferDeleter {
  void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};
using TransferPtr = std::unique_ptr<libusb_transfer, TransferDeleter>;

// How long a closing handle handles events for its isochronous transfers to end after it
// cancelled them.
constexpr auto kIsoCancelWait = std::chrono::seconds(2);

// The isochronous transfers of one handle in flight. close() cancels them and handles
// events until their callbacks ran, before the handle itself is closed.
class IsoRegistry {
 public:
  IsoRegistry(libusb_context* ctx, libusb_device_handle* handle) : ctx_(ctx), handle_(handle) {}

  libusb_device_handle* handle() const { return handle_; }

  // Submits under the lock, so that a close() that began first refuses it.
  template <class Submit>
  int submit(libusb_transfer* t, Submit&& submit) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return kErrorIo;
    if (in_flight_.count(t) != 0) return kErrorBusy;
    const int r = submit();
    if (r == kSuccess) in_flight_.insert(t);
    return r;
  }
  void ended(libusb_transfer* t) {
    std::lock_guard<std::mutex> lock(mu_);
    in_flight_.erase(t);
  }
  int cancel(libusb_transfer* t) {
    std::lock_guard<std::mutex> lock(mu_);
    if (in_flight_.count(t) == 0) return kErrorNotFound;
    return libusb_cancel_transfer(t);
  }

  void close() {
    std::unique_lock<std::mutex> lock(mu_);
    closing_ = true;
    for (libusb_transfer* t : in_flight_) libusb_cancel_transfer(t);
    const auto give_up = std::chrono::steady_clock::now() + kIsoCancelWait;
    while (!in_flight_.empty() && std::chrono::steady_clock::now() < give_up) {
      lock.unlock();
      timeval tv{0, 10000};
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      lock.lock();
    }
    if (!in_flight_.empty()) {
      LIBUSB_BACKEND_ERROR("%zu isochronous transfers did not end before close\n",
                           in_flight_.size());
    }
  }

 private:
  libusb_context* const ctx_;
  libusb_device_handle* const handle_;
  std::mutex mu_;  // guards closing_, in_flight_
  bool closing_ = false;
  std::set<libusb_transfer*> in_flight_;
};

class LibusbIsoTransfer final : public IsoTransfer,
                                public std::enable_shared_from_this<LibusbIsoTransfer> {
 public:
  LibusbIsoTransfer(IsoSetup setup, std::shared_ptr<IsoRegistry> registry, libusb_transfer* t)
      : IsoTransfer(std::move(setup)), registry_(std::move(registry)), t_(t) {}
  ~LibusbIsoTransfer() override { libusb_free_transfer(t_); }

  int submit() override {
    const auto length = static_cast<int>(setup_.packet_length) * setup_.num_packets;
    libusb_fill_iso_transfer(t_, registry_->handle(), setup_.endpoint, setup_.buffer.data(), length,
                             setup_.num_packets, &LibusbIsoTransfer::on_done, this, 0);
    libusb_set_iso_packet_lengths(t_, setup_.packet_length);
    self_ = shared_from_this();  // held while in flight
    const int r = registry_->submit(t_, [this] { return libusb_submit_transfer(t_); });
    if (r != kSuccess) self_.reset();
    return r;
  }
  int cancel() override { return registry_->cancel(t_); }

 private:
  static void LIBUSB_CALL on_done(libusb_transfer* t) {
    auto* self = static_cast<LibusbIsoTransfer*>(t->user_data);
    const std::shared_ptr<LibusbIsoTransfer> keep = std::move(self->self_);
    self->status_ = t->status;
    for (size_t i = 0; i < self->packets_.size() && i < static_cast<size_t>(t->num_iso_packets);
         ++i) {
      const libusb_iso_packet_descriptor& d = t->iso_packet_desc[i];
      self->packets_[i] = IsoPacket{d.length, std::min(d.actual_length, d.length), d.status};
    }
    self->registry_->ended(t);
    if (self->setup_.callback) self->setup_.callback(*self);
  }

  const std::shared_ptr<IsoRegistry> registry_;
  libusb_transfer* const t_;
  std::shared_ptr<LibusbIsoTransfer> self_;  // set while in flight (written before submit)
};

class LibusbHandle final : public DeviceHandle {
 public:
  LibusbHandle(std::shared_ptr<LibusbDevice> device, libusb_device_handle* handle)
      : device_(std::move(device)),
        handle_(handle),
        iso_(std::make_shared<IsoRegistry>(device_->core()->ctx(), handle)) {}
  ~LibusbHandle() override { close(); }

  std::shared_ptr<Device> device() override { return device_; }

  // Cancels the transfers in flight, waits for every call to leave, releases the claimed
  // interfaces and closes the handle. A second call waits for the first to finish.
  void close() override {
    iso_->close();
    gate_.close([](libusb_transfer* t) { libusb_cancel_transfer(t); },
                [this](int number) { libusb_release_interface(handle_, number); },
                [this] { libusb_close(handle_); });
  }

  int get_configuration(int& config) override {
    return with_handle(
        [&](libusb_device_handle* h) { return libusb_get_configuration(h, &config); });
  }
  int set_configuration(int config) override {
    return with_handle(
        [&](libusb_device_handle* h) { return libusb_set_configuration(h, config); });
  }
  int claim_interface(int number) override {
    return with_handle([&](libusb_device_handle* h) {
      const int r = libusb_claim_interface(h, number);
      if (r == kSuccess) gate_.claimed(number);
      return r;
    });
  }
  int release_interface(int number) override {
    return with_handle([&](libusb_device_handle* h) {
      gate_.released(number);
      return libusb_release_interface(h, number);
    });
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

  std::shared_ptr<IsoTransfer> alloc_iso_transfer(IsoSetup setup) override {
    if (setup.num_packets <= 0 || setup.packet_length == 0) return nullptr;
    const uint64_t needed =
        uint64_t{setup.packet_length} * static_cast<uint64_t>(setup.num_packets);
    if (needed > setup.buffer.size() || needed > static_cast<uint64_t>(INT32_MAX)) return nullptr;
    libusb_transfer* t = libusb_alloc_transfer(setup.num_packets);
    if (t == nullptr) return nullptr;
    return std::make_shared<LibusbIsoTransfer>(std::move(setup), iso_, t);
  }

  int handle_events(unsigned timeout_ms) override {
    timeval tv{static_cast<time_t>(timeout_ms / 1000),
               static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
    return libusb_handle_events_timeout_completed(device_->core()->ctx(), &tv, nullptr);
  }

  void interrupt_event_handler() override {
    libusb_interrupt_event_handler(device_->core()->ctx());
  }

 private:
  // Runs f with the open handle as a call that close() waits for.
  template <class F>
  int with_handle(F&& f) {
    return gate_.call([&] { return f(handle_); });
  }

  // Submits the transfer and handles events until it ends.
  int run(libusb_transfer* t, Completion& c) {
    const int r = gate_.submit(t, [t] { return libusb_submit_transfer(t); });
    if (r < 0) return r;
    struct Ops {
      libusb_context* ctx;
      libusb_transfer* t;
      Completion& c;
      bool done() { return c.is_done(); }
      int handle_events() {
        timeval tv{0, kEventWaitUs};
        return libusb_handle_events_timeout_completed(ctx, &tv, &c.flag);
      }
      void cancel() { libusb_cancel_transfer(t); }
      void pause(int ms) { platform::sleep_ms(ms); }
    } ops{device_->core()->ctx(), t, c};
    libusb_logic::wait_for_transfer(ops);
    gate_.finished(t);
    return libusb_logic::transfer_result(t->status);
  }

  const std::shared_ptr<LibusbDevice> device_;
  libusb_device_handle* const handle_;  // closed by close(), after every call left
  libusb_logic::HandleGate<libusb_transfer*> gate_;
  const std::shared_ptr<IsoRegistry> iso_;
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
  explicit LibusbContext(std::shared_ptr<Core> core)
      : core_(std::move(core)),
        pump_(HotplugPump::Source{[core = core_] { return core->handle_events(); },
                                  [core = core_] { libusb_interrupt_event_handler(core->ctx()); },
                                  [core = core_] { return take(core); }}) {}

  ~LibusbContext() override {
    // May run inside a hot-plug callback (the last reference dropped there): the pump
    // joins only its event thread, never the one running callbacks.
    pump_.stop();
    std::lock_guard<std::mutex> lock(mu_);
    if (registered_) libusb_hotplug_deregister_callback(core_->ctx(), libusb_hotplug_);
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
    if (!registered_) {
      // No enumeration of present devices: callbacks only run on the pump's thread.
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
      registered_ = true;
    }
    return pump_.add(std::move(callback));
  }

  void hotplug_deregister(int handle) override { pump_.remove(handle); }

 private:
  static std::vector<HotplugPump::Notice> take(const std::shared_ptr<Core>& core) {
    std::vector<HotplugPump::Notice> out;
    for (Core::Notice& n : core->take_notices()) {
      out.push_back({std::make_shared<LibusbDevice>(core, n.device), n.event});
    }
    return out;
  }

  const std::shared_ptr<Core> core_;
  HotplugPump pump_;
  std::mutex mu_;  // guards registered_, libusb_hotplug_
  bool registered_ = false;
  libusb_hotplug_callback_handle libusb_hotplug_{};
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
