// The logging call: level masks from KSLINK_DEBUG, filtering before formatting, the line
// format, the message cut, set-up from the configuration file and concurrent writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libkslink_utils/src/kslink_util_log.h"
#include "tests/utils/temp_dir.h"

namespace {

using kslink::test::read_file;
using kslink::test::TempDir;
using kslink::test::write_file;

// Checks the process-wide log from outside: by return values, by what reaches standard output or
// error, and by the text of the log file. A test sets the environment first, then initialises,
// since KSLINK_DEBUG is parsed and complained about during initialisation. It then logs, shuts the
// log down and only afterwards reads the file back through this helper, which drops line ends and
// also returns a last line that has none. Because the log outlives any single test, the fixture
// shuts it down and clears the variables on both sides of each one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives each test its own folder, so a log that is appended to cannot carry lines over from
// another test.
class UtilsLog : public testing::Test {
 protected:
  void SetUp() override {
    // Without this, a log left running would make the next kslink_log_init return 1 and keep the
    // old file and masks.
    kslink_log_deinit();
    ::unsetenv("KSLINK_DEBUG");
    ::unsetenv("KSLINK_CONF");
    ::unsetenv("KSLINK_ROOT");
    // This only fixes the path; the file itself appears when logging is initialised.
    log_file_ = dir_.file("test.log");
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the log is shut down before dir_ removes
    // the folder.
    kslink_log_deinit();
    ::unsetenv("KSLINK_DEBUG");
    ::unsetenv("KSLINK_CONF");
    ::unsetenv("KSLINK_ROOT");
  }

  // Initialises logging into the test's file with KSLINK_DEBUG set to `debug` (nullptr:
  // unset) and returns what was written to stderr meanwhile.
  std::string init_with(const char* debug, unsigned level) {
    if (debug != nullptr) {
      ::setenv("KSLINK_DEBUG", debug, 1);
    } else {
      ::unsetenv("KSLINK_DEBUG");
    }
    // The capture spans only the initialisation, so the returned text holds its warnings and
    // nothing from later log calls.
    testing::internal::CaptureStderr();
    // An ASSERT cannot be used in a function that returns a value; EXPECT also lets the capture
    // end properly when initialisation fails.
    EXPECT_EQ(kslink_log_init(log_file_.c_str(), level), 0);
    return testing::internal::GetCapturedStderr();
  }

