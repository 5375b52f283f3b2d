// Devices on the virtual bus: attach and detach, descriptors, control transfers and their
// log, interfaces, hot-plug and lifetime.
#include "usb/virtual_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/usb/test_device_model.h"

namespace {

using namespace usb_test;

TEST(VirtualDevice, AttachListsDescriptorsAndNewAddresses) {
  auto bus = usb::VirtualBus::create(3);
  EXPECT_STREQ(bus->backend_name(), "virtual");
  auto a = bus->attach(std::make_shared<TestModel>(512, 0x1111, 0x0001));
  auto b = bus->attach(std::make_shared<TestModel>(512, 0x2222, 0x0002));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->address(), b->address());
  EXPECT_EQ(bus->device_count(), 2u);

  std::vector<std::shared_ptr<usb::Device>> list;
  ASSERT_EQ(bus->get_device_list(list), usb::kSuccess);
  ASSERT_EQ(list.size(), 2u);
  // The list keeps the order of attaching, so entry 0 is a and entry 1 is b, whose vendor id
  // 0x2222 is checked next.
  EXPECT_EQ(list[0]->bus_number(), 3);
  EXPECT_EQ(list[0]->address(), a->address());
  usb::DeviceDescriptor dd;
  ASSERT_EQ(list[1]->get_device_descriptor(dd), usb::kSuccess);
  EXPECT_EQ(dd.idVendor, 0x2222);
  usb::ConfigDescriptor cd;
  ASSERT_EQ(list[1]->get_active_config_descriptor(cd), usb::kSuccess);
  EXPECT_EQ(cd.interfaces.size(), 3u);

  // Unplug and plug the same model again: a new address, and the old Device stays dead.
  const uint8_t old_address = a->address();
  // Holding the host's Device beyond the unplug lets the checks below show that a stale reference
  // gets an error from each call, even though a device with the same ids is plugged in again.
  auto old_device = list[0];
  bus->detach(a);
  EXPECT_FALSE(a->attached());
  EXPECT_EQ(bus->device_count(), 1u);
  auto again = bus->attach(std::make_shared<TestModel>(512, 0x1111, 0x0001));
  EXPECT_NE(again->address(), old_address);
  EXPECT_NE(again->address(), b->address());
  EXPECT_EQ(old_device->get_device_descriptor(dd), usb::kErrorNoDevice);
  std::shared_ptr<usb::DeviceHandle> h;
  EXPECT_EQ(old_device->open(h), usb::kErrorNoDevice);
  EXPECT_EQ(old_device->get_active_config_descriptor(cd), usb::kErrorNoDevice);
  bus->detach(a);  // twice: no effect
  // The repeated detach must not hit the new device that shares a's ids: b and again are still
  // there, which makes 2.
  EXPECT_EQ(bus->device_count(), 2u);
}

TEST(VirtualDevice, StringDescriptors) {
  OpenDevice d;
  // The length byte of a string descriptor counts a 2-byte header plus 2 bytes per UTF-16 unit, so
  // it can describe at most (255 - 2) / 2 = 126 characters of these 200.
  d.model->strings_[4] = std::string(200, 'x');
  struct Case {
    uint8_t index;
    int buffer;
    int result;
    std::string text;
  } cases[] = {
      {2, 256, 6, "Gadget"},
      {3, 5, 4, "SERI"},                     // cut to the buffer, zero-terminated
      {4, 256, 126, std::string(126, 'x')},  // a string descriptor holds 126 characters
      {9, 256, usb::kErrorPipe, ""},         // no such string
      {0, 256, usb::kErrorInvalidParam, ""},
  };
  // A result of zero or more counts the characters without the terminating zero: a buffer of 5
  // takes "SERI" and the zero, and the result is 4. A negative result is an error code, and the
  // buffer is then not looked at.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // The fill with 0xEE leaves no zero in the buffer beforehand, so the one that ends the text
    // below has to come from the call itself.
    std::vector<unsigned char> buffer(static_cast<size_t>(c.buffer), 0xEE);
    EXPECT_EQ(d.handle->get_string_descriptor_ascii(c.index, buffer.data(), c.buffer), c.result);
    if (c.result >= 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), c.text);
    }
  }
  EXPECT_TRUE(d.device->control_log().empty());  // string reads are not logged
}

