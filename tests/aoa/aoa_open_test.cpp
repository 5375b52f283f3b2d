// Opening the phone in accessory mode: function value, endpoint set, claims, release.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/aoa/aoa_test_support.h"

namespace aoatest {
namespace {

// Opens accessory-mode phones through the accessory layer on a virtual bus and checks what it
// selects, claims, transfers and gives back. Each test plugs its phones first and opens the layer
// afterwards, since opening looks for a device already on the bus. Transfer tests play both ends
// in turn: the device object returned by plug() sends on 0x81 and receives on 0x01, while the
// layer's read and write calls form the host end. Where a test does not close the accessory
// itself, the fixture's TearDown does.
struct PidCase {
  uint16_t pid;
  int function;
};

// AoaBus already derives from testing::Test, so only the parameter interface is added;
// testing::TestWithParam would bring in a second Test base.
class AoaAccessoryInit : public AoaBus, public testing::WithParamInterface<PidCase> {};

// The function value is a bit mask: 1 for accessory, 2 for ADB, 4 for audio. So 0x2D04 gives 5,
// accessory plus audio without ADB.
INSTANTIATE_TEST_SUITE_P(Pids, AoaAccessoryInit,
                         testing::Values(PidCase{0x2D00, 1}, PidCase{0x2D01, 3}, PidCase{0x2D02, 4},
                                         PidCase{0x2D03, 6}, PidCase{0x2D04, 5},
                                         PidCase{0x2D05, 7}),
                         [](const auto& info) {
                           // GoogleTest accepts only unique names of letters, digits and
                           // underscores. A 16-bit id needs at most four hex digits, so "Pid2D00"
                           // and its terminator fit easily.
                           char name[16];
                           std::snprintf(name, sizeof name, "Pid%04X", info.param.pid);
                           return std::string(name);
                         });

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of PidCase;
// without it a failing parameter is printed as raw bytes.
void PrintTo(const PidCase& c, std::ostream* os) { *os << std::hex << c.pid; }

TEST_P(AoaAccessoryInit, SelectsEndpointsAndClaimsInterfaces) {
  const PidCase c = GetParam();
  const bool accessory = c.function & AOA_FUNCTION_ACCESSORY;
  const bool adb = c.function & AOA_FUNCTION_ADB;
  const bool audio = c.function & AOA_FUNCTION_AUDIO;
  plug({0x1234, 0x5678, 2});  // a phone still in normal mode is passed over
  plug({0x18D1, c.pid});

  int function = -1;
  ASSERT_EQ(if_usb_aoa_init(0, &function), 0);
  EXPECT_EQ(function, c.function);
  EXPECT_NE(if_usb_accessory_handle(), nullptr);
  EXPECT_EQ(if_usb_has_adb(), adb ? 1 : 0);
  EXPECT_EQ(if_usb_has_audio(), audio ? 1 : 0);
  EXPECT_EQ(if_usb_adb_handle() != nullptr, adb);

  AoaEndpointSet ep;
  ASSERT_EQ(if_usb_get_endpoints(&ep), 0);
  // An absent endpoint must have -1 in all three fields. Comparing them as one vector makes a
  // failure show the address, packet size and interface together.
  auto expect_ep = [](const AoaEndpoint& e, bool present, int address, int mps, int itf) {
    const std::vector<int> got{e.address, e.max_packet_size, e.interface_index};
    const std::vector<int> want =
        present ? std::vector<int>{address, mps, itf} : std::vector<int>{-1, -1, -1};
    EXPECT_EQ(got, want);
  };
  expect_ep(ep.accessory_in, accessory, 0x81, 512, kIfAccessory);
  expect_ep(ep.accessory_out, accessory, 0x01, 512, kIfAccessory);
  expect_ep(ep.adb_in, adb, 0x82, 512, kIfAdb);
  expect_ep(ep.adb_out, adb, 0x02, 512, kIfAdb);
  // The audio endpoint exists only in alternate setting 1 of its interface; setting 0 has no
  // endpoints. Finding 0x83 therefore means looking beyond the first setting.
  expect_ep(ep.audio_in, audio, 0x83, 192, kIfAudioStreaming);

  // The accessory and audio streaming interfaces are held; ADB is left to its transport.
  if (accessory) {
    EXPECT_TRUE(claimed_elsewhere(0x18D1, c.pid, kIfAccessory));
  }
  if (adb) {
    EXPECT_FALSE(claimed_elsewhere(0x18D1, c.pid, kIfAdb));
  }
  if (audio) {
    EXPECT_TRUE(claimed_elsewhere(0x18D1, c.pid, kIfAudioStreaming));
  }

  EXPECT_EQ(if_usb_aoa_exit(), 0);
  EXPECT_EQ(if_usb_accessory_handle(), nullptr);
  EXPECT_EQ(if_usb_adb_handle(), nullptr);
  // The query still succeeds after exit. Reusing ep, which holds the earlier addresses, shows that
  // the call overwrites them with -1.
  ASSERT_EQ(if_usb_get_endpoints(&ep), 0);
  EXPECT_EQ(ep.accessory_in.address, -1);
  if (accessory) {
    EXPECT_FALSE(claimed_elsewhere(0x18D1, c.pid, kIfAccessory));
  }
  if (audio) {
    EXPECT_FALSE(claimed_elsewhere(0x18D1, c.pid, kIfAudioStreaming));
  }
}

TEST_F(AoaBus, NoAccessoryDeviceGivesMinusOne) {
  plug({0x1234, 0x5678, 2});
  int function = -1;
  EXPECT_EQ(if_usb_aoa_init(0, &function), AOA_ERROR_GENERAL);
  // Starting from -1 shows that the failed call itself wrote the 0.
  EXPECT_EQ(function, 0);
  EXPECT_EQ(if_usb_accessory_handle(), nullptr);
  EXPECT_EQ(if_usb_aoa_init(3, &function), AOA_ERROR_GENERAL);
}

// The phone model reports an active driver on interface 0. The detach is seen through its effect:
// opening succeeds and a second handle then finds the interface busy.
TEST_F(AoaBus, KernelDriverIsDetachedBeforeTheClaim) {
  PhoneSpec spec{0x18D1, 0x2D00};
  spec.kernel_driver_on = {kIfAccessory};
  plug(spec);
  int function = 0;
  ASSERT_EQ(if_usb_aoa_init(0, &function), 0);
  EXPECT_TRUE(claimed_elsewhere(0x18D1, 0x2D00, kIfAccessory));
}

// An accessory that comes up unconfigured gets configuration 1 before its interfaces are
// claimed (a host refuses to change it afterwards); asking again later sends nothing.
TEST_F(AoaBus, UnconfiguredAccessoryIsConfiguredBeforeTheClaim) {
  PhoneSpec spec{0x18D1, 0x2D01};
  spec.initial_configuration = 0;
  auto phone = plug(spec);
  int function = 0;
  ASSERT_EQ(if_usb_aoa_init(0, &function), 0);
  EXPECT_EQ(phone->active_configuration(), 1);
  EXPECT_TRUE(claimed_elsewhere(0x18D1, 0x2D01, kIfAccessory));
  // Drops the requests sent while opening, so the empty log below speaks for if_aoa_set_config
  // alone.
  phone->clear_control_log();
  EXPECT_EQ(if_aoa_set_config(), 0);
  EXPECT_TRUE(phone->control_log().empty());
}

TEST_F(AoaBus, ClaimAndReleaseWithoutAccessoryFail) {
  EXPECT_EQ(if_aoa_usb_claim(0), AOA_ERROR_GENERAL);
  EXPECT_EQ(if_aoa_usb_release(0), AOA_ERROR_GENERAL);
  EXPECT_EQ(if_aoa_set_config(), AOA_ERROR_GENERAL);
}

// Link traffic through the bus once the accessory is open, and after it is released.
TEST_F(AoaBus, BulkPairCarriesDataUntilExit) {
  auto phone = plug({0x18D1, 0x2D01});
  int function = 0;
  ASSERT_EQ(if_usb_aoa_init(0, &function), 0);

  std::array<uint8_t, 512> block{};
  // Because 7 is odd, i * 7 modulo 256 takes 256 different values before repeating, so bytes lost
  // or shifted by fewer than 256 places break the comparison.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  // The phone's send completes before the host reads, so one thread can play both ends.
  ASSERT_EQ(phone->send(0x81, block, 1000), usb::kSuccess);
  std::array<uint8_t, 512> in{};
  int count = -1;
  EXPECT_EQ(if_aoa_accessory_revdata(in.data(), static_cast<int>(in.size()), &count), 0);
  EXPECT_EQ(count, 512);
  EXPECT_EQ(in, block);

  const std::array<uint8_t, 4> out = {1, 2, 3, 4};
  count = -1;
  EXPECT_EQ(if_aoa_accessory_sendata2(out.data(), 4, &count, 10), 0);
  EXPECT_EQ(count, 4);
  std::array<uint8_t, 16> got{};
  int received = 0;
  EXPECT_EQ(phone->receive(0x01, got, 1000, &received), usb::kSuccess);
  EXPECT_EQ(received, 4);

  ASSERT_EQ(if_usb_aoa_exit(), 0);
  // Reset so that the 0 expected below must have been written by the refused read.
  count = -1;
  EXPECT_EQ(if_aoa_accessory_revdata2(in.data(), 512, &count, 10), AOA_ERROR_NOT_OPEN);
  EXPECT_EQ(count, 0);
}

// A short packet ends a read; the next transfer's packets arrive whole in the next read.
TEST_F(AoaBus, ShortPacketEndsTheReadAndLosesNothingAfterIt) {
  auto phone = plug({0x18D1, 0x2D01});
  int function = 0;
  ASSERT_EQ(if_usb_aoa_init(0, &function), 0);
  // Each pattern starts at 1 and parts from the others at the second byte: step 3 gives 1, 4, 7
  // and step 7 gives 1, 8, 15. Data from the wrong transfer is thus noticed.
  auto bytes = [](size_t n, int step) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * step + 1);
    return v;
  };
  const auto fragment = bytes(100, 3);
  const auto block = bytes(512, 7);
  const auto odd = bytes(700, 5);  // a payload that is not a whole number of packets
  // All three transfers, 1312 bytes in total, are waiting before the first read, so a read that
  // ran past its transfer's end would find more data to take.
  for (const auto* transfer : {&fragment, &block, &odd}) {
    ASSERT_EQ(phone->send(0x81, *transfer, 1000), usb::kSuccess);
  }