  TempDir dir_;
  std::string log_file_;
};

// Entry levels 0 to 5 stand for the masks 0, 16, 24, 28, 30 and 255. As soon as one entry is
// stored, modules not listed get 0 instead of the level passed to init: with "kslink:3,xadb:5" and
// 255, "aoa" is silent. If every entry is refused, the passed level stays: "kslink" with 30 leaves
// 30, while "kslink,hid:1" gives "kslink" 0 because the hid entry counts.
TEST_F(UtilsLog, MasksFromKslinkDebugTable) {
  const std::string entry63 = std::string(61, 'm') + ":3";  // 63 characters: stored
  const std::string entry64 = std::string(62, 'm') + ":3";  // 64 characters: refused
  // One row is a full cycle of init, five log calls and deinit; level is the default handed to
  // init, mask what the module must end up with.
  struct Case {
    const char* debug;
    unsigned level;
    std::string module;
    unsigned mask;
    std::string warning;  // stderr during init
  } cases[] = {
      {nullptr, 255, "kslink", 255, ""},
      {nullptr, 0, "kslink", 0, ""},
      {"", 28, "aoa", 28, ""},
      {"kslink:3,xadb:5", 255, "kslink", 28, ""},
      {"kslink:3,xadb:5", 0, "xadb", 255, ""},
      {"kslink:3,xadb:5", 255, "aoa", 0, ""},
      {"kslink:0", 255, "kslink", 0, ""},
      {"kslink:1", 0, "kslink", 16, ""},
      {"kslink:2", 0, "kslink", 24, ""},
      {"kslink:4", 0, "kslink", 30, ""},
      {"kslink:9", 255, "kslink", 0, ""},          // stored; out of range gives the default, now 0
      {"KSLink:5", 0, "kslink", 0, ""},            // tags are case-sensitive
      {"kslink:2,kslink:5", 0, "kslink", 24, ""},  // the first entry wins
      {"aoa:2,,hid:4", 0, "hid", 30, ""},
      {"kslink", 30, "kslink", 30, "Warning: Wrong  KSLINK_DEBUG: \"kslink\"\n"},
      {":3", 30, "kslink", 30, "Warning: Wrong  KSLINK_DEBUG: \":3\"\n"},
      {"kslink:x", 30, "kslink", 30, "Warning: Wrong  KSLINK_DEBUG: \"kslink:x\"\n"},
      {"kslink,hid:1", 30, "kslink", 0, "Warning: Wrong  KSLINK_DEBUG: \"kslink\"\n"},
      {entry63.c_str(), 0, entry63.substr(0, 61), 28, ""},
      {entry64.c_str(), 30, entry64.substr(0, 62), 30,
       "Warning: Wrong  KSLINK_DEBUG: \"" + entry64 + "\"\n"},
  };
  // Each level is a single bit, and the prefix at the same index belongs to it. Mask 24 is 8 + 16,
  // so only the WARNING and ERROR lines may appear.
  const int levels[] = {1, 2, 4, 8, 16};
  const char* prefixes[] = {"KSLink LOG:\t", "KSLink DEBUG:\t", "KSLink INFO:\t",
                            "KSLink WARNING:\t", "KSLink ERROR:\t"};
  // The log file is deleted in every round because initialisation appends; old lines would
  // otherwise be counted for the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("KSLINK_DEBUG=") + (c.debug ? c.debug : "(unset)") + " module " +
                 c.module);
    ::unlink(log_file_.c_str());
    EXPECT_EQ(init_with(c.debug, c.level), c.warning);
    EXPECT_EQ(kslink_log_module_mask(c.module.c_str()), c.mask);
    std::string expected;
    for (int i = 0; i < 5; ++i) {
      const int n = kslink_log(levels[i], c.module.c_str(), "f.c", 1, "fn", "level %d\n", i);
      const bool written = (c.mask & static_cast<unsigned>(levels[i])) != 0;
      // "level 0\n" has 8 characters: the return value counts the message without the header, and
      // is 0 for a filtered line.
      EXPECT_EQ(n, written ? 8 : 0);
      if (written) expected += prefixes[i];
    }
    kslink_log_deinit();
    // Joining the prefixes in file order checks in one comparison which levels were written, that
    // none was doubled and that their order held.
    std::string prefixes_written;
    for (const std::string& line : lines_of(read_file(log_file_))) {
      prefixes_written += line.substr(0, line.find('\t') + 1);
    }
    EXPECT_EQ(prefixes_written, expected);
  }
}

// The table holds 64 entries, m0 to m63. Once it is full the rest of the string is not examined,
// so even the malformed "broken" causes no warning.
TEST_F(UtilsLog, SixtyFifthEntryIsIgnoredWithoutWarning) {
  std::string debug;
  for (int i = 0; i < 64; ++i) debug.append("m").append(std::to_string(i)).append(":1,");
  debug += "m64:5,broken";
  EXPECT_EQ(init_with(debug.c_str(), 255), "");
  // Entry level 1 gives mask 16, which shows that the last slot is usable; m64 falls back to 0
  // like any unlisted module.
  EXPECT_EQ(kslink_log_module_mask("m63"), 16u);
  EXPECT_EQ(kslink_log_module_mask("m64"), 0u);
}