TEST(VirtualDevice, ControlTransfersAndLog) {
  OpenDevice d;
  // The handler returns the number of bytes it moved or a negative error code. The size of data is
  // the length the host asked for, which is why request 60 can fill it without knowing that
  // length.
  d.model->set_control([](const usb::ControlSetup& s, std::span<uint8_t> data) -> int {
    if (s.request == 51) {  // IN: answers 2 bytes
      data[0] = 2;
      data[1] = 0;
      return 2;
    }
    if (s.request == 52) return static_cast<int>(data.size());  // OUT: takes the bytes
    if (s.request == 60) {  // IN: claims a longer answer than asked for
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
      return 10;
    }
    return usb::kErrorPipe;
  });
  uint8_t in[8] = {};
  uint8_t text[] = {'a', 'b', 'c'};
  EXPECT_EQ(d.handle->control_transfer(0xC0, 51, 0, 0, in, 2, 1000), 2);
  EXPECT_EQ(in[0], 2);
  EXPECT_EQ(d.handle->control_transfer(0x40, 52, 0, 3, text, 3, 0), 3);
  EXPECT_EQ(d.handle->control_transfer(0x40, 99, 0, 0, nullptr, 0, 0), usb::kErrorPipe);
  // The handler fills the 4 bytes it was given but returns 10. The host must see 4, since an
  // answer can't be longer than the length in the setup packet.
  EXPECT_EQ(d.handle->control_transfer(0xC0, 60, 0, 0, in, 4, 0), 4);
  // Standard GET_DESCRIPTOR request: the high byte of value 0x0100 is the type (1, device) and the
  // low byte is the index. The handler above would refuse request 6, so this answer does not come
  // from it. Only the first 8 of the 18 bytes are asked for.
  EXPECT_EQ(d.handle->control_transfer(0x80, 6, 0x0100, 0, in, 8, 0), 8);  // device descriptor
  EXPECT_EQ(in[0], 18);
  EXPECT_EQ(in[1], 1);
  int config = 0;
  EXPECT_EQ(d.handle->get_configuration(config), usb::kSuccess);  // not a logged request
  EXPECT_EQ(config, 1);

  struct Want {
    usb::ControlSetup setup;
    std::vector<uint8_t> data;
  };
  // One row per control_transfer call, in call order; setup holds request type, request, value,
  // index and length. The refused request 99 is logged too, with no data, and request 60 is logged
  // with the 4 bytes delivered, not the 10 claimed. The last row is the start of the device
  // descriptor: length 18, type 1, USB version 2.00 with its low byte first, three zero class
  // bytes and a 64-byte packet size for endpoint 0.
  const std::vector<Want> want = {
      {{0xC0, 51, 0, 0, 2}, {2, 0}},
      {{0x40, 52, 0, 3, 3}, {'a', 'b', 'c'}},
      {{0x40, 99, 0, 0, 0}, {}},
      {{0xC0, 60, 0, 0, 4}, {0xA0, 0xA1, 0xA2, 0xA3}},
      {{0x80, 6, 0x0100, 0, 8}, {18, 1, 0x00, 0x02, 0, 0, 0, 64}},
  };
  const auto log = d.device->control_log();
  // This has to stop the test on a mismatch, because the loop indexes log by the size of want.
  ASSERT_EQ(log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].setup.request_type, want[i].setup.request_type);
    EXPECT_EQ(log[i].setup.request, want[i].setup.request);
    EXPECT_EQ(log[i].setup.value, want[i].setup.value);
    EXPECT_EQ(log[i].setup.index, want[i].setup.index);
    EXPECT_EQ(log[i].setup.length, want[i].setup.length);
    EXPECT_EQ(log[i].data, want[i].data);
  }
  d.device->clear_control_log();
  EXPECT_TRUE(d.device->control_log().empty());
}

