// Accessory audio reception on the virtual bus: transfer size from the max packet size,
// packets handed on in place and in order, zero-length packets, a packet error, stopping
// twice, no callback, and the device leaving mid-stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "libaoa/usb_aoa_audio.h"
#include "libkslink_utils/src/kslink_util_log.h"
#include "tests/support/eventually.h"
#include "tests/usb/iso_test_model.h"
#include "usb/virtual_bus.h"

namespace {

using kslink::test::eventually;
using usb_test::IsoModel;
using usb_test::kIsoEndpoint;

// What the sample callback saw: each packet's length and stamp (its first byte).
struct Heard {
  std::mutex mu;
  std::vector<int> lengths;
  std::vector<uint8_t> stamps;
  bool format_ok = true;
  size_t count() {
    std::lock_guard lock(mu);
    return lengths.size();
  }
};
Heard* heard = nullptr;

void on_samples(const uint8_t* data, int length, int rate, int bits) {
  std::lock_guard lock(heard->mu);
  heard->lengths.push_back(length);
  heard->stamps.push_back(data[0]);
  heard->format_ok = heard->format_ok && rate == 44100 && bits == 16;
}

class AoaAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = (std::filesystem::temp_directory_path() /
            ("kslink_aoa_audio_" + std::to_string(::getpid()) + ".log"))
               .string();
    kslink_log_deinit();
    kslink_log_init(log_.c_str(), 255);
    heard = &heard_;
    if_aoa_set_audio_callback(on_samples);
    start_counters_ = aoa::audio_counters();
  }
  void TearDown() override {
    EXPECT_EQ(aoa_audio_off(), 0);
    if (audio_.joinable()) audio_.join();
    EXPECT_EQ(aoa::audio_transfers_in_flight(), 0);
    if_aoa_set_audio_callback(nullptr);
    heard = nullptr;
    kslink_log_deinit();
    std::filesystem::remove(log_);
  }

  void plug(uint16_t max_packet, IsoModel::Script script = nullptr) {
    model_ = std::make_shared<IsoModel>(max_packet);
    model_->set_script(std::move(script));
    device_ = bus_->attach(model_);
    std::vector<std::shared_ptr<usb::Device>> list;
    bus_->get_device_list(list);
    ASSERT_EQ(list.at(0)->open(handle_), usb::kSuccess);
    ASSERT_EQ(handle_->claim_interface(usb_test::kIsoInterface), usb::kSuccess);
    ASSERT_EQ(handle_->set_interface_alt_setting(usb_test::kIsoInterface, 1), usb::kSuccess);
  }
  void start(int max_packet) {
    audio_ = std::thread([this, max_packet] {
      result_ = aoa_audio_on(handle_.get(), kIsoEndpoint, max_packet);
      done_ = true;
    });
  }
  aoa::AudioCounters delta() {
    const aoa::AudioCounters now = aoa::audio_counters();
    return {now.packets - start_counters_.packets, now.bytes - start_counters_.bytes,
            now.empty - start_counters_.empty, now.bad_packets - start_counters_.bad_packets,
            now.bad_transfers - start_counters_.bad_transfers};
  }
  std::string log_text() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  Heard heard_;
  std::string log_;
  std::shared_ptr<usb::VirtualBus> bus_ = usb::VirtualBus::create();
  std::shared_ptr<IsoModel> model_;
  std::shared_ptr<usb::VirtualDevice> device_;
  std::shared_ptr<usb::DeviceHandle> handle_;
  std::thread audio_;
  std::atomic<int> result_{1};
  std::atomic<bool> done_{false};
  aoa::AudioCounters start_counters_;
};

// 8192 / 192 = 42 packets per transfer, each handed on in place, in stream order.
TEST_F(AoaAudio, MaxPacket192GivesTransfersOf42PacketsHandedOnInOrder) {
  plug(192);
  start(192);
  ASSERT_TRUE(eventually([&] { return heard_.count() >= 42 * 12; }));
  ASSERT_EQ(aoa_audio_off(), 0);
  audio_.join();
  EXPECT_EQ(result_.load(), 0);
  std::lock_guard lock(heard_.mu);
  EXPECT_TRUE(heard_.format_ok);
  EXPECT_EQ(heard_.lengths.size() % 42, 0u);
  for (size_t i = 0; i < heard_.lengths.size(); ++i) {
    ASSERT_EQ(heard_.lengths[i], 192) << i;
    ASSERT_EQ(heard_.stamps[i], static_cast<uint8_t>(i)) << i;  // nothing lost or misplaced
  }
  EXPECT_EQ(delta().bytes, 192u * heard_.lengths.size());
}