TEST_F(UtilsLog, LevelIsCheckedBeforeFormatting) {
  // "kslink:1" gives mask 16, which lets ERROR (16) through and stops DEBUG (2).
  init_with("kslink:1", 0);
  // The start value -1 cannot come from %n, so finding it unchanged proves that the format was
  // never processed.
  int formatted = -1;
  // %n shows whether the message was formatted at all.
  EXPECT_EQ(kslink_log(KSLINK_LOG_LEVEL_DEBUG, "kslink", "f.c", 1, "fn", "abc%n", &formatted), 0);
  EXPECT_EQ(formatted, -1);
  EXPECT_EQ(kslink_log(KSLINK_LOG_LEVEL_ERROR, "kslink", "f.c", 1, "fn", "abc%n", &formatted), 3);
  // %n stores the characters produced so far, here the 3 of "abc".
  EXPECT_EQ(formatted, 3);
}

TEST_F(UtilsLog, LineFormat) {
  init_with(nullptr, 255);
  // The message "failed -101%\n" is 13 characters long, the line end included and %% counted as
  // one.
  EXPECT_EQ(kslink_log(KSLINK_LOG_LEVEL_ERROR, "ks_link", "ks_link.c", 42, "kl_start",
                       "failed %d%%\n", -101),
            13);
  // 3 is not one of the single-bit levels but shares bits with mask 255, so the line is written,
  // only without a level prefix.
  EXPECT_EQ(kslink_log(3, "hid", "hid.c", 7, "send", "no prefix\n"), 10);
  EXPECT_EQ(kslink_log(KSLINK_LOG_LEVEL_INFO, "HU", "hu.c", 1, "f", "no line end"), 11);
  kslink_log_deinit();

  const std::vector<std::string> lines = lines_of(read_file(log_file_));
  // The third message has no line end, yet still counts as a line here because it is the last text
  // in the file.
  ASSERT_EQ(lines.size(), 3u);
  const std::regex first(
      R"(KSLink ERROR:\t\[(\d+)\]:\[0x([0-9A-F]+)\]:\[ks_link\]:ks_link\.c:42:kl_start:\tfailed -101%)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, first)) << lines[0];
  EXPECT_EQ(std::stoll(m[1].str()) % 1000, 0);  // millisecond ticks in microseconds
  // The second header field is the kernel's thread id in upper-case hexadecimal, so it is parsed
  // with base 16.
  EXPECT_EQ(std::stoul(m[2].str(), nullptr, 16), static_cast<unsigned long>(::gettid()));
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\[\d+\]:\[0x[0-9A-F]+\]:\[hid\]:hid\.c:7:send:\tno prefix)")))
      << lines[1];
  // No line end is added: the next line would run on.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(KSLink INFO:\t.*:\tno line end)")))
      << lines[2];
}

TEST_F(UtilsLog, MessageIsCutAt256Characters) {
  init_with(nullptr, 255);
  // Exactly 256 characters must pass whole; the longer message has 260 and must lose its "TAIL".
  // Both calls return 256.
  const std::string exact(256, 'e');
  const std::string longer = std::string(256, 'l') + "TAIL";
  EXPECT_EQ(kslink_log(16, "kslink", "f.c", 1, "fn", "%s", exact.c_str()), 256);
  EXPECT_EQ(kslink_log(16, "kslink", "f.c", 1, "fn", "%s", longer.c_str()), 256);
  kslink_log_deinit();
  const std::string text = read_file(log_file_);
  // The next header follows the last 'e' directly: a message that fills the limit gets no line end
  // added.
  EXPECT_NE(text.find(":\t" + exact + "KSLink ERROR:"), std::string::npos);
  // The last 257 characters are the header's closing tab and 256 times 'l', so nothing may follow
  // the cut.
  EXPECT_EQ(text.substr(text.size() - 257), std::string("\t").append(256, 'l'));
}

