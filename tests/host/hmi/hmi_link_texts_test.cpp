// What the bridge reads from outside (address mappings, the version file) and the HUINFO
// value it builds from them.
#include "host/hmi/hmi_link_texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/assistant/typed_value.h"
#include "host/hmi/hmi_names.h"
#include "platform/platform.h"
#include "platform/shared_memory.h"
#include "tests/platform/ipc_test_env.h"

namespace host::hmi {
namespace {

// Feeds the two kinds of outside input to the bridge's readers and checks what comes back. Tests
// write an address straight into a named mapping, or a version through write_version, and then
// call the function under test. make_huinfo needs both inputs, so its table varies one at a time
// and unpacks the result with the format it was packed in.
constexpr const char* kAddress = "00:11:22:33:44:55";

class HmiLinkTextsTest : public ::testing::Test {
 protected:
  // The body of a destructor runs before members are destroyed, so both names are unlinked while
  // env_ still exists.
  ~HmiLinkTextsTest() override {
    platform::SharedMemory::unlink(kCarBtAddressMapping);
    platform::SharedMemory::unlink(kHeadUnitBtAddressMapping);
  }
  void write_version(const std::string& text) {
    const std::filesystem::path path = platform::fixed_path(kVersionFile);
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // test reads it.
    std::ofstream(path, std::ios::binary) << text;
  }

  kslink::test::IpcTestEnv env_;
};

TEST_F(HmiLinkTextsTest, AddressMappingIsReadUpTo49Characters) {
  EXPECT_EQ(read_address_mapping(kCarBtAddressMapping), "") << "missing: created empty";
  platform::SharedMemory mapping;
  ASSERT_NE(mapping.open(kCarBtAddressMapping, kAddressMappingSize),
            platform::SharedMemory::kFailed);
  // The extra byte copies the terminating zero, which is where the reader has to stop.
  std::memcpy(mapping.data(), kAddress, std::strlen(kAddress) + 1);
  EXPECT_EQ(read_address_mapping(kCarBtAddressMapping), kAddress);
  // A writer that fills all 50 bytes without an end: 49 are kept.
  std::memset(mapping.data(), 'A', kAddressMappingSize);
  EXPECT_EQ(read_address_mapping(kCarBtAddressMapping), std::string(49, 'A'));
  // The explicit length keeps the zero inside the string. Without it the input would already be
  // "ab" and the cut would go untested.
  EXPECT_EQ(bounded_text(std::string("ab\0cd", 5)), "ab");
}

TEST_F(HmiLinkTextsTest, HuinfoCarriesVersionCodesAndHeadUnitJson) {
  EXPECT_EQ(head_unit_json(kAddress),
            "{\"huid\":\"BT@00:11:22:33:44:55\",\"platform\":\"2\",\"app_watch_perms\":\"1\","
            "\"legal_app_watch\":\"1\"}");
  // Text from another program stays inside its JSON string.
  EXPECT_EQ(head_unit_json("0\"1:22:33:44:55:6"),
            "{\"huid\":\"BT@0\\\"1:22:33:44:55:6\",\"platform\":\"2\",\"app_watch_perms\":\"1\","
            "\"legal_app_watch\":\"1\"}");

  struct Case {
    const char* name;
    const char* version;  // null: no version file
    const char* address;
    const char* expected_version;  // null: no HUINFO
  } cases[] = {
      {"version and address", "1.2.3", kAddress, "1.2.3"},
      {"long version cut at 31", "0123456789012345678901234567890123456789", kAddress,
       "0123456789012345678901234567890"},
      {"no version file", nullptr, kAddress, nullptr},
      {"address of 16 characters", "1.2.3", "00:11:22:33:44:5", nullptr},
      {"address of 18 characters", "1.2.3", "00:11:22:33:44:556", nullptr},
      {"no address", "1.2.3", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed for each case, otherwise "no version file" would still find the long version of the
    // case before it.
    std::filesystem::remove(platform::fixed_path(kVersionFile));
    if (c.version != nullptr) write_version(c.version);
    cJSON* value = make_huinfo(c.address);
    if (c.expected_version == nullptr) {
      EXPECT_EQ(value, nullptr);
      continue;
    }
    ASSERT_NE(value, nullptr);
    // The test frees the value but not these strings, so they are compared before cJSON_Delete.
    const char* parts[5] = {};
    ASSERT_EQ(UnpackTyped(value, "(sssss)", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4]),
              1);
    EXPECT_STREQ(parts[0], c.expected_version);
    EXPECT_STREQ(parts[1], "001");
    EXPECT_STREQ(parts[2], "233");
    EXPECT_STREQ(parts[3], "101");
    EXPECT_EQ(parts[4], head_unit_json(c.address));
    cJSON_Delete(value);
  }
}

}  // namespace
}  // namespace host::hmi
