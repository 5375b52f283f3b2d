// The [assistant] settings of kslink.conf.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "host/assistant/assistant_settings.h"
#include "tests/support/private_runtime.h"

namespace host {
namespace {

// Reads the settings twice through the path in KSLINK_CONF, first before the test has written that
// file and then after, so one run covers both the built-in defaults and the parsing. The variable
// must be set before the first read and stay set until the second.
TEST(AssistantSettingsTest, ReadFromTheFileWithDefaults) {
  kslink::test::PrivateRuntime runtime;
  const std::string conf = runtime.dir() + "/kslink.conf";
  setenv("KSLINK_CONF", conf.c_str(), 1);
  {
    const AssistantSettings none = read_assistant_settings();
    EXPECT_EQ(none.listen_address, "127.0.0.1");
    EXPECT_EQ(none.port, 9053);
    EXPECT_EQ(none.phone_frame_pause_ms, 200);
    EXPECT_EQ(none.phone_empty_read_ms, 50);
    EXPECT_EQ(none.phone_first_take, 20u);
    EXPECT_EQ(none.phone_chunk_bytes, 409600u);
    EXPECT_EQ(none.engineering_delay_ms, 5000);
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(conf) << "[assistant]\nlisten_address=0.0.0.0\nport=9100\nmax_clients=2\n"
                         "max_frame_bytes=70000\nphone_frame_pause_ms=0\nengineering_delay_ms=7\n"
                         "navigation_package=org.example.nav\nname_timeout_ms=-5\n"
                         "phone_first_take=100\n";
  const AssistantSettings s = read_assistant_settings();
  unsetenv("KSLINK_CONF");
  EXPECT_EQ(s.listen_address, "0.0.0.0");
  EXPECT_EQ(s.port, 9100);
  EXPECT_EQ(s.max_clients, 2);
  EXPECT_EQ(s.max_frame_bytes, 70000u);
  // Zero is a usable pause and replaces the default of 200.
  EXPECT_EQ(s.phone_frame_pause_ms, 0);
  EXPECT_EQ(s.engineering_delay_ms, 7);
  EXPECT_EQ(s.navigation_package, "org.example.nav");
  // Unusable values keep their defaults.
  EXPECT_EQ(s.name_timeout_ms, AssistantSettings().name_timeout_ms);
  // The file's 100 is refused, so the default stays.
  EXPECT_EQ(s.phone_first_take, 20u);
}

}  // namespace
}  // namespace host
