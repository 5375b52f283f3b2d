// Timing helpers: slots, their log lines and the elapsed time, on a clock the test drives.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "libkslink_utils/src/kslink_log_state.h"
#include "libkslink_utils/src/kslink_util_log.h"
#include "tests/utils/temp_dir.h"

namespace {

using kslink::test::read_file;
using kslink::test::TempDir;

// Tests the timing slots of a LogState on a clock that moves only when a test changes this
// variable, which makes the printed intervals exact. A test initialises the log, takes slots with
// time_begin, moves the clock, ends the slots and compares the file after deinit. The variable is
// shared, so each test using it sets its own start value. The last test goes through the macros
// and the process-wide log instead, where only the whole seconds can be foretold.
std::int64_t g_now_us = 0;
std::int64_t fake_clock() { return g_now_us; }

// The message part of every line, after the header's last tab.
std::string messages(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    const std::size_t tab = line.rfind('\t');
    // Keeps the level prefix and the message and drops the varying header between them, as in
    // "KSLink DEBUG:\t|[push:0] time begin.  \n".
    out += line.substr(0, line.find('\t') + 1) + "|" + line.substr(tab + 1);
    start = end;
  }
  return out;
}

TEST(UtilsLogTime, SlotsAndElapsedTime) {
  ::unsetenv("KSLINK_DEBUG");
  TempDir dir;
  const std::string file = dir.file("time.log");
  kslink::utils::LogState state(&fake_clock);
  ASSERT_EQ(state.init(file.c_str(), 255), 0);

  g_now_us = 5'000'000;
  EXPECT_EQ(state.time_begin("push"), 0);
  EXPECT_EQ(state.time_begin("md5"), 1);
  // push ends 1.234 s after its start; 5 ms later md5, begun at the same moment, ends with 1.239
  // s.
  g_now_us += 1'234'000;
  state.time_end("push", 0);
  g_now_us += 5'000;
  state.time_end("md5", 1);
  // Valid slots are 0 to 63, so 64 and -1 test both edges. Each gives a warning and no interval.
  state.time_end("bad", 64);
  state.time_end("bad", -1);
  state.time_end("unused", 2);  // never handed out: no start time
  // Filling resumes at 2: ending slots 0 and 1 did not free them, while the failed time_end on
  // slot 2 did not use it up.
  for (int i = 2; i < 64; ++i) EXPECT_EQ(state.time_begin("fill"), i);
  // With all 64 slots handed out, time_begin returns -1 and logs a warning.
  EXPECT_EQ(state.time_begin("full"), -1);
  state.deinit();

  const std::string text = read_file(file);
  std::string fill;
  for (int i = 2; i < 64; ++i)
    fill += "KSLink DEBUG:\t|[fill:" + std::to_string(i) + "] time begin.  \n";
  EXPECT_EQ(messages(text),
            "KSLink DEBUG:\t|[push:0] time begin.  \n"
            "KSLink DEBUG:\t|[md5:1] time begin.  \n"
            "KSLink DEBUG:\t|[push:0] time end. (in 1.234s)\n"
            "KSLink DEBUG:\t|[md5:1] time end. (in 1.239s)\n"
            "KSLink WARNING:\t|[bad:64] time index error. \n"
            "KSLink WARNING:\t|[bad:-1] time index error. \n"
            "KSLink WARNING:\t|[unused:2] time index error. \n" +
                fill + "KSLink WARNING:\t|[full] time count > 64.  \n");
  EXPECT_NE(text.find("]:[TIME]:"), std::string::npos);
}

TEST(UtilsLogTime, LongIntervalAndModuleFilter) {
  ::setenv("KSLINK_DEBUG", "TIME:2", 1);  // WARNING and ERROR only: no DEBUG lines
  TempDir dir;
  const std::string file = dir.file("time.log");
  kslink::utils::LogState state(&fake_clock);
  ASSERT_EQ(state.init(file.c_str(), 255), 0);
  // A start time of 0 is a valid one and must not be mistaken for a slot that was never handed
  // out.
  g_now_us = 0;
  EXPECT_EQ(state.time_begin("a"), 0);
  // 3,600,007,000 microseconds is too large for a signed 32-bit integer and must still print as
  // 3600.007 s.
  g_now_us = 3'600'007'000;
  state.time_end("a", 0);
  state.time_end("a", 70);
  state.deinit();
  ::setenv("KSLINK_DEBUG", "TIME:4", 1);
  ASSERT_EQ(state.init(file.c_str(), 255), 0);
  // Slot 0 keeps its start time across deinit and init, and although it was ended before, its
  // interval can be logged again now that DEBUG passes.
  state.time_end("a", 0);
  state.deinit();
  ::unsetenv("KSLINK_DEBUG");
  EXPECT_EQ(messages(read_file(file)),
            "KSLink WARNING:\t|[a:70] time index error. \n"
            "KSLink DEBUG:\t|[a:0] time end. (in 3600.007s)\n");
}

// The macros reach the process-wide instance.
TEST(UtilsLogTime, MacrosUseTheProcessLog) {
  ::unsetenv("KSLINK_DEBUG");
  TempDir dir;
  const std::string file = dir.file("time.log");
  kslink_log_deinit();
  ASSERT_EQ(kslink_log_init(file.c_str(), 255), 0);
  const int slot = TIME_BEGIN("step");
  // The slots belong to the whole process, so the test accepts any valid number instead of
  // expecting 0.
  ASSERT_GE(slot, 0);
  TIME_END("step", slot);
  kslink_log_deinit();
  const std::string text = read_file(file);
  EXPECT_NE(text.find("[step:" + std::to_string(slot) + "] time begin.  \n"), std::string::npos);
  EXPECT_NE(text.find("[step:" + std::to_string(slot) + "] time end. (in 0."), std::string::npos);
}

}  // namespace