// A vendor request the device answers late or never: the host's time-out holds, and a
// request the host gave up on is not carried out.
TEST(VirtualDevice, LateAnswersRespectTheHostTimeout) {
  // A timeout_ms of 0 means no limit, so the third row waits out its 30 ms delay and still
  // succeeds. The rows that fail have a delay well beyond the 50 ms limit, or no answer at all.
  struct Case {
    const char* name;
    int delay_ms;
    unsigned timeout_ms;
    int result;
  } cases[] = {
      {"at once", 0, 50, 2},
      {"late, within the time-out", 30, 5000, 2},
      {"late, no time-out", 30, 0, 2},
      {"after the time-out", 300, 50, usb::kErrorTimeout},
      {"never", usb::DeviceModel::kNeverAnswers, 50, usb::kErrorTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenDevice d;
    std::atomic<int> served{0};
    d.model->set_control([&](const usb::ControlSetup&, std::span<uint8_t> data) {
      ++served;
      data[0] = 2;
      data[1] = 0;
      return 2;
    });
    d.model->set_control_delay_ms(c.delay_ms);
    uint8_t in[2] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.handle->control_transfer(0xC0, 51, 0, 0, in, 2, c.timeout_ms), c.result);
    // The host waited for its time-out, or for the late answer.
    const int waited_ms = c.result < 0 ? static_cast<int>(c.timeout_ms) : std::max(c.delay_ms, 0);
    // Only a lower bound is checked, so a loaded machine can't fail this line by being slow. For a
    // delay of 300 ms and a time-out of 50 ms the bound is 50 ms; for a delay of 30 ms with no
    // time-out it is 30 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(waited_ms));
    EXPECT_EQ(served, c.result < 0 ? 0 : 1);
    EXPECT_EQ(d.device->control_log().size(), 1u);  // the host made the request either way
  }
}

// A request that is never answered ends when its handle closes or the device leaves.
TEST(VirtualDevice, UnansweredRequestEndsOnCloseOrDetach) {
  for (bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detach" : "close");
    OpenDevice d;
    d.model->set_control_delay_ms(usb::DeviceModel::kNeverAnswers);
    // The start value 1 matches neither of the expected codes, so a result that was never stored
    // would fail the check at the end.
    std::atomic<int> result{1};
    std::thread host([&] {
      uint8_t in[2];
      // With a time-out of 0 nothing but the close or the detach can end this call.
      result = d.handle->control_transfer(0xC0, 51, 0, 0, in, 2, 0);
    });
    // Going on only once the transfer is blocked makes the test cover the wake-up. Otherwise the
    // close or detach could come first, and the call would merely fail on entry.
    ASSERT_TRUE(wait_for_waiting(d.device, 1));
    if (detach) {
      d.bus->detach(d.device);
    } else {
      d.handle->close();
    }
    host.join();
    EXPECT_EQ(result, detach ? usb::kErrorNoDevice : usb::kErrorIo);
  }
}

TEST(VirtualDevice, ConfigurationStartsFromModel) {
  auto bus = usb::VirtualBus::create();
  auto model = std::make_shared<TestModel>();
  // Configuration 0 is the unconfigured state of USB: the device can be opened and has an address,
  // but has no active configuration, hence the kErrorNotFound results until set_configuration(1)
  // succeeds.
  model->initial_configuration_ = 0;
  auto device = bus->attach(model);
  std::vector<std::shared_ptr<usb::Device>> list;
  bus->get_device_list(list);
  std::shared_ptr<usb::DeviceHandle> h;
  ASSERT_EQ(list.at(0)->open(h), usb::kSuccess);
  usb::ConfigDescriptor cd;
  EXPECT_EQ(list[0]->get_active_config_descriptor(cd), usb::kErrorNotFound);
  EXPECT_EQ(h->claim_interface(0), usb::kErrorNotFound);  // unconfigured: no interfaces
  EXPECT_EQ(h->set_configuration(7), usb::kErrorNotFound);
  EXPECT_EQ(h->set_configuration(1), usb::kSuccess);
  EXPECT_EQ(device->active_configuration(), 1);
  EXPECT_EQ(h->claim_interface(0), usb::kSuccess);
  // The refused configuration 7 must not have reached the model, so 1 is the only entry.
  EXPECT_EQ(model->set_configurations(), std::vector<int>{1});
}