TEST_F(UtilsLog, InitialiseOnceDeinitAndAgain) {
  // Logging without initialisation is harmless and returns 0, the same as for a filtered line.
  EXPECT_EQ(kslink_log(16, "kslink", "f.c", 1, "fn", "before init\n"), 0);
  init_with(nullptr, 255);
  // A second init returns 1 and leaves file and masks alone: the mask stays 255 despite the 0
  // passed here, and other.log is not even created.
  EXPECT_EQ(kslink_log_init(dir_.file("other.log").c_str(), 0), 1);  // nothing changes
  EXPECT_EQ(kslink_log_module_mask("kslink"), 255u);
  EXPECT_EQ(kslink_log(16, "kslink", "f.c", 1, "fn", "one\n"), 4);
  kslink_log_deinit();
  kslink_log_deinit();  // a second deinit does nothing
  EXPECT_EQ(kslink_log(16, "kslink", "f.c", 1, "fn", "after deinit\n"), 0);
  // Only "one" was written; the calls before init and after deinit left no trace.
  EXPECT_EQ(lines_of(read_file(log_file_)).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("other.log")));

  // After a deinit, init takes a new file and returns 0 again.
  EXPECT_EQ(kslink_log_init(dir_.file("other.log").c_str(), 255), 0);
  EXPECT_EQ(kslink_log(16, "kslink", "f.c", 1, "fn", "two\n"), 4);
  kslink_log_deinit();
  EXPECT_EQ(lines_of(read_file(dir_.file("other.log"))).size(), 1u);

  // The file is appended to, not truncated.
  EXPECT_EQ(kslink_log_init(log_file_.c_str(), 255), 0);
  EXPECT_EQ(kslink_log(16, "kslink", "f.c", 1, "fn", "three\n"), 6);
  kslink_log_deinit();
  EXPECT_EQ(lines_of(read_file(log_file_)).size(), 2u);
}

// A failed init returns -1 and leaves logging off, so later calls return 0 instead of writing to a
// missing file.
TEST_F(UtilsLog, LogFileThatCannotBeOpened) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(kslink_log_init(dir_.file("no/such/dir.log").c_str(), 255), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fopen error\n");
  EXPECT_EQ(kslink_log(16, "kslink", "f.c", 1, "fn", "lost\n"), 0);
}

// "/dev/stderr" is the process's standard error as it is: reopening it by path fails when
// it is a socket. Deinit leaves it open.
TEST_F(UtilsLog, StandardErrorIsUsedWithoutReopening) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  // Flushing first keeps text already buffered for the real standard error out of the socket.
  std::fflush(stderr);
  // The duplicate is the only way back to the original standard error once dup2 has replaced
  // descriptor 2.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(sockets[0], STDERR_FILENO), STDERR_FILENO);
  // Results are kept in variables and checked after the descriptor is restored, so no check runs
  // while standard error is the socket.
  const int initialised = kslink_log_init("/dev/stderr", 255);
  const int written = kslink_log(16, "kslink", "f.c", 1, "fn", "to the socket\n");
  kslink_log_deinit();
  // F_GETFD fails on a closed descriptor, so this tells whether deinit closed descriptor 2.
  const bool still_open = ::fcntl(STDERR_FILENO, F_GETFD) != -1;
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(sockets[0]);
  EXPECT_EQ(initialised, 0);
  EXPECT_GT(written, 0);
  EXPECT_TRUE(still_open);
  // One byte less than the buffer is read, which keeps a terminating zero for the string built
  // below.
  char buffer[512] = {};
  // MSG_DONTWAIT makes the test fail rather than hang if nothing was written.
  const ssize_t n = ::recv(sockets[1], buffer, sizeof buffer - 1, MSG_DONTWAIT);
  ::close(sockets[1]);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buffer).find("to the socket"), std::string::npos) << buffer;
}