// Zero-length packets are not handed on; their transfers go on being resubmitted.
TEST_F(AoaAudio, ZeroLengthPacketsAreSkippedAndTransfersResubmitted) {
  plug(256, [](uint64_t k, std::span<uint8_t> data, int&) {
    usb_test::stamp_packet(k, data, data.size());
    return k % 4 == 1 ? 0 : 180;  // 4 divides 256: the stamp byte keeps k % 4
  });
  start(256);
  ASSERT_TRUE(eventually([&] { return heard_.count() >= 32 * 10; }));  // ten transfers
  std::lock_guard lock(heard_.mu);
  for (size_t i = 0; i < heard_.lengths.size(); ++i) {
    ASSERT_EQ(heard_.lengths[i], 180) << i;
    ASSERT_NE(heard_.stamps[i] % 4, 1) << i;
  }
  EXPECT_GT(delta().empty, 0u);
}

// A packet with an error ends its own transfer only; the other two go on.
TEST_F(AoaAudio, APacketErrorEndsOnlyItsTransfer) {
  plug(192, [](uint64_t k, std::span<uint8_t> data, int& status) {
    if (k == 50) status = usb::kTransferError;  // transfer 1, packet 8
    usb_test::stamp_packet(k, data, data.size());
    return 192;
  });
  start(192);
  ASSERT_TRUE(eventually([&] { return aoa::audio_transfers_in_flight() == 2; }));
  const size_t before = heard_.count();
  ASSERT_TRUE(eventually([&] { return heard_.count() >= before + 42 * 4; }));
  EXPECT_EQ(delta().bad_packets, 1u);
  EXPECT_NE(log_text().find("Error: pack 8 status 1 length:192 actual_length:192"),
            std::string::npos);
}

// Without a callback the packets are received and dropped; a second stop returns at once.
TEST_F(AoaAudio, NoCallbackDropsPacketsAndStoppingTwiceIsHarmless) {
  if_aoa_set_audio_callback(nullptr);
  plug(192);
  start(192);
  ASSERT_TRUE(eventually([&] { return delta().packets >= 42 * 3; }));
  EXPECT_EQ(heard_.count(), 0u);
  EXPECT_EQ(aoa_audio_off(), 0);
  EXPECT_EQ(aoa_audio_off(), 0);
  audio_.join();
  EXPECT_EQ(result_.load(), 0);
}

// The device leaving ends every transfer, and with them the reception loop.
TEST_F(AoaAudio, UnplugEndsReception) {
  usb::TimingModel timing;
  timing.enabled = true;
  bus_->set_timing(timing);
  plug(192);
  start(192);
  ASSERT_TRUE(eventually([&] { return heard_.count() >= 42; }));
  bus_->detach(device_);
  ASSERT_TRUE(eventually([&] { return done_.load(); }));
  EXPECT_EQ(result_.load(), 0);
  EXPECT_EQ(aoa::audio_transfers_in_flight(), 0);
  // Those in flight at the detach end with an error: up to the three submitted (one may
  // have just completed, its resubmission then refused).
  const uint64_t bad = delta().bad_transfers;
  EXPECT_GE(bad, 1u);
  EXPECT_LE(bad, 3u);
}

TEST_F(AoaAudio, WrappersRefuseAnAccessoryWithoutAudio) {
  EXPECT_EQ(if_aoa_audio_on(0), -1);
  EXPECT_EQ(if_aoa_audio_off(), -1);
  plug(0);  // an endpoint that cannot carry a packet
  EXPECT_EQ(audio_in(handle_.get(), kIsoEndpoint, 0, 0), -1);
  EXPECT_EQ(audio_in(handle_.get(), kIsoEndpoint, 192, 3), -1);
}

}  // namespace
