// Message blocks as they go on the wire.
#include <gtest/gtest.h>

#include <future>

#include "libkslink/buffer.h"
#include "link_fixture.h"
#include "tests/aoa/fake_usb.h"

namespace linktest {
namespace {

// Fixes the header layout byte by byte. The total at offset 8 is 0x0600 = 1536, the 512-byte
// header block plus the padded length 1024, while the real length 1000 goes to offset 64. Words
// are big-endian, and bytes 32 to 63 each hold their own offset, which is the pattern
// kl_check_pattern looks for.
TEST(LinkBlocks, AppHeaderKnownAnswer) {
  uint8_t block[512] = {};
  kl_pack_app_header(block, 1000, 1024, 1, 0);
  const uint8_t expected[64] = {'!',  'B',  'I',  'N',  0,    0,    0,    3,    0,    0,    0x06,
                                0x00, 0,    0,    0x02, 0x00, 0,    0,    0,    0x40, 0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    1,    0x20,
                                0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B,
                                0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                                0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
  EXPECT_EQ(0, std::memcmp(block, expected, 64));
  EXPECT_EQ(get_be32(block + 64), 1000u);
  EXPECT_EQ(get_be32(block + 68), 0u);
  EXPECT_EQ(kl_check_pattern(block), 1);
  EXPECT_EQ(get_msg_dataFormat(block), 0);
  // Turns byte 40 from 0x28 into 0x29; one changed bit in the pattern is enough to have the block
  // refused.
  block[40] ^= 1;
  EXPECT_EQ(kl_check_pattern(block), 0);
  // The format is told by the "!BIN" mark at the start, so a wrong first byte gives -1 rather than
  // a format number.
  block[0] = '?';
  EXPECT_EQ(get_msg_dataFormat(block), -1);

  // A control block has no data after it: its total is the 512 bytes of the block itself, and the
  // words at 20 and 24 are 128 each.
  uint8_t ctrl[512] = {};
  kl_pack_ctrl_header(ctrl);
  EXPECT_EQ(get_be32(ctrl + 4), 0u);
  EXPECT_EQ(get_be32(ctrl + 8), 512u);
  EXPECT_EQ(get_be32(ctrl + 20), 128u);
  EXPECT_EQ(get_be32(ctrl + 24), 128u);
}

// The phone's app is not installed, so the test reads the accessory's OUT endpoint itself.
class RawAccessoryTest : public LinkTest {
 protected:
  // The order matters: the mode switch fills in index, the phone must have come back as an
  // accessory before it can be opened, and only then does kl_usb_aoa_init open the device at that
  // index. No session thread is started, so the tests call the senders directly and nothing else
  // writes to the endpoint.
  void SetUp() override {
    LinkTest::SetUp();
    phonesim::PhoneConfig cfg;
    cfg.app_installed = false;
    phone_ = &add_phone(cfg);
    int index = -1;
    ASSERT_EQ(kl_accessery_mode_init(&index, cfg.vid, cfg.pid, 0), 0);
    ASSERT_TRUE(phone_->wait_state(phonesim::PhoneState::kAccessory, 5000));
    ASSERT_EQ(kl_usb_aoa_init(index), 0);
  }
  // Takes one read of up to n bytes and cuts the buffer to what arrived, so the size of the result
  // shows a short read. The check is an EXPECT because a fatal assertion cannot be used in a
  // function that returns a value.
  std::vector<uint8_t> read_out(size_t n) {
    std::vector<uint8_t> buf(n);
    int got = 0;
    EXPECT_EQ(phone_->device()->receive(phonesim::kAccessoryEndpointOut, buf, 2000, &got), 0);
    buf.resize(static_cast<size_t>(got));
    return buf;
  }
  // Not owned; it points to the phone that add_phone returned by reference.
  phonesim::Phone* phone_ = nullptr;
};

// 1000 bytes are padded to two blocks of 512, 1024 bytes, and the header block makes 1536. The
// data starts at 512 and ends at 1512, so the last 24 bytes must be zero. The word at 64 keeps the
// unpadded 1000, from which the receiver can tell data from padding.
TEST_F(RawAccessoryTest, AppDataIsPaddedToWholeBlocks) {
  const auto payload = pattern_bytes(1000, 5);
  ASSERT_EQ(kl_send_app_data_block_alignment(payload.data(), 1000), 0);
  const auto wire = read_out(512 + 1024);
  ASSERT_EQ(wire.size(), 1536u);
  EXPECT_EQ(get_be32(&wire[4]), 3u);
  EXPECT_EQ(get_be32(&wire[8]), 1536u);
  EXPECT_EQ(get_be32(&wire[28]), 1u);
  EXPECT_EQ(get_be32(&wire[64]), 1000u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), wire.begin() + 512));
  EXPECT_TRUE(std::all_of(wire.begin() + 1512, wire.end(), [](uint8_t b) { return b == 0; }));
}

// The result shares type 3 with app data and is told apart by subtype 2. It travels as a two's
// complement word, so -3 reads back as 0xFFFFFFFD, and the data length at 64 is 0.
TEST_F(RawAccessoryTest, ProcessResultIsOneBlock) {
  ASSERT_EQ(kl_send_process_ret(-3), 0);
  const auto wire = read_out(512);
  ASSERT_EQ(wire.size(), 512u);
  EXPECT_EQ(get_be32(&wire[4]), 3u);
  EXPECT_EQ(get_be32(&wire[8]), 512u);
  EXPECT_EQ(get_be32(&wire[28]), 2u);
  EXPECT_EQ(get_be32(&wire[64]), 0u);
  EXPECT_EQ(get_be32(&wire[68]), 0xFFFFFFFDu);
}

// The receive loop on a handle that replays scripted transfer results (each block of 0x5A
// bytes, so never a good header): what ends a header read and what the loop makes of it.
struct ReceiveCase {
  const char* name;
  // One step per transfer: the result code, then the number of bytes delivered. The last step has
  // to be one that ends the loop, as overflow and a missing device do; a timeout or a short
  // transfer lets it read on.
  std::vector<aoatest::Step> script;
  // Compared as a whole, so it also fixes how many reads were made.
  std::vector<int> lengths;            // of the transfers the loop asked for
  std::vector<const char*> log_lines;  // each logged exactly once
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class ScriptedReceiveTest : public LinkTest, public ::testing::WithParamInterface<ReceiveCase> {
 protected:
  // The USB layer is shut down before the default context is replaced and started again
  // afterwards, so that it runs on the scripted device instead of the fixture's bus. The accessory
  // is then opened directly, without a mode switch.
  void SetUp() override {
    LinkTest::SetUp();
    kl_usb_exit();
    device_ = std::make_shared<aoatest::ScriptedDevice>(0x18D1, 0x2D01);
    usb::set_default_context(std::make_shared<aoatest::ScriptedContext>(device_));
    ASSERT_GE(kl_usb_init(), 0);
    int function = 0;
    ASSERT_EQ(if_usb_aoa_init(0, &function), 0);
  }
  // Gives back the accessory opened in SetUp before the base fixture takes down the rest.
  void TearDown() override {
    if_usb_aoa_exit();
    LinkTest::TearDown();
  }
  std::shared_ptr<aoatest::ScriptedDevice> device_;
};

// The loop runs on the test's own thread, so once kl_process_msg has returned the list of
// transfers is final and can be read without waiting.
TEST_P(ScriptedReceiveTest, EndsOrSkipsAsScripted) {
  const ReceiveCase& c = GetParam();
  device_->handle()->script(c.script);
  kl_process_msg();  // returns when the loop ends
  std::vector<int> lengths;
  for (const auto& t : device_->handle()->transfers()) lengths.push_back(t.length);
  EXPECT_EQ(lengths, c.lengths);
  for (const char* line : c.log_lines) EXPECT_EQ(log_count(line), 1) << line << log_text();
  EXPECT_EQ(kl_is_running(), 0);
}

constexpr int kTimeout = usb::kErrorTimeout;
// These texts are searched for in the log and must match the library's wording.
constexpr const char* kBadBlock = "frame: KSLINK_ERROR_CODE_MSG_ERROR_HEADER";
constexpr const char* kNoDevice = "app-hu exit::LIBUSB_ERROR_NO_DEVICE";

// A length of 512 after a partial read shows that the 100 bytes were dropped: a read that carried
// on would ask for 412. In the timeout case the bad block is logged once for two timeouts, so a
// timeout that brought no bytes is just an idle wait and not a bad block.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedReceiveTest,
    ::testing::Values(
        // An oversized packet is a failed read, never a block.
        ReceiveCase{"OverflowEndsTheLink",
                    {{usb::kErrorOverflow, 100}},
                    {512},
                    {"aoa_accessory revdata ret= -8 len=100"}},
        // A transfer that ended early is one bad block; the next read asks for a new block.
        ReceiveCase{"ShortHeaderIsABadBlock",
                    {{0, 100}, {usb::kErrorNoDevice, 0}},
                    {512, 512},
                    {kBadBlock, kNoDevice}},
        ReceiveCase{"TimedOutPartialHeaderIsABadBlock",
                    {{kTimeout, 100}, {kTimeout, 0}, {usb::kErrorNoDevice, 0}},
                    {512, 512, 512},
                    {kBadBlock, kNoDevice}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// A stop that lands before the receive loop starts: the loop never sets running, reads
// nothing and reports nothing.
TEST_F(ScriptedReceiveTest, StopBeforeTheLoopStartsKeepsItFromRunning) {
  // A guard: if the loop did start, this step would end it, and the test would fail on the
  // recorded transfer instead of hanging. As a TEST_F this test has no parameter, so GetParam must
  // not be used here.
  device_->handle()->script({{usb::kErrorNoDevice, 0}});
  kl_aoa_stop();
  kl_process_msg();
  EXPECT_TRUE(device_->handle()->transfers().empty());
  EXPECT_EQ(kl_is_running(), 0);
  EXPECT_TRUE(recorder().clear_sources.empty());
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// One head-unit message and the words it must carry (offset, value), big-endian.
struct SenderCase {
  const char* name;
  std::function<int()> send;
  // Expected at offsets 4 and 28 of the block.
  uint32_t type, subtype;
  std::vector<std::pair<size_t, uint32_t>> words;
};

void PrintTo(const SenderCase& c, std::ostream* os) { *os << c.name; }

class SenderTest : public RawAccessoryTest, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(SenderTest, BlockCarriesItsWords) {
  const SenderCase& c = GetParam();
  // Set for every case, but it shows only in ScreenDescription, where 800, 480 and 4 are expected
  // at offsets 64, 68 and 72.
  kl_set_screen_param(800, 480, 4, 0);
  ASSERT_EQ(c.send(), 0);
  const auto wire = read_out(512);
  ASSERT_EQ(wire.size(), 512u);
  EXPECT_EQ(kl_check_pattern(wire.data()), 1);
  EXPECT_EQ(get_be32(&wire[4]), c.type);
  EXPECT_EQ(get_be32(&wire[28]), c.subtype);
  for (const auto& [offset, value] : c.words) EXPECT_EQ(get_be32(&wire[offset]), value) << offset;
}

// In the type 0 messages the word at 68 is the command number. A request, subtype 1, has its
// argument right after it at 72; the answer, subtype 2, has its value at 192, which is 64 + 128.
INSTANTIATE_TEST_SUITE_P(
    Cases, SenderTest,
    ::testing::Values(
        SenderCase{"BluetoothAddr", kl_get_bluetooth_addr, 0, 1, {{8, 512}, {68, 2}, {72, 0}}},
        SenderCase{
            "LockScreen", [] { return kl_send_lockscreen_req(1); }, 0, 1, {{68, 4}, {72, 1}}},
        SenderCase{"LandMode", [] { return kl_send_landmode_req(2); }, 0, 1, {{68, 5}, {72, 2}}},
        SenderCase{
            "ResetCapture", [] { return kl_send_resetcapture_req(3); }, 0, 1, {{68, 6}, {72, 3}}},
        SenderCase{"DriveMode",
                   [] { return kl_send_drivemode_req(1); },
                   0,
                   1,
                   {{68, 7}, {72, 1}, {76, 0}}},
        SenderCase{"Heartbeat",
                   [] { return kl_send_heartbeatmsg_req(1); },
                   0,
                   1,
                   {{20, 128}, {24, 128}, {64, 0}, {68, 10}, {72, 1}}},
        SenderCase{
            "HeadUnitExit", [] { return kl_send_apphuexit_req(5); }, 0, 1, {{68, 11}, {72, 5}}},
        SenderCase{
            "PlayStatus", [] { return kl_send_playstatus_req(0); }, 0, 1, {{68, 12}, {72, 0}}},
        SenderCase{"LinkUpgradeAnswer",
                   [] { return kl_send_kslinkupgrade_rsp(7); },
                   0,
                   2,
                   {{68, 13}, {192, 7}}},
        SenderCase{"SourceSwitch", [] { return kl_switch_source(4); }, 0, 1, {{68, 15}, {72, 4}}},
        SenderCase{"ScreenCaptureSupport",
                   [] { return kl_check_screencapture_support(3); },
                   0,
                   1,
                   {{68, 16}, {72, 3}}},
        SenderCase{
            "AdbCopy", [] { return kl_send_adbcopy_req(0); }, 0, 1, {{64, 0}, {68, 18}, {72, 0}}},
        SenderCase{"ScreenDescription",
                   [] { return kl_send_screen_req(16); },
                   1,
                   16,
                   {{8, 512},
                    {20, 128},
                    {24, 128},
                    {64, 800},
                    {68, 480},
                    {72, 4},
                    {76, 2},
                    {80, 0},
                    {84, 0},
                    {88, 1},
                    {92, 0}}},
        SenderCase{"UpgradePackageAnswer",
                   [] { return kl_send_upgrade_pkg_rsp(9); },
                   5,
                   2,
                   {{8, 512}, {68, 9}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the other words, the name's length at 72 is little-endian: 11 characters give 0B 00 00
// 00. The name follows at 76 and is read back up to its zero byte. A name of 150 characters is cut
// to 99, and the length says 99 too; an empty or null name returns -1.
TEST_F(RawAccessoryTest, StartAppCarriesItsLengthLittleEndianAndAtMost99Bytes) {
  ASSERT_EQ(kl_send_startapp_req("com.x.y.app"), 0);
  auto wire = read_out(512);
  ASSERT_EQ(wire.size(), 512u);
  EXPECT_EQ(get_be32(&wire[68]), 14u);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 72, wire.begin() + 76),
            (std::vector<uint8_t>{0x0B, 0, 0, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&wire[76])), "com.x.y.app");

  const std::string long_name(150, 'p');
  ASSERT_EQ(kl_send_startapp_req(long_name.c_str()), 0);
  wire = read_out(512);
  EXPECT_EQ(wire[72], 99);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&wire[76])), std::string(99, 'p'));
  EXPECT_EQ(kl_send_startapp_req(""), -1);
  EXPECT_EQ(kl_send_startapp_req(nullptr), -1);
}

TEST_F(RawAccessoryTest, AppNamesStopAtFiftyOrAtTheFirstMissingName) {
  std::ofstream conf(conf_);
  conf << "[inscreen_appname]\n";
  // Keys have two digits, packetname01 up to packetname51. The 51st entry is there to show that
  // sending stops at 50 even when another name exists.
  for (int n = 1; n <= 51; ++n) {
    conf << (n < 10 ? "packetname0" : "packetname") << n << "=app" << n << "\n";
  }
  // Only the second name has a flag entry, so its word at 64 must be 0, while names without an
  // entry get the default 1.
  conf << "packetFlag02=0\n";
  // Closing writes the buffered text to the file before the sender reads it.
  conf.close();
  // The endpoint holds only a few blocks: the names go out while the test reads them.
  auto sent = std::async(std::launch::async, [] {
    const int ret = kl_send_app_packet_name_inScreen();
    return ret != 0 ? ret : kl_send_process_ret(0);  // marks the end of what the names sent
  });
  for (int n = 1; n <= 50; ++n) {
    SCOPED_TRACE(n);
    const auto wire = read_out(512);
    ASSERT_EQ(get_be32(&wire[4]), 7u);
    EXPECT_EQ(get_be32(&wire[8]), 576u);
    EXPECT_EQ(get_be32(&wire[28]), 1u);
    EXPECT_EQ(get_be32(&wire[64]), n == 2 ? 0u : 1u);
    const std::string name = "app" + std::to_string(n);
    EXPECT_EQ(get_be32(&wire[68]), name.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&wire[72])), name);
  }
  EXPECT_EQ(get_be32(&read_out(512)[4]), 3u);  // the marker: no 51st name
  EXPECT_EQ(sent.get(), 0);
}

// The app's start is answered by the version request, or by the ADB-copy request in
// capture mode 1; a second start is answered by nothing.
TEST_F(RawAccessoryTest, AppStartIsAnsweredByCaptureMode) {
  // The first element names the pair type and the others take it over. Each pair is the capture
  // mode put into the start message and the command expected back: modes 2 and 0 give 3, mode 1
  // gives 18.
  for (const auto& [capture_mode, command] : {std::pair{2u, 3u}, {0u, 3u}, {1u, 18u}}) {
    SCOPED_TRACE(capture_mode);
    // Lets the next start be answered again; without it only the first round would get an answer.
    // The accessory opened in SetUp stays in use for all rounds.
    kl_session_reset();
    auto start = control_block(2, 1, 1);
    put_be32(&start[80], capture_mode);
    ASSERT_EQ(kl_aoa_process_control_msg(start.data()), 0);
    EXPECT_EQ(kl_get_capture_mode(), static_cast<int>(capture_mode));
    EXPECT_EQ(get_be32(&read_out(512)[68]), command);
    ASSERT_EQ(kl_aoa_process_control_msg(start.data()), 0);
    // Shows the silence without waiting for a timeout: an answer to the second start would be a
    // type 0 block ahead of this one, so reading type 3 next proves that none was sent.
    ASSERT_EQ(kl_send_process_ret(0), 0);
    EXPECT_EQ(get_be32(&read_out(512)[4]), 3u);
  }
}

}  // namespace
}  // namespace linktest
