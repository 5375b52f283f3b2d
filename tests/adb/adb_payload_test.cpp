// [adb] max_payload: the host offers it in CNXN, writes up to the smaller of its own and
// the phone's maximum, and accepts what it offered.
#include "phonesim/phone.h"
#include "tests/adb/adb_host_fixture.h"

namespace {

using adb_test::Bytes;
using adb_test::md5;
using adb_test::spill;

TEST(AdbPayload, TheAgreedMaximumIsUsedBothWays) {
  struct Case {
    int host;        // [adb] max_payload
    size_t phone;    // the phone's own maximum
    bool oversized;  // the phone writes up to its own maximum whatever was agreed
    bool shell_ok;
  };
  const Case cases[] = {
      {4096, 262144, false, true},
      {262144, 65536, false, true},    // the host writes no more than the phone takes
      {262144, 262144, true, true},    // and reads what it offered
      {4096, 262144, true, false},     // more than it offered ends the connection
      {1 << 30, 1 << 20, true, true},  // bounded to 1 MiB
  };
  kslink::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.host) + " / " + std::to_string(c.phone));
    kslink::test::write_file(dir.file("kslink.conf"),
                             "[adb]\nmax_payload=" + std::to_string(c.host) + "\n");
    setenv("KSLINK_CONF", dir.file("kslink.conf").c_str(), 1);
    adb::reset();
    adb_set_key_dir(adb_test::SharedKeys::get().dir.path().c_str());
    adb::set_options(adb_test::quick_options());
    auto bus = usb::VirtualBus::create();
    usb::set_default_context(bus);
    phonesim::PhoneConfig config;
    config.adbd.max_payload = c.phone;
    auto phone = std::make_unique<phonesim::Phone>(bus, config);
    phone->plug();
    ASSERT_TRUE(phone->wait_state(phonesim::PhoneState::kNormal, 5000));
    ASSERT_EQ(if_usb_init(), 0);
    ASSERT_GE(if_usb_get_aoa_phone_list(nullptr), 1);
    ASSERT_EQ(if_usb_open_phone_with_adb(0), 1);
    ASSERT_EQ(adb_start_server(), 0);
    const Bytes data = usb_test::pattern(700000, 7);
    spill(dir.file("big"), data);
    ASSERT_EQ(adb_push(dir.file("big").c_str(), "/data/local/tmp/big", 0644), 0);
    EXPECT_EQ(md5(*phone->adbd().read_file("/data/local/tmp/big")), md5(data));
    phone->adbd().set_oversized_writes(c.oversized);
    std::string out;
    const bool ok = adb::shell("cat /data/local/tmp/big", out) == 0 && out.size() == data.size();
    EXPECT_EQ(ok, c.shell_ok);
    adb::reset();
    aoa::layer().reset();
    phone.reset();
    usb::set_default_context(nullptr);
  }
  unsetenv("KSLINK_CONF");
}

}  // namespace
