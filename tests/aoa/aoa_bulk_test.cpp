// The raw bulk loop and the retrying layer, driven by a handle that replays scripted
// transfer results.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/aoa/aoa_test_support.h"
#include "tests/aoa/fake_usb.h"

namespace aoatest {
namespace {

// Checks how the bulk calls cut a request into transfers, count what moved and decide whether to
// go on, retry or give up. Each table case opens the accessory on a scripted device, loads
// transfer results into its handle, makes one call, then compares the return value, the count and
// the length asked of each transfer. The raw calls are handed a handle and a packet size, while
// the retrying ones work on the open accessory and take a limit. The layer and the default USB
// context outlive a test, so both are reset around it.
constexpr int kUntouched = -12345;
constexpr int kT = usb::kErrorTimeout;

class AoaBulk : public testing::Test {
 protected:
  // The scripted context has to be the default before if_usb_init runs, since init is given no
  // context of its own. The accessory is left closed here, which lets a test swap the device or
  // check the calls with nothing open.
  void SetUp() override {
    aoa::layer().reset();
    device_ = std::make_shared<ScriptedDevice>(0x18D1, 0x2D01);
    usb::set_default_context(std::make_shared<ScriptedContext>(device_));
    ASSERT_EQ(if_usb_init(), 0);
  }
  // Undoes the setup from the inside out: the accessory handle first, then the USB layer, and the
  // default context last, so that the next test starts from an empty layer.
  void TearDown() override {
    if_usb_aoa_exit();
    if_usb_exit();
    aoa::layer().reset();
    usb::set_default_context(nullptr);
  }
  // Replaces the accessory by one whose bulk endpoints have this max packet size.
  void use_device(int max_packet) {
    // SetUp has already initialised the layer on a 512-byte device, so that is shut down before
    // the new one goes in. Call this before open_accessory and before taking device_->handle(),
    // because device_ changes here.
    if_usb_exit();
    aoa::layer().reset();
    device_ = std::make_shared<ScriptedDevice>(0x18D1, 0x2D01, static_cast<uint16_t>(max_packet));
    usb::set_default_context(std::make_shared<ScriptedContext>(device_));
    ASSERT_EQ(if_usb_init(), 0);
  }
  void open_accessory() {
    int function = 0;
    ASSERT_EQ(if_usb_aoa_init(0, &function), 0);
    ASSERT_EQ(function, 3);
  }
  // Gives the lengths asked for, not the bytes that moved. A 512-byte read that gets 100 and then
  // 412 bytes shows up as 512, 512.
  std::vector<int> lengths() {
    std::vector<int> out;
    for (const auto& t : device_->handle()->transfers()) out.push_back(t.length);
    return out;
  }

