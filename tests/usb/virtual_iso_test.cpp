// Isochronous IN transfers on the virtual bus: per-packet length and status, the layout of
// packets in the buffer, cancellation, the end of a handle or of the device, and the
// timing model's pace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "tests/usb/iso_test_model.h"
#include "usb/virtual_bus.h"

namespace {

using usb_test::IsoModel;
using usb_test::kIsoEndpoint;
using usb_test::kIsoInterface;

struct Fixture {
  std::shared_ptr<usb::VirtualBus> bus = usb::VirtualBus::create();
  std::shared_ptr<IsoModel> model;
  std::shared_ptr<usb::VirtualDevice> device;
  std::shared_ptr<usb::DeviceHandle> handle;

  explicit Fixture(uint16_t max_packet = 192, bool streaming = true)
      : model(std::make_shared<IsoModel>(max_packet)) {
    device = bus->attach(model);
    std::vector<std::shared_ptr<usb::Device>> list;
    bus->get_device_list(list);
    EXPECT_EQ(list.at(0)->open(handle), usb::kSuccess);
    if (streaming) {
      EXPECT_EQ(handle->claim_interface(kIsoInterface), usb::kSuccess);
      EXPECT_EQ(handle->set_interface_alt_setting(kIsoInterface, 1), usb::kSuccess);
    }
  }
};

// A transfer and what its callback saw.
struct Probe {
  std::vector<uint8_t> buffer;
  std::shared_ptr<usb::IsoTransfer> transfer;
  std::atomic<int> ended{0};
  std::atomic<int> last_status{-1};

  Probe(usb::DeviceHandle& handle, int packets, unsigned length)
      : buffer(static_cast<size_t>(packets) * length + 17) {
    transfer = handle.alloc_iso_transfer(
        usb::IsoSetup{kIsoEndpoint, buffer, packets, length, [this](usb::IsoTransfer& t) {
                        last_status = t.status();
                        ++ended;
                      }});
  }
};

// Handles events until the probe's callback ran `count` times (or 5 s passed).
bool deliver(usb::DeviceHandle& handle, Probe& p, int count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (p.ended.load() < count && std::chrono::steady_clock::now() < deadline) {
    handle.handle_events(50);
  }
  return p.ended.load() >= count;
}

TEST(VirtualIso, EachPacketKeepsItsLengthStatusAndPlace) {
  Fixture f;
  // Packet 0 full, 1 zero-length, 2 short, 3 with an error, 4 longer than asked.
  f.model->set_script([](uint64_t k, std::span<uint8_t> data, int& status) {
    const int lengths[] = {192, 0, 100, 50, 192};
    if (k == 3) status = usb::kTransferError;
    usb_test::stamp_packet(k, data, data.size());
    return lengths[k % 5];
  });
  Probe p(*f.handle, 5, 160);
  ASSERT_TRUE(p.transfer);
  ASSERT_EQ(p.transfer->submit(), usb::kSuccess);
  EXPECT_EQ(p.transfer->submit(), usb::kErrorBusy);
  ASSERT_TRUE(deliver(*f.handle, p));
  EXPECT_EQ(p.last_status.load(), usb::kTransferCompleted);
  const auto packets = p.transfer->packets();
  ASSERT_EQ(packets.size(), 5u);
  const unsigned actual[] = {160, 0, 100, 50, 160};
  const int status[] = {usb::kTransferOverflow, 0, 0, usb::kTransferError, usb::kTransferOverflow};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].length, 160u);
    EXPECT_EQ(packets[i].actual_length, actual[i]);
    EXPECT_EQ(packets[i].status, status[i]);
    const auto data = p.transfer->packet_data(i);
    ASSERT_EQ(data.size(), actual[i]);
    // Each packet sits after the requested lengths of those before it.
    EXPECT_EQ(data.data(), p.buffer.data() + i * 160);
    if (!data.empty()) {
      EXPECT_EQ(data[0], static_cast<uint8_t>(i));
    }
  }
  EXPECT_EQ(f.model->packets_asked(), 5u);  // untimed: only packets a transfer takes
}