// Flag 1 logs to a file and flags 0, 2 and 3 to standard output, where log_path has no effect.
// Flags 1 and 2 start with mask 255 and 3 with 0; a KSLINK_DEBUG entry overrides this, as
// "kslink:2" does with flag 0 to give 24.
TEST_F(UtilsLog, LogInitializeFromConfiguration) {
  const std::string conf = dir_.file("kslink.conf");
  const std::string named_log = dir_.file("named.log");
  const std::string root_log = dir_.file("Temp/SDKforKSlink.log");
  // The default log path lies in this subfolder of the root, so the folder is made before any case
  // runs.
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("Temp")));
  struct Case {
    std::string conf_text;  // empty: no file
    const char* debug;
    unsigned mask;     // of module "kslink"
    std::string sink;  // "" for stdout
  } cases[] = {
      {"[libforkslink]\nlogPrint_Flag=1\nlog_path=" + named_log + "\n", nullptr, 255, named_log},
      {"[libforkslink]\nlogPrint_Flag=1\n", nullptr, 255, root_log},  // default below the root
      {"", nullptr, 255, ""},                                         // flag "2" by default
      {"[libforkslink]\nlogPrint_Flag=2\nlog_path=" + named_log + "\n", "kslink:1", 16, ""},
      {"[libforkslink]\nlogPrint_Flag=3\n", nullptr, 0, ""},
      {"[libforkslink]\nlogPrint_Flag=0\n", "kslink:2", 24, ""},
  };
  ::setenv("KSLINK_CONF", conf.c_str(), 1);
  ::setenv("KSLINK_ROOT", dir_.path().c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf_text);
    // Removing all three files gives each case a fresh start: a "where" left by an earlier case
    // would be found again, and the case without a configuration needs the file to be absent.
    std::filesystem::remove(conf);
    std::filesystem::remove(named_log);
    std::filesystem::remove(root_log);
    if (!c.conf_text.empty()) write_file(conf, c.conf_text);
    if (c.debug != nullptr) {
      ::setenv("KSLINK_DEBUG", c.debug, 1);
    } else {
      ::unsetenv("KSLINK_DEBUG");
    }
    testing::internal::CaptureStdout();
    ASSERT_EQ(LogInitialize(), 0);
    EXPECT_EQ(kslink_log_module_mask("kslink"), c.mask);
    kslink_log(KSLINK_LOG_LEVEL_ERROR, "kslink", "f.c", 1, "fn", "where\n");
    kslink_log_deinit();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string written = c.sink.empty() ? out : read_file(c.sink);
    // The line is an ERROR (16), a bit that every non-zero mask in the table contains, so it must
    // appear exactly when the mask is not 0.
    EXPECT_EQ(written.find("where\n") != std::string::npos, c.mask != 0) << written;
    // With a file as the sink, nothing may be echoed to standard output.
    if (!c.sink.empty()) {
      EXPECT_EQ(out, "");
    }
  }
}

// Lines from several threads never mix, and deinit waits for a line being written.
TEST_F(UtilsLog, ConcurrentWritersAndDeinit) {
  init_with(nullptr, 255);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          // The thread number goes into both the header's line field and the message, so a line
          // mixed from two threads can be recognised.
          kslink_log(KSLINK_LOG_LEVEL_INFO, "kslink", "f.c", t, "fn", "thread %d line %d\n", t, i);
        }
      });
    }
    for (std::thread& th : threads) th.join();
  }
  kslink_log_deinit();
  const std::vector<std::string> lines = lines_of(read_file(log_file_));
  // 4 threads with 200 lines each must give exactly 800 lines; a lost or split line changes the
  // count.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // The back-reference \1 demands the same thread number in header and message; one digit is
  // enough for threads 0 to 3.
  const std::regex line_re(
      R"(KSLink INFO:\t\[\d+\]:\[0x[0-9A-F]+\]:\[kslink\]:f\.c:(\d):fn:\tthread \1 line \d+)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, line_re)) << line;

  // Writers keep going while logging is shut down and started again.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stop] {
      while (!stop.load()) kslink_log(KSLINK_LOG_LEVEL_ERROR, "kslink", "f.c", 1, "fn", "x\n");
    });
  }
  // Only this thread shuts down and restarts the log, so each init follows a deinit and must
  // return 0. What the writers get is not checked, as a call may fall into a gap and return 0.
  for (int round = 0; round < 20; ++round) {
    kslink_log_deinit();
    EXPECT_EQ(kslink_log_init(log_file_.c_str(), 255), 0);
  }
  // The writers loop until this flag is set, so it must come before the joins.
  stop.store(true);
  for (std::thread& th : threads) th.join();
}

}  // namespace