// Like the kernel, the bus leaves the configuration alone while a driver holds one of its
// interfaces: a claim by any handle, or a kernel driver still bound.
TEST(VirtualDevice, SetConfigurationIsBusyWhileAnInterfaceIsHeld) {
  OpenDevice d;  // its handle holds interfaces 0 and 1
  std::shared_ptr<usb::DeviceHandle> other;
  ASSERT_EQ(d.host_device->open(other), usb::kSuccess);
  // Emptied here so that the single entry expected at the end covers only the requests this test
  // makes.
  d.device->clear_control_log();
  EXPECT_EQ(d.handle->set_configuration(1), usb::kErrorBusy);
  EXPECT_EQ(other->set_configuration(1), usb::kErrorBusy);
  // The same request in raw form: request type 0x00, request 9 (SET_CONFIGURATION), value 1. It
  // must be refused like the method call, or a control transfer would be a way round the claims.
  EXPECT_EQ(other->control_transfer(0x00, 9, 1, 0, nullptr, 0, 100), usb::kErrorBusy);
  d.handle->close();  // releases its claims

  // The claims went with the closed handle, so from here on the driver bound to interface 2 is the
  // only thing that can keep the bus busy.
  d.model->driver_interface_ = 2;
  EXPECT_EQ(other->set_configuration(1), usb::kErrorBusy);
  ASSERT_EQ(other->detach_kernel_driver(2), usb::kSuccess);
  EXPECT_EQ(other->set_configuration(1), usb::kSuccess);
  const auto log = d.device->control_log();  // only the accepted request reached the device
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.request, 9);
  EXPECT_EQ(d.model->set_configurations(), std::vector<int>{1});
}

TEST(VirtualDevice, ClaimReleaseAltSettingAndKernelDriver) {
  OpenDevice d;  // handle holds interfaces 0 and 1
  d.model->driver_interface_ = 2;
  std::shared_ptr<usb::DeviceHandle> other;
  ASSERT_EQ(d.host_device->open(other), usb::kSuccess);
  uint8_t buffer[64];
  int got = 0;

  EXPECT_EQ(other->claim_interface(0), usb::kErrorBusy);
  EXPECT_EQ(other->claim_interface(5), usb::kErrorNotFound);
  EXPECT_EQ(other->release_interface(0), usb::kErrorNotFound);  // claimed by the other handle
  // The endpoint exists, but this handle has not claimed its interface; the result is the same as
  // for an endpoint that is not there.
  EXPECT_EQ(other->bulk_transfer(kBulkIn, buffer, 64, &got, 10), usb::kErrorNotFound);
  EXPECT_EQ(d.handle->claim_interface(0), usb::kSuccess);  // again by its owner

  // Interface 2 has a kernel driver that must be detached first.
  EXPECT_EQ(other->kernel_driver_active(2), 1);
  EXPECT_EQ(other->kernel_driver_active(0), 0);
  EXPECT_EQ(other->kernel_driver_active(9), 0);  // no such interface: no driver
  EXPECT_EQ(other->detach_kernel_driver(9), usb::kErrorNotFound);
  EXPECT_EQ(other->detach_kernel_driver(0), usb::kErrorNotFound);  // none active
  EXPECT_EQ(other->claim_interface(2), usb::kErrorBusy);
  EXPECT_EQ(other->detach_kernel_driver(2), usb::kSuccess);
  EXPECT_EQ(other->kernel_driver_active(2), 0);

  // The isochronous endpoint exists only in alternate setting 1.
  EXPECT_EQ(other->set_interface_alt_setting(2, 1), usb::kErrorNotFound);  // not claimed
  ASSERT_EQ(other->claim_interface(2), usb::kSuccess);
  // The interface is claimed but still in setting 0, so the endpoint is not found. After the
  // switch to setting 1 the same call times out instead, which shows that the endpoint now exists
  // and merely has no data.
  EXPECT_EQ(other->bulk_transfer(kIsoIn, buffer, 64, &got, 10), usb::kErrorNotFound);
  EXPECT_EQ(other->set_interface_alt_setting(2, 3), usb::kErrorNotFound);
  EXPECT_EQ(other->set_interface_alt_setting(2, 1), usb::kSuccess);
  EXPECT_EQ(other->bulk_transfer(kIsoIn, buffer, 64, &got, 10), usb::kErrorTimeout);

  // Releasing returns the interface to setting 0; closing releases all claims.
  EXPECT_EQ(other->release_interface(2), usb::kSuccess);
  EXPECT_EQ(other->release_interface(2), usb::kErrorNotFound);
  d.handle->close();
  // Interface 0 was busy for this handle at the start of the test; it can be claimed now only
  // because closing the other handle gave it up.
  EXPECT_EQ(other->claim_interface(0), usb::kSuccess);
  EXPECT_EQ(d.handle->claim_interface(1), usb::kErrorIo);  // closed handle
}

