// The ADB host against the simulated phone's adbd, over its USB ADB interface on the
// virtual bus and over TCP: files checked by the phone's own md5sum, packages, quoting,
// key decisions and a phone that vanishes mid-push.
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "phonesim/adbd.h"
#include "phonesim/adbd_package.h"
#include "phonesim/phone.h"
#include "tests/adb/adb_host_fixture.h"

namespace {

using adb_test::Bytes;
using adb_test::md5;
using adb_test::spill;

class AdbWithPhone : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    adb::reset();
    ASSERT_TRUE(adb_test::SharedKeys::get().key);
    adb_set_key_dir(adb_test::SharedKeys::get().dir.path().c_str());
    adb::set_options(adb_test::quick_options());
    bus_ = usb::VirtualBus::create();
    usb::set_default_context(bus_);
    phone_ = std::make_unique<phonesim::Phone>(bus_);
    phone_->plug();
    ASSERT_TRUE(phone_->wait_state(phonesim::PhoneState::kNormal, 5000));
    if (GetParam()) {
      ASSERT_EQ(if_usb_init(), 0);
      ASSERT_GE(if_usb_get_aoa_phone_list(nullptr), 1);
      ASSERT_EQ(if_usb_open_phone_with_adb(0), 1);
    } else {
      tcp_ = std::make_unique<phonesim::Adbd>(phone_->adbd_system());
      int port = tcp_->listen(0);
      ASSERT_GT(port, 0);
      adb_set_tcp_target(("127.0.0.1:" + std::to_string(port)).c_str());
    }
  }
  void TearDown() override {
    adb::reset();
    if (tcp_) tcp_->stop();
    aoa::layer().reset();
    phone_.reset();
    usb::set_default_context(nullptr);
  }

  std::string shell(const std::string& command) {
    std::string out;
    EXPECT_EQ(adb::shell(command, out), 0) << command;
    return out;
  }

  std::shared_ptr<usb::VirtualBus> bus_;
  std::unique_ptr<phonesim::Phone> phone_;
  std::unique_ptr<phonesim::Adbd> tcp_;
  kslink::test::TempDir local_;
};

TEST_P(AdbWithPhone, PushSizesCheckedByMd5OnThePhone) {
  ASSERT_EQ(adb_start_server(), 0);
  const size_t sizes[] = {0, 1, 504, 4095, 4096, 4097, 65527, 65528, 65536, 65537, 5 * 65536};
  for (size_t size : sizes) {
    Bytes data = usb_test::pattern(size, size);
    std::string name = "f" + std::to_string(size);
    spill(local_.file(name), data);
    std::string remote = "/data/local/tmp/" + name;
    ASSERT_EQ(adb_push(local_.file(name).c_str(), remote.c_str(), 0644), 0) << size;
    std::string line = shell("md5sum " + adb::shell_quote(remote));
    EXPECT_EQ(line.substr(0, line.find(' ')), md5(data)) << size;
  }
  ASSERT_EQ(adb_pull("/data/local/tmp/f327680", local_.file("back").c_str()), 0);
  EXPECT_EQ(md5(adb_test::slurp(local_.file("back"))),
            md5(usb_test::pattern(5 * 65536, 5 * 65536)));
}

TEST_P(AdbWithPhone, PackagesAndQuoting) {
  ASSERT_EQ(adb_start_server(), 0);
  phonesim::PackageManifest m;
  m.package = "com.example.standin";
  m.version_code = 7;
  spill(local_.file("app.apk"), phonesim::make_stand_in_apk(m, 1000));
  ASSERT_EQ(adb_push(local_.file("app.apk").c_str(), "/data/local/tmp/app.apk", 0), 0);
  char out[256];
  int total = 0;
  ASSERT_EQ(adb_pm_install("/data/local/tmp/app.apk", out, sizeof out, &total), 0);
  EXPECT_NE(std::string(out).find("Success"), std::string::npos) << out;
  EXPECT_TRUE(phone_->adbd().packages().find(m.package));
  EXPECT_EQ(adb_uninstall(m.package.c_str()), 0);
  EXPECT_FALSE(phone_->adbd().packages().find(m.package));

  // Text from outside stays one argument: nothing after the ';' runs.
  ASSERT_TRUE(phone_->adbd().stat("/data/local/tmp/app.apk"));
  EXPECT_EQ(shell("echo " + adb::shell_quote("it's; rm /data/local/tmp/app.apk")),
            "it's; rm /data/local/tmp/app.apk\n");
  EXPECT_TRUE(phone_->adbd().stat("/data/local/tmp/app.apk"));
  EXPECT_EQ(adb_rm("/data/local/tmp/app.apk"), 0);
  EXPECT_FALSE(phone_->adbd().stat("/data/local/tmp/app.apk"));
}

TEST_P(AdbWithPhone, KeyDecisions) {
  phone_->adbd().set_key_decision(phonesim::KeyDecision::kRefuse);
  adb::Options o = adb_test::quick_options();
  o.auth_wait_ms = 500;
  adb::set_options(o);
  EXPECT_EQ(adb_start_server(), -1);
  EXPECT_EQ(adb::last_error().kind, adb::ErrorKind::kKeyRefused);
  EXPECT_TRUE(phone_->adbd().registered_keys().empty());

  phone_->adbd().set_key_decision(phonesim::KeyDecision::kAcceptAfterDelay, 200);
  ASSERT_EQ(adb_start_server(), 0);
  EXPECT_EQ(phone_->adbd().registered_keys().size(), 1u);
  adb_kill_server();

  // Known now: the signature is enough, even with a user who would refuse.
  phone_->adbd().set_key_decision(phonesim::KeyDecision::kRefuse);
  ASSERT_EQ(adb_start_server(), 0);
  EXPECT_EQ(shell("echo again"), "again\n");
}

TEST_P(AdbWithPhone, PhoneVanishesMidPush) {
  ASSERT_EQ(adb_start_server(), 0);
  phone_->adbd().set_vanish_after_bytes(100000);
  spill(local_.file("big"), Bytes(300000, 5));
  EXPECT_EQ(adb_push(local_.file("big").c_str(), "/data/local/tmp/big", 0), -1);
  EXPECT_EQ(check_device(), 0);
  char out[16];
  EXPECT_EQ(adb_shell1("true", out, sizeof out), ADB_ERROR_OFFLINE);
}

// A phone that writes more than the host's largest payload: the connection ends, the
// command fails, nothing is read past the announced length.
TEST_P(AdbWithPhone, OversizedWritesEndTheConnection) {
  ASSERT_EQ(adb_start_server(), 0);
  spill(local_.file("big"), Bytes(10000, 'x'));
  ASSERT_EQ(adb_push(local_.file("big").c_str(), "/data/local/tmp/big", 0), 0);
  phone_->adbd().set_oversized_writes(true);
  std::string out;
  EXPECT_EQ(adb::shell("cat /data/local/tmp/big", out), -1);
  EXPECT_EQ(adb::last_error().kind, adb::ErrorKind::kNoDevice);
  EXPECT_EQ(check_device(), 0);
}

INSTANTIATE_TEST_SUITE_P(Carriers, AdbWithPhone, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "usb" : "tcp"; });

}  // namespace
