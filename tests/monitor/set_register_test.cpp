// The USB wrapper driver's registry keys in the file-backed store, with regeditDel_flag 0
// and 1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "frontend/SetRegister.h"
#include "tests/support/private_runtime.h"

namespace {

namespace fs = std::filesystem;

// Points the registration code at a temporary configuration file, runs it against a registry kept
// in a temporary folder, and reads the keys back through the same store. write_conf() has to come
// before SetRegisterIn(), which gets its settings by way of KSLINK_CONF; the dll_path written
// there is what the Dll values are compared with. The last test has a store of its own and checks
// what it refuses to write, read or map to a path.
class SetRegisterTest : public ::testing::Test {
 protected:
  void write_conf(const std::string& flag) {
    const std::string path = runtime_.dir() + "/kslink.conf";
    // The temporary stream truncates the old file and closes at the end of this statement, so a
    // second call replaces the flag and the text is complete before anything reads it.
    std::ofstream(path) << "[app_monitor]\nregeditDel_flag=" << flag
                        << "\n[ceusbkwrapper_dll]\ndll_path=/usr/lib/kwrapper.so\n";
    setenv("KSLINK_CONF", path.c_str(), 1);
  }
  void TearDown() override { unsetenv("KSLINK_CONF"); }

  // Must stay above store_, whose initializer calls runtime_.dir().
  kslink::test::PrivateRuntime runtime_;
  sdk::RegistryStore store_{runtime_.dir() + "/registry"};
};

TEST_F(SetRegisterTest, WritesTheClientKeyAndOneLoadKeyPerVendor) {
  write_conf("0");
  SetRegisterIn(store_);
  EXPECT_EQ(store_.get_string(sdk::kClientDriverKey, "Prefix"), "UKW");
  EXPECT_EQ(store_.get_string(sdk::kClientDriverKey, "Dll"), "/usr/lib/kwrapper.so");
  EXPECT_EQ(store_.get_dword(sdk::kClientDriverKey, "Flags"), 8u);
  EXPECT_EQ(store_.get_string(sdk::kClientDriverKey, "InterfaceFilter_RNDIS_STANDARD"),
            "2:2:255:!1057");
  EXPECT_EQ(store_.get_string(sdk::kClientDriverKey, "InterfaceFilter_CDC_NCM"), "2:13:*");

  std::set<std::string> keys;
  for (uint16_t vendor : sdk::kUsbVendorTable) {
    keys.insert(sdk::load_key_path(vendor));
    EXPECT_EQ(store_.get_string(sdk::load_key_path(vendor), "Dll"), "/usr/lib/kwrapper.so");
  }
  EXPECT_EQ(keys.size(), 82u);  // 0x2207 twice
  // The vendor id stands in the path in decimal: 0x18D1 is 6353.
  EXPECT_EQ(sdk::load_key_path(0x18D1),
            "Drivers\\USB\\LoadClients\\6353\\Default\\Default\\Usb_Kernel_Wrapper");
  EXPECT_TRUE(store_.key_exists(
      "Drivers\\USB\\LoadClients\\Default\\Default\\Default\\Usb_Kernel_Wrapper"));
  // Every load key is a folder of its own below LoadClients: 81 vendors and Default.
  size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(store_.key_path("Drivers\\USB\\LoadClients"))) {
    folders += entry.is_directory();
  }
  EXPECT_EQ(folders, 82u);
}

// Existing keys: left as they are with flag 0 (only missing ones are made), rewritten with
// flag 1.
TEST_F(SetRegisterTest, DeleteFlagDecidesWhetherExistingKeysAreRewritten) {
  struct Case {
    const char* flag;
    const char* prefix_after;
    const char* dll_after;
  };
  // The cases share one store, so each pass puts the old values back itself. Flag 2 acts like 0,
  // so a plain non-zero check would fail here.
  for (const Case& c : {Case{"0", "OLD", "old.so"}, Case{"1", "UKW", "/usr/lib/kwrapper.so"},
                        Case{"2", "OLD", "old.so"}}) {
    SCOPED_TRACE(c.flag);
    write_conf("0");
    SetRegisterIn(store_);
    ASSERT_TRUE(store_.set_string(sdk::kClientDriverKey, "Prefix", "OLD"));
    ASSERT_TRUE(store_.set_string(sdk::load_key_path(0x04E8), "Dll", "old.so"));
    // With this key gone, each flag has to bring it back, which tells creating a missing key from
    // rewriting an existing one.
    ASSERT_TRUE(store_.delete_key(sdk::load_key_path(0x0502)));

    write_conf(c.flag);
    SetRegisterIn(store_);
    EXPECT_EQ(store_.get_string(sdk::kClientDriverKey, "Prefix"), c.prefix_after);
    EXPECT_EQ(store_.get_string(sdk::load_key_path(0x04E8), "Dll"), c.dll_after);
    EXPECT_EQ(store_.get_string(sdk::load_key_path(0x0502), "Dll"), "/usr/lib/kwrapper.so");
  }
}

TEST(RegistryStoreTest, RefusesWhatIsNotItsOwnFormat) {
  kslink::test::PrivateRuntime runtime;
  sdk::RegistryStore store(runtime.dir() + "/registry");
  ASSERT_TRUE(store.create_key("A\\B"));
  EXPECT_FALSE(store.set_string("A\\B", "v", "two\nlines"));
  EXPECT_FALSE(store.set_string("A\\missing", "v", "x"));
  ASSERT_TRUE(store.set_string("A\\B", "v", "text"));
  EXPECT_EQ(store.get_dword("A\\B", "v"), std::nullopt);
  // Written past the store's own setters: 99999999999 is above the 32-bit limit of 4294967295 and
  // must read as no value, not as a wrapped one.
  std::ofstream(store.key_path("A\\B") + "/n") << "dword:99999999999\n";
  EXPECT_EQ(store.get_dword("A\\B", "n"), std::nullopt);
  // Parts of a key path are names, never a way out of the store.
  EXPECT_EQ(store.key_path("..\\x"), store.root() + "/__/x");
}

}  // namespace