TEST(VirtualDevice, DetachWakesBlockedTransfersAndFailsLaterCalls) {
  OpenDevice d;
  // The limit is exactly one full packet, so a single 512-byte send fills the endpoint's buffer
  // and the next one has to wait.
  d.bus->set_queue_limit(512);
  const auto full = pattern(512);
  ASSERT_EQ(d.device->send(kBulk2In, full, 1000), usb::kSuccess);  // the buffer is now full

  // Four transfers, each blocked for its own reason on its own endpoint, so that none can complete
  // another: a host read with nothing sent, a host write of 4096 bytes against a 512-byte limit, a
  // device send into the full buffer and a device receive with nothing written. They have no
  // time-out, so a missed wake-up would hang the join.
  std::atomic<int> host_read{1}, host_write{1}, device_send{1}, device_receive{1};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    uint8_t b[512];
    int got = -1;
    host_read = d.handle->bulk_transfer(kBulkIn, b, 512, &got, 0);
  });
  threads.emplace_back([&] {
    auto bytes = pattern(4096);
    int sent = -1;
    host_write = d.handle->bulk_transfer(kBulk2Out, bytes.data(), 4096, &sent, 0);
  });
  threads.emplace_back([&] { device_send = d.device->send(kBulk2In, full, 0); });
  threads.emplace_back([&] {
    uint8_t b[512];
    int got = -1;
    device_receive = d.device->receive(kBulkOut, std::span<uint8_t>(b, 512), 0, &got);
  });
  // All four must be blocked before the detach; one that started later would fail on entry and
  // leave its wake-up untested.
  ASSERT_TRUE(wait_for_waiting(d.device, 4));
  d.bus->detach(d.device);
  for (auto& t : threads) t.join();
  EXPECT_EQ(host_read, usb::kErrorNoDevice);
  EXPECT_EQ(host_write, usb::kErrorNoDevice);
  EXPECT_EQ(device_send, usb::kErrorNoDevice);
  EXPECT_EQ(device_receive, usb::kErrorNoDevice);

  uint8_t b[16] = {};
  int got = -1;
  int config = 0;
  EXPECT_EQ(d.handle->bulk_transfer(kBulkOut, b, 16, &got, 10), usb::kErrorNoDevice);
  // The count is set to 0 even when the transfer fails at once, so callers don't read an old
  // value.
  EXPECT_EQ(got, 0);
  EXPECT_EQ(d.handle->control_transfer(0xC0, 51, 0, 0, b, 2, 10), usb::kErrorNoDevice);
  EXPECT_EQ(d.handle->get_configuration(config), usb::kErrorNoDevice);
  EXPECT_EQ(d.handle->claim_interface(0), usb::kErrorNoDevice);
  EXPECT_EQ(d.handle->get_string_descriptor_ascii(1, b, 16), usb::kErrorNoDevice);
  EXPECT_EQ(d.device->send(kBulkIn, full, 10), usb::kErrorNoDevice);
  EXPECT_EQ(d.device->receive(kBulkOut, std::span<uint8_t>(b, 16), 10, &got), usb::kErrorNoDevice);
  std::vector<std::shared_ptr<usb::Device>> list;
  d.bus->get_device_list(list);
  EXPECT_TRUE(list.empty());
}