  std::vector<uint8_t> in(512);
  int count = -1;
  // 100 bytes against 512 asked for is reported as a short read, yet the count and the data are
  // still delivered. The count is asserted because the comparison below relies on it.
  EXPECT_EQ(if_aoa_accessory_revdata2(in.data(), 512, &count, 1), AOA_ERROR_SHORT_READ);
  ASSERT_EQ(count, 100);
  EXPECT_TRUE(std::equal(fragment.begin(), fragment.end(), in.begin()));
  EXPECT_EQ(if_aoa_accessory_revdata2(in.data(), 512, &count, 1), 0);
  EXPECT_EQ(in, block);
  in.assign(700, 0);
  // The 700 bytes travel as a full packet of 512 and a short one of 188. The short packet
  // completes the requested length exactly, so the result is 0 and not a short read.
  EXPECT_EQ(if_aoa_accessory_revdata2(in.data(), 700, &count, 10), 0);
  EXPECT_EQ(count, 700);
  EXPECT_EQ(in, odd);
}

TEST_F(AoaBus, UnpluggedAccessoryEndsReadAtOnce) {
  auto phone = plug({0x18D1, 0x2D00});
  int function = 0;
  ASSERT_EQ(if_usb_aoa_init(0, &function), 0);
  // The device leaves while the layer still holds its handle, so the read has to report the loss
  // itself and set the count to 0.
  bus_->detach(phone);
  std::array<uint8_t, 512> in{};
  int count = -1;
  EXPECT_EQ(if_aoa_accessory_revdata2(in.data(), 512, &count, 10), usb::kErrorNoDevice);
  EXPECT_EQ(count, 0);
}

