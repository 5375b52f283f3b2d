// The phone's adbd on its USB ADB interface: both modes, a new connection after each
// re-enumeration, the vanish knob, and the companion app started by an installed package.
#include <gtest/gtest.h>

#include "phonesim/adbd_keys.h"
#include "phonesim/adbd_package.h"
#include "phonesim/phone.h"
#include "tests/phonesim/adb_test_host.h"
#include "tests/phonesim/host_side.h"

namespace phonesim_test {
namespace {

using phonesim::Phone;
using phonesim::PhoneConfig;
using phonesim::PhoneState;

EVP_PKEY* usb_test_key() {
  static phonesim::adbd::EvpKey key = phonesim::adbd::generate_host_key();
  return key.get();
}

class AdbdUsbTest : public ::testing::Test {
 protected:
  std::unique_ptr<TestHost> adb_host(uint16_t vid, uint16_t pid) {
    auto handle = open_device(*bus, vid, pid);
    EXPECT_TRUE(handle);
    if (!handle) return nullptr;
    // The virtual bus moves bulk data only on a claimed interface.
    usb::ConfigDescriptor config;
    EXPECT_EQ(handle->device()->get_active_config_descriptor(config), usb::kSuccess);
    for (const auto& itf : config.interfaces) {
      const auto& alt = itf.altsettings.front();
      if (alt.bInterfaceClass == 0xFF && alt.bInterfaceSubClass == 0x42) {
        EXPECT_EQ(handle->claim_interface(alt.bInterfaceNumber), usb::kSuccess);
      }
    }
    handle_ = handle;
    return std::make_unique<TestHost>(std::make_unique<UsbCarrier>(handle));
  }

  // A host online with the phone in normal mode.
  std::unique_ptr<TestHost> online(const PhoneConfig& config) {
    auto h = adb_host(config.vid, config.pid);
    if (h && !h->connect(usb_test_key())) {
      ADD_FAILURE() << "no CNXN from the phone";
      return nullptr;
    }
    return h;
  }

  std::string shell(TestHost& h, const std::string& command) {
    EXPECT_NE(h.open("shell:" + command), 0u);
    return h.read_to_close().value_or("<no close>");
  }

  std::shared_ptr<usb::VirtualBus> bus = usb::VirtualBus::create();
  std::shared_ptr<usb::DeviceHandle> handle_;
};

TEST_F(AdbdUsbTest, ServesBothModesWithANewConnectionEach) {
  PhoneConfig config;
  Phone phone(bus, config);
  phone.plug();
  {
    auto h = online(config);
    ASSERT_TRUE(h);
    EXPECT_EQ(shell(*h, "echo normal; getprop ro.product.model"), "normal\nSimPhone\n");
    // Output that ends on a packet boundary runs on into the CLSE: still whole.
    EXPECT_EQ(shell(*h, "printf '%s' " + std::string(1024, 'x')), std::string(1024, 'x'));
  }
  start_accessory(*handle_, kHeadUnitStrings, false);
  ASSERT_TRUE(phone.wait_state(PhoneState::kAccessory, kWaitMs));
  auto h = adb_host(kGoogle, 0x2D01);
  ASSERT_TRUE(h);
  // The key the user allowed before is known now: the signature is enough.
  phone.adbd().set_key_decision(phonesim::KeyDecision::kRefuse);
  ASSERT_TRUE(h->connect(usb_test_key()));
  EXPECT_EQ(shell(*h, "echo accessory"), "accessory\n");
  EXPECT_EQ(phone.adbd().shell_commands().front(), "echo normal; getprop ro.product.model");
}

TEST_F(AdbdUsbTest, VanishDuringAStreamLeavesTheBus) {
  PhoneConfig config;
  Phone phone(bus, config);
  phone.plug();
  auto h = online(config);
  ASSERT_TRUE(h);
  EXPECT_EQ(shell(*h, "echo kept > /data/local/tmp/kept"), "");
  phone.adbd().set_vanish_after_bytes(10000);
  ASSERT_NE(h->open("exec:cat > /data/local/tmp/x"), 0u);
  std::vector<uint8_t> data(100000, 'v');
  EXPECT_FALSE(h->write(data));
  EXPECT_TRUE(phone.wait_state(PhoneState::kUnplugged, kWaitMs));
  // Plugged again, the same files and a fresh connection.
  phone.plug();
  auto again = online(config);
  ASSERT_TRUE(again);
  EXPECT_EQ(shell(*again, "cat /data/local/tmp/kept"), "kept\n");
}

TEST_F(AdbdUsbTest, AStalledOrLateAdbdMakesTheHostWait) {
  PhoneConfig config;
  Phone phone(bus, config);
  phone.adbd().set_stalled(true);
  phone.plug();
  auto h = adb_host(config.vid, config.pid);
  ASSERT_TRUE(h);
  // Nothing is read: the host's writes fill the endpoint's buffer, then time out.
  std::vector<uint8_t> filler(64 * 1024, 0);
  int moved = 0;
  EXPECT_EQ(handle_->bulk_transfer(phonesim::kAdbEndpointOut, filler.data(),
                                   static_cast<int>(filler.size()), &moved, 300),
            usb::kErrorTimeout);
  phone.unplug();
  phone.adbd().set_stalled(false);
  phone.adbd().set_answer_delay_ms(100);
  phone.plug();
  h = adb_host(config.vid, config.pid);
  ASSERT_TRUE(h);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h->connect(usb_test_key()));
  // CNXN and two AUTH messages, each answered late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(AdbdUsbTest, AnInstalledPackageWhoseIdentificationMatchesStartsTheApp) {
  PhoneConfig config;
  config.app_installed = false;
  Phone phone(bus, config);
  phone.adbd().write_file(
      "/data/local/tmp/app.apk",
      phonesim::make_stand_in_apk({.package = "com.example.app",
                                   .version_code = 1,
                                   .accessory_manufacturer = kHeadUnitStrings[0],
                                   .accessory_model = kHeadUnitStrings[1],
                                   .accessory_version = kHeadUnitStrings[3]}));
  phone.plug();
  auto h = online(config);
  ASSERT_TRUE(h);
  EXPECT_EQ(shell(*h, "pm install /data/local/tmp/app.apk"), "Success\n");
  start_accessory(*handle_, kHeadUnitStrings, false);
  ASSERT_TRUE(phone.wait_state(PhoneState::kAccessory, kWaitMs));
  EXPECT_TRUE(phone.wait_app_running(kWaitMs));
}

TEST_F(AdbdUsbTest, NoPackageNoApp) {
  PhoneConfig config;
  config.app_installed = false;
  Phone phone(bus, config);
  phone.plug();
  auto handle = open_device(*bus, config.vid, config.pid);
  ASSERT_TRUE(handle);
  start_accessory(*handle, kHeadUnitStrings, false);
  ASSERT_TRUE(phone.wait_state(PhoneState::kAccessory, kWaitMs));
  EXPECT_FALSE(phone.wait_app_running(300));
}

}  // namespace
}  // namespace phonesim_test