TEST(VirtualDevice, CloseWakesTransfersOfThatHandleOnly) {
  OpenDevice d;
  std::atomic<int> read_result{1};
  std::thread reader([&] {
    uint8_t b[64];
    int got = -1;
    read_result = d.handle->bulk_transfer(kBulkIn, b, 64, &got, 0);
  });
  ASSERT_TRUE(wait_for_waiting(d.device, 1));
  // The woken read ends with kErrorIo, not kErrorNoDevice: the handle is gone while the device
  // stays attached, and callers can tell the two apart.
  d.handle->close();
  reader.join();
  EXPECT_EQ(read_result, usb::kErrorIo);
  EXPECT_TRUE(d.device->attached());
  // A new handle takes over the interface.
  std::shared_ptr<usb::DeviceHandle> h;
  ASSERT_EQ(d.host_device->open(h), usb::kSuccess);
  ASSERT_EQ(h->claim_interface(0), usb::kSuccess);
  const uint8_t hello[] = {'h', 'i'};
  // Two bytes fit in the endpoint's buffer, so the send completes without a reader and one thread
  // can send first and read afterwards. The bytes must reach the new handle, not the read that the
  // close ended.
  ASSERT_EQ(d.device->send(kBulkIn, hello, 100), usb::kSuccess);
  uint8_t b[64];
  int got = -1;
  EXPECT_EQ(h->bulk_transfer(kBulkIn, b, 64, &got, 1000), usb::kSuccess);
  EXPECT_EQ(got, 2);
}

TEST(VirtualDevice, BusDestroyedWhileHandlesAndTransfersLive) {
  OpenDevice d;
  std::atomic<int> read_result{1};
  std::thread reader([&] {
    uint8_t b[64];
    int got = -1;
    read_result = d.handle->bulk_transfer(kBulkIn, b, 64, &got, 0);
  });
  ASSERT_TRUE(wait_for_waiting(d.device, 1));
  // A callback is registered so that the bus goes away with a hot-plug registration still in
  // place, besides the blocked read.
  ASSERT_GT(d.bus->hotplug_register([](const auto&, usb::HotplugEvent) {}), 0);
  d.bus.reset();  // the last reference: stops the hot-plug thread, unplugs every device
  reader.join();
  EXPECT_EQ(read_result, usb::kErrorNoDevice);
  EXPECT_FALSE(d.device->attached());
  // The handle, the host's Device and the device side all outlive the bus here. Each must still
  // answer with kErrorNoDevice, so none of them may depend on the bus being alive.
  int config = 0;
  EXPECT_EQ(d.handle->get_configuration(config), usb::kErrorNoDevice);
  usb::DeviceDescriptor dd;
  EXPECT_EQ(d.host_device->get_device_descriptor(dd), usb::kErrorNoDevice);
  EXPECT_EQ(d.device->send(kBulkIn, pattern(4), 10), usb::kErrorNoDevice);
}

// Collects hot-plug events from the callbacks, which run on the bus's dispatcher thread, and lets
// the test thread wait for them. It notes the address of each device, so events can be compared
// after the device has left.
struct HotplugLog {
  std::mutex mu;  // guards events
  std::condition_variable cv;
  std::vector<std::pair<int, usb::HotplugEvent>> events;
  void add(const std::shared_ptr<usb::Device>& d, usb::HotplugEvent e) {
    std::lock_guard lock(mu);
    events.emplace_back(d->address(), e);
    cv.notify_all();
  }
  size_t size() {
    std::lock_guard lock(mu);
    return events.size();
  }
  bool wait_size(size_t n) {
    std::unique_lock lock(mu);
    // The wait is for exactly n events. Too many never match, so a surplus event shows as a
    // failure after 5 seconds, as a missing one does.
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() == n; });
  }
};

TEST(VirtualHotplug, EventsArriveInBusOrder) {
  auto bus = usb::VirtualBus::create();
  HotplugLog log;
  const int h = bus->hotplug_register([&](const auto& d, usb::HotplugEvent e) { log.add(d, e); });
  ASSERT_GT(h, 0);
  auto a = bus->attach(std::make_shared<TestModel>());
  auto b = bus->attach(std::make_shared<TestModel>());
  bus->detach(a);
  auto c = bus->attach(std::make_shared<TestModel>());
  bus->detach(b);
  // Attach and detach can return before their callbacks have run, so the list may be compared only
  // when all five events are in.
  ASSERT_TRUE(log.wait_size(5));
  using E = usb::HotplugEvent;
  const std::vector<std::pair<int, E>> want = {{a->address(), E::kArrived},
                                               {b->address(), E::kArrived},
                                               {a->address(), E::kLeft},
                                               {c->address(), E::kArrived},
                                               {b->address(), E::kLeft}};
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.events, want);
  // The callback refers to log, which is declared after bus and therefore destroyed before it, so
  // the callback has to be removed first. The lock on log.mu is still held here; that cannot block
  // a callback, since the fifth and last event is already recorded.
  bus->hotplug_deregister(h);
}