// The USB monitor enumerates while the session moves link traffic: neither may corrupt
// the other's view of the table or of the open accessory.
TEST_F(AoaBus, EnumerationRunsBesideLinkTraffic) {
  auto accessory = plug({0x18D1, 0x2D01});
  plug({0x1234, 0x5678, 2});
  int function = 0;
  ASSERT_EQ(if_usb_aoa_init(0, &function), 0);

  // The monitor thread only counts wrong results, and the test checks the total after joining it.
  // Declared before the thread, the counter outlives it even when an ASSERT returns early, because
  // jthread stops and joins in its destructor.
  std::atomic<int> bad_counts{0};
  std::jthread monitor([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // Both the accessory and the phone in normal mode must be listed on every pass, hence 2.
      AoaPhone first;
      if (if_usb_get_aoa_phone_list(&first) != 2) bad_counts.fetch_add(1);
    }
  });
  std::array<uint8_t, 512> block{};
  for (int i = 0; i < 50; ++i) {
    // A new fill value each round makes a block left over from an earlier round fail the
    // comparison.
    block.fill(static_cast<uint8_t>(i));
    int count = 0;
    ASSERT_EQ(if_aoa_accessory_sendata2(block.data(), 512, &count, 10), 0);
    std::array<uint8_t, 512> echoed{};
    int received = 0;
    ASSERT_EQ(accessory->receive(0x01, echoed, 1000, &received), usb::kSuccess);
    ASSERT_EQ(accessory->send(0x81, echoed, 1000), usb::kSuccess);
    std::array<uint8_t, 512> in{};
    ASSERT_EQ(if_aoa_accessory_revdata2(in.data(), 512, &count, 10), 0);
    EXPECT_EQ(in, block);
  }
  monitor.request_stop();
  monitor.join();
  EXPECT_EQ(bad_counts.load(), 0);
}

}  // namespace
}  // namespace aoatest