TEST(VirtualIso, SubmissionNeedsAClaimedStreamingSettingAndAUsableSetup) {
  Fixture idle(192, false);
  Probe p(*idle.handle, 4, 192);
  ASSERT_TRUE(p.transfer);
  EXPECT_EQ(p.transfer->submit(), usb::kErrorNotFound);  // not claimed
  ASSERT_EQ(idle.handle->claim_interface(kIsoInterface), usb::kSuccess);
  EXPECT_EQ(p.transfer->submit(), usb::kErrorNotFound);  // setting 0 has no endpoint
  std::vector<uint8_t> small(100);
  EXPECT_EQ(idle.handle->alloc_iso_transfer({kIsoEndpoint, small, 2, 64, {}}), nullptr);
  EXPECT_EQ(idle.handle->alloc_iso_transfer({kIsoEndpoint, small, 0, 64, {}}), nullptr);
  EXPECT_EQ(idle.handle->alloc_iso_transfer({kIsoEndpoint, {}, 1, 64, {}}), nullptr);
}

TEST(VirtualIso, CancelInterruptCloseAndUnplugEndTransfers) {
  {
    Fixture f;
    f.model->set_script([](uint64_t, std::span<uint8_t>, int&) { return 0; });
    // Untimed and endless: the transfer is cancelled while it waits for its packets.
    Probe p(*f.handle, 1000000 / 192, 192);
    ASSERT_EQ(p.transfer->submit(), usb::kSuccess);
    EXPECT_EQ(p.transfer->cancel(), usb::kSuccess);
    ASSERT_TRUE(deliver(*f.handle, p));
    EXPECT_EQ(p.last_status.load(), usb::kTransferCancelled);
    EXPECT_EQ(p.transfer->cancel(), usb::kErrorNotFound);
    f.handle->interrupt_event_handler();
    EXPECT_EQ(f.handle->handle_events(5000), usb::kErrorInterrupted);
  }
  // The handle closing, or the device leaving, ends a transfer in flight; it is still
  // delivered by the (closed) handle, and the transfer cannot start again.
  struct End {
    const char* name;
    std::function<void(Fixture&)> act;
    int status;
    int resubmit;
  } ends[] = {
      {"close", [](Fixture& f) { f.handle->close(); }, usb::kTransferCancelled, usb::kErrorIo},
      {"unplug", [](Fixture& f) { f.bus->detach(f.device); }, usb::kTransferNoDevice,
       usb::kErrorNoDevice},
  };
  for (const End& end : ends) {
    SCOPED_TRACE(end.name);
    Fixture f;
    usb::TimingModel timing;
    timing.enabled = true;
    f.bus->set_timing(timing);
    Probe p(*f.handle, 100000, 1);
    ASSERT_EQ(p.transfer->submit(), usb::kSuccess);
    end.act(f);
    ASSERT_TRUE(deliver(*f.handle, p));
    EXPECT_EQ(p.last_status.load(), end.status);
    EXPECT_EQ(p.transfer->submit(), end.resubmit);
  }
}

// With the timing model on, one packet per service interval (bInterval 4: 1 ms), and the
// packets of intervals no transfer waits for are lost.
TEST(VirtualIso, TimingModelGivesOnePacketPerInterval) {
  Fixture f;
  usb::TimingModel timing;
  timing.enabled = true;
  f.bus->set_timing(timing);
  Probe p(*f.handle, 20, 192);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(p.transfer->submit(), usb::kSuccess);
  ASSERT_TRUE(deliver(*f.handle, p));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
  // The stream runs on until the callback returned: a second round starts where the
  // clock is, not where the first transfer left it.
  const uint64_t before = f.model->packets_asked();
  ASSERT_EQ(p.transfer->submit(), usb::kSuccess);
  ASSERT_TRUE(deliver(*f.handle, p, 2));
  EXPECT_GE(f.model->packets_asked(), before + 20);
  EXPECT_EQ(p.transfer->packet_data(0).size(), 192u);
}

}  // namespace