TEST(VirtualHotplug, DeregisterWaitsForTheCallbackAndStopsIt) {
  auto bus = usb::VirtualBus::create();
  Signal entered, release;
  std::atomic<bool> returned{false};
  std::atomic<int> first_calls{0};
  // Signals that it has started, then stays inside the call until the test releases it, so there
  // is a running callback for the deregistration to meet. It sets returned as its last step.
  const int first = bus->hotplug_register([&](const auto&, usb::HotplugEvent) {
    ++first_calls;
    entered.set();
    release.wait();
    returned = true;
  });
  auto a = bus->attach(std::make_shared<TestModel>());
  ASSERT_TRUE(entered.wait());
  std::atomic<bool> returned_before_deregister_ended{false};
  // Deregistering waits for the running callback, which in turn waits for release. On the test
  // thread that would deadlock, so it gets its own thread. The flag is copied right after the call
  // returns, and is true only if the callback had finished by then.
  std::thread t([&] {
    bus->hotplug_deregister(first);
    returned_before_deregister_ended = returned.load();
  });
  release.set();
  t.join();
  EXPECT_TRUE(returned_before_deregister_ended);

  // A later event reaches the second callback but not the removed first one; the second
  // removes itself from within its call without deadlock.
  HotplugLog log;
  int second = 0;
  Signal second_ready;
  second = bus->hotplug_register([&](const auto& d, usb::HotplugEvent e) {
    // The callback needs its own id to remove itself, but an event could arrive before
    // hotplug_register has returned and second is assigned. Waiting for the signal closes that
    // gap.
    second_ready.wait();
    log.add(d, e);
    bus->hotplug_deregister(second);
  });
  second_ready.set();
  bus->detach(a);
  ASSERT_TRUE(log.wait_size(1));
  EXPECT_EQ(first_calls, 1);
  bus->attach(std::make_shared<TestModel>());
  // The third callback serves as a marker. Events arrive on another thread, so looking at the log
  // straight after the attach would prove little; once this signal is set, the dispatcher has gone
  // on to an event after the detach.
  auto third_seen = std::make_shared<Signal>();
  const int third =
      bus->hotplug_register([third_seen](const auto&, usb::HotplugEvent) { third_seen->set(); });
  bus->attach(std::make_shared<TestModel>());
  ASSERT_TRUE(third_seen->wait());
  EXPECT_EQ(log.size(), 1u);  // the self-removed callback saw nothing more
  bus->hotplug_deregister(third);
}

// The last reference to the bus may go away inside a hot-plug callback.
TEST(VirtualHotplug, BusReleasedFromWithinCallback) {
  auto bus = usb::VirtualBus::create();
  // The callback owns holder and holder owns the bus, which keeps its callbacks: a reference cycle
  // that lasts until the callback resets holder. Without that reset the bus would never be
  // destroyed.
  auto holder = std::make_shared<std::shared_ptr<usb::VirtualBus>>(bus);
  // Kept by the callback too: it may still be returning from set() when the test ends.
  auto main_released = std::make_shared<Signal>();
  auto done = std::make_shared<Signal>();
  auto device_seen = std::make_shared<std::shared_ptr<usb::Device>>();
  bus->hotplug_register([holder, device_seen, main_released, done](const auto& d, auto) {
    // Waits until the test has dropped its own reference, so that the reset below releases the
    // last one. Otherwise the bus could be destroyed on the test thread and the case would not be
    // covered.
    main_released->wait();
    *device_seen = d;
    holder->reset();  // destroys the bus on its own dispatcher thread
    // Set only after the reset, so the test checks the devices once the bus is gone.
    done->set();
  });
  auto device = bus->attach(std::make_shared<TestModel>());
  bus.reset();
  // Must follow bus.reset(), because it tells the callback that holder now has the only reference
  // left.
  main_released->set();
  ASSERT_TRUE(done->wait());
  EXPECT_FALSE(device->attached());
  usb::DeviceDescriptor dd;
  // The Device handed to the callback was kept in device_seen; it outlives the bus and reports the
  // device as gone.
  EXPECT_EQ((*device_seen)->get_device_descriptor(dd), usb::kErrorNoDevice);
}

}  // namespace