  std::shared_ptr<ScriptedDevice> device_;
};

enum class Op { kSendRaw, kReadRaw, kSend2, kRead2 };

// One call and everything it must produce. A new case needs as many script steps as it has
// expected lengths, because each transfer consumes one step.
struct BulkCase {
  const char* name;
  Op op;
  int size;
  // The number of transfers in a row that may move nothing before the call gives up; a transfer
  // that moves data starts the count afresh. With 10, nine timeouts followed by data succeed,
  // while ten timeouts return kT.
  int limit;  // retrying layer only
  // Each step is a result code followed by the bytes moved, where kAll stands for as many as were
  // asked. {kT, 100} is a timeout that still delivered 100 bytes.
  std::vector<Step> script;
  int result;
  int count;  // kUntouched: the count is left as it was
  std::vector<int> lengths;
  int max_packet = 512;  // of the accessory's bulk endpoints
};

std::vector<Step> repeat(Step s, int n) { return std::vector<Step>(static_cast<size_t>(n), s); }

std::vector<Step> join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<int> repeat_len(int length, int n) {
  return std::vector<int>(static_cast<size_t>(n), length);
}

std::vector<int> join_len(std::vector<std::vector<int>> parts) {
  std::vector<int> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// GoogleTest finds this through the argument's namespace, so it has to stay beside BulkCase;
// without it a failing case would be printed as raw bytes.
void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name; }

class AoaBulkCase : public AoaBulk, public testing::WithParamInterface<BulkCase> {};

// A send of 200000 bytes goes out as three transfers of 65536 and one of 3392. The same read asks
// only for whole packets: after 196608 bytes it takes 3072, six packets of 512, and gets the last
// 320 through one more ask of 512. A 700-byte read therefore overflows when its tail brings 512
// bytes where 188 were wanted, though the count still says 700. A short transfer ends a raw read
// with result 0, but the retrying read returns AOA_ERROR_SHORT_READ.
INSTANTIATE_TEST_SUITE_P(
    Cases, AoaBulkCase,
    testing::Values(
        BulkCase{"SendSplitsAt64K",
                 Op::kSend2,
                 200000,
                 10,
                 repeat({0, kAll}, 4),
                 0,
                 200000,
                 {65536, 65536, 65536, 3392}},
        // Reads ask for whole packets; a remainder shorter than a packet is read as one.
        BulkCase{"ReadTimeoutWithDataContinues",
                 Op::kReadRaw,
                 512,
                 0,
                 {{kT, 100}, {0, 412}},
                 0,
                 512,
                 {512, 512}},
        BulkCase{"ReadTimeoutWithoutDataEnds",
                 Op::kReadRaw,
                 512,
                 0,
                 {{kT, 100}, {kT, 0}},
                 kT,
                 100,
                 {512, 512}},
        BulkCase{"ShortTransferEndsRawRead", Op::kReadRaw, 1024, 0, {{0, 100}}, 0, 100, {1024}},
        BulkCase{"ReadOtherErrorEndsAtOnce",
                 Op::kReadRaw,
                 512,
                 0,
                 {{usb::kErrorPipe, 0}},
                 usb::kErrorPipe,
                 0,
                 {512}},
        BulkCase{"ZeroLengthPacketEndsRawRead", Op::kReadRaw, 512, 0, {{0, 0}}, 0, 0, {512}},
        BulkCase{"OverreportedCountIsBounded", Op::kReadRaw, 512, 0, {{0, 4096}}, 0, 512, {512}},
        BulkCase{"ReadTailThroughPacketBuffer",
                 Op::kReadRaw,
                 700,
                 0,
                 {{0, kAll}, {0, 188}},
                 0,
                 700,
                 {512, 512}},
        BulkCase{"ReadTailLongerThanWantedOverflows",
                 Op::kReadRaw,
                 700,
                 0,
                 {{0, kAll}, {0, kAll}},
                 usb::kErrorOverflow,
                 700,
                 {512, 512}},
        BulkCase{"LongReadInPacketMultiples",
                 Op::kReadRaw,
                 200000,
                 0,
                 join({repeat({0, kAll}, 4), {{0, 320}}}),
                 0,
                 200000,
                 {65536, 65536, 65536, 3072, 512}},
        BulkCase{
            "ReadWithoutPacketSizeRejected", Op::kReadRaw, 512, 0, {}, AOA_ERROR_GENERAL, 0, {}, 0},
        BulkCase{"SizeZeroRejected", Op::kSendRaw, 0, 0, {}, AOA_ERROR_GENERAL, 0, {}},
        BulkCase{"Read2LimitOneOnSilence", Op::kRead2, 512, 1, {{kT, 0}}, kT, 0, {512}},
        BulkCase{"Read2ShortTransferFails",
                 Op::kRead2,
                 512,
                 10,
                 {{0, 100}},
                 AOA_ERROR_SHORT_READ,
                 100,
                 {512}},
        BulkCase{"Read2OverflowFails",
                 Op::kRead2,
                 512,
                 10,
                 {{usb::kErrorOverflow, 100}},
                 usb::kErrorOverflow,
                 100,
                 {512}},
        BulkCase{"Read2UsesTheEndpointPacketSize",
                 Op::kRead2,
                 100,
                 10,
                 {{0, kAll}, {0, 36}},
                 0,
                 100,
                 {64, 64},
                 64},
        BulkCase{"Send2TenTimeoutsFail", Op::kSend2, 512, 10, repeat({kT, 0}, 10), kT, 0,
                 repeat_len(512, 10)},
        // A failed send says how much the phone took, so that the message can be finished.
        BulkCase{"Send2FailureCountsWhatMoved",
                 Op::kSend2,
                 512,
                 2,
                 {{0, 100}, {kT, 0}, {kT, 0}},
                 kT,
                 100,
                 {512, 412, 412}},
        BulkCase{"Send2NineTimeoutsAbsorbed", Op::kSend2, 512, 10,
                 join({repeat({kT, 0}, 9), {{0, kAll}}}), 0, 512, repeat_len(512, 10)},
        BulkCase{"Send2ProgressRestartsTheCount", Op::kSend2, 512, 10,
                 join({repeat({kT, 0}, 9), {{0, 12}}, repeat({kT, 0}, 9), {{0, kAll}}}), 0, 512,
                 join_len({repeat_len(512, 10), repeat_len(500, 10)})},
        BulkCase{"Read2NoDeviceAtOnce",
                 Op::kRead2,
                 512,
                 10,
                 {{kT, 100}, {usb::kErrorNoDevice, 0}},
                 usb::kErrorNoDevice,
                 100,
                 {512, 512}},
        BulkCase{"Send2NoDeviceAtOnce",
                 Op::kSend2,
                 512,
                 10,
                 {{usb::kErrorNoDevice, 0}},
                 usb::kErrorNoDevice,
                 0,
                 {512}},
        BulkCase{"Read2EmptyTransfersDoNotSpin", Op::kRead2, 512, 10, repeat({0, 0}, 10), kT, 0,
                 repeat_len(512, 10)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(AoaBulkCase, MovesAndCountsAsScripted) {
  const BulkCase& c = GetParam();
  use_device(c.max_packet);
  open_accessory();
  // Taken only now because use_device has replaced the device that SetUp made.
  auto handle = device_->handle();
  handle->script(c.script);
  // At least one byte, so that the size-zero case still passes a real pointer and is refused for
  // its size alone. The zero fill is what the check for stray writes below relies on.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max(c.size, 1)));
  // No valid count is negative, so a case that expects 0 also proves that the call wrote the
  // count, even when it refused the request.
  int count = kUntouched;
  int r = 0;
  const bool read = c.op == Op::kReadRaw || c.op == Op::kRead2;
  switch (c.op) {
    case Op::kSendRaw:
      r = aoa_send_rawData(handle.get(), 0x01, c.max_packet, buffer.data(), c.size, &count);
      break;
    case Op::kReadRaw:
      r = aoa_extract_rawData(handle.get(), 0x81, c.max_packet, buffer.data(), c.size, &count);
      break;
    case Op::kSend2:
      // The retrying calls are not told a packet size and must take it from the endpoint. On a
      // 64-byte endpoint a 100-byte read asks for 64 twice and gets 64 and 36.
      r = if_aoa_accessory_sendata2(buffer.data(), c.size, &count, c.limit);
      break;
    case Op::kRead2:
      r = if_aoa_accessory_revdata2(buffer.data(), c.size, &count, c.limit);
      break;
  }
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(lengths(), c.lengths);
  const uint8_t expected_endpoint = read ? 0x81 : 0x01;
  for (const auto& t : handle->transfers()) EXPECT_EQ(t.endpoint, expected_endpoint);
  if (read && count > 0) {
    // What arrived sits at the front of the buffer, and nothing else was written.
    const auto arrived = static_cast<std::ptrdiff_t>(count);
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + arrived, 0x5A), arrived);
    // With 100 bytes arrived in a 512-byte buffer, 412 zeros must remain. This also catches a tail
    // packet copied past the wanted size.
    EXPECT_EQ(std::count(buffer.begin() + arrived, buffer.end(), 0), c.size - count);
  }
}

// The USB layer is initialised but no accessory is open. The retrying calls report that and set
// the count to 0, whereas if_aoa_accessory_revdata returns 0 and leaves the count alone, so its
// caller has to preset the count.
TEST_F(AoaBulk, NothingOpenEndsAtOnce) {
  std::vector<uint8_t> buffer(512);
  int count = kUntouched;
  EXPECT_EQ(if_aoa_accessory_revdata2(buffer.data(), 512, &count, 10), AOA_ERROR_NOT_OPEN);
  EXPECT_EQ(count, 0);
  count = kUntouched;
  EXPECT_EQ(if_aoa_accessory_sendata2(buffer.data(), 512, &count, 10), AOA_ERROR_NOT_OPEN);
  EXPECT_EQ(count, 0);
  count = kUntouched;
  EXPECT_EQ(if_aoa_accessory_revdata(buffer.data(), 512, &count), 0);  // nothing moved
  EXPECT_EQ(count, kUntouched);
  EXPECT_TRUE(device_->handle()->transfers().empty());
}

// TearDown calls if_usb_aoa_exit again after this, so a second exit with nothing open has to be
// tolerated.
TEST_F(AoaBulk, ExitClosesTheAccessoryHandle) {
  open_accessory();
  EXPECT_FALSE(device_->handle()->closed());
  EXPECT_EQ(if_usb_aoa_exit(), 0);
  EXPECT_TRUE(device_->handle()->closed());
}

// Stands outside the fixture because it needs a device that is not yet an accessory, so it does
// its own setup and cleanup.
TEST(AoaStrings, StringDescriptorIsBoundedAndTerminated) {
  aoa::layer().reset();
  auto device = std::make_shared<ScriptedDevice>(0x1234, 0x5678);
  usb::set_default_context(std::make_shared<ScriptedContext>(device));
  ASSERT_EQ(if_usb_init(), 0);
  // Set before the listing, which is when the strings are read. Of the 4000 claimed characters the
  // record keeps 255 and a terminating zero.
  device->handle()->string_claimed = 4000;
  AoaPhone first;
  EXPECT_EQ(if_usb_get_aoa_phone_list(&first), 1);
  EXPECT_EQ(std::strlen(first.manufacturer), 255u);
  EXPECT_EQ(first.product[0], '\0');  // index 0: no string read
  if_usb_exit();
  aoa::layer().reset();
  usb::set_default_context(nullptr);
}

}  // namespace
}  // namespace aoatest
