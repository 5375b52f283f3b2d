// The phone's shell: quoting, operators, redirections, wildcards in one folder, the
// commands the head unit runs, stand-in helper programs, and processes.
#include "phonesim/adbd_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "phonesim/adbd_system.h"

namespace phonesim_test {
namespace {

using phonesim::AdbdSystem;
using phonesim::adbd::Shell;
using phonesim::adbd::StringInput;
using phonesim::adbd::StringOutput;

// Holds what one script left behind; `out` mixes normal output and error text, because run() gives
// the shell a single sink for both.
struct ShellRun {
  int status;
  std::string out;
};

// Builds a new Shell for each call, so whatever one script must leave for the next has to live in
// `system`, such as files, processes and registered tools.
ShellRun run(AdbdSystem& system, const std::string& script) {
  Shell shell(system, 1);
  StringInput in("");
  StringOutput out;
  // Passing `out` twice puts error messages in the same string as output, in the order written, so
  // a table row can expect "[: integer expression expected\n" directly.
  const int status = shell.run(script, in, out, out);
  return {status, out.take()};
}

// A failed ASSERT_EQ returns only from this helper, and the calling test goes on. The default mode
// has no execute bit, which is why running `hello` by its path gives status 126.
void put(AdbdSystem& system, const std::string& path, std::string_view text, uint32_t mode = 0644) {
  ASSERT_EQ(
      system.write_file(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, mode),
      phonesim::adbd::FsError::kNone);
}

// A missing file turns into a marker text, so a comparison fails with a readable message and an
// empty result is not dereferenced.
std::string text_of(AdbdSystem& system, const std::string& path) {
  const auto data = system.read_file(path);
  return data ? std::string(data->begin(), data->end()) : "<missing>";
}

struct Case {
  const char* script;
  int status;
  const char* out;
};

// Runs the rows in order on one system, so files made by one row are still there for later ones.
// The checks are EXPECT, so a failing row does not hide those after it.
void expect_cases(AdbdSystem& system, std::span<const Case> cases) {
  for (const Case& c : cases) {
    const ShellRun r = run(system, c.script);
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.status, c.status) << c.script;
  }
}

class ShellTest : public ::testing::Test {
 protected:
  // The names p.1, p.2 and p.10 sort differently as text (1, 10, 2) and by number (1, 2, 10).
  // Their contents have no newline, so the joined text "one two ten" shows the order in which they
  // were read. Changing `hello` also changes the md5sum expected below.
  void SetUp() override {
    put(system, "/data/local/tmp/p.1", "one ");
    put(system, "/data/local/tmp/p.2", "two ");
    put(system, "/data/local/tmp/p.10", "ten");
    put(system, "/data/local/tmp/hello", "hello\n");
    put(system, "/data/local/tmp/a b", "spaced\n");
  }
  AdbdSystem system;
};

TEST_F(ShellTest, ScriptsGiveTheirOutputAndStatus) {
  // Backslashes are doubled for C++: the shell receives `\n` inside the printf quotes as two
  // characters, and printf makes the newline. `&&` and `||` bind equally, left to right, so `false
  // && echo x || echo y` skips x and prints y.
  const Case cases[] = {
      {"echo 'a  b' \"c  d\" e\\ f", 0, "a  b c  d e f\n"},
      {"echo a;echo b", 0, "a\nb\n"},
      {"echo a\necho b", 0, "a\nb\n"},
      {"false && echo x; echo $?", 0, "1\n"},
      {"true || echo x", 0, ""},
      {"false || echo y && echo z", 0, "y\nz\n"},
      {"false && echo x || echo y", 0, "y\n"},
      {"echo 'it''s' \"say \\\"hi\\\"\" '$HOME' \"$HOME\"", 0, "its say \"hi\" $HOME /\n"},
      {"A=1; export B=2 && echo $A${B}x \"$A\"", 0, "12x 1\n"},
      {"echo \"\" x", 0, " x\n"},
      {"echo a | cat | cat", 0, "a\n"},
      {"cat /data/local/tmp/a\\ b '/data/local/tmp/a b'", 0, "spaced\nspaced\n"},
      {"cd /data/local/tmp && cat hello && pwd", 0, "hello\n/data/local/tmp\n"},
      // Wildcards in one folder, sorted; no match keeps the word; quoted is literal.
      {"echo /data/local/tmp/p.*", 0,
       "/data/local/tmp/p.1 /data/local/tmp/p.10 /data/local/tmp/p.2\n"},
      {"cd /data/local/tmp; echo p.1*", 0, "p.1 p.10\n"},
      {"echo /data/local/tmp/none*", 0, "/data/local/tmp/none*\n"},
      {"echo '/data/local/tmp/p.*' /data/local/tmp/p.\\*", 0,
       "/data/local/tmp/p.* /data/local/tmp/p.*\n"},
      // Numeric order of the number after the last dot.
      {"ls -1 /data/local/tmp/p.*|sort -nk 2 -t.|xargs cat", 0, "one two ten"},
      {"echo b a c | xargs -n1 2>/dev/null; echo x", 0, "x\n"},
      {"printf '%s-%d\\n' a 7", 0, "a-7\n"},
      {"echo one two | wc -w", 0, "2\n"},
      {"printf 'a\\nb\\nc\\n' | grep -v b", 0, "a\nc\n"},
      {"echo abc | grep -q x", 1, ""},
      {"getprop ro.build.version.sdk; getprop no.such.prop fallback", 0, "28\nfallback\n"},
      {"md5sum /data/local/tmp/hello", 0,
       "b1946ac92492d2347c6235b4d2611184  /data/local/tmp/hello\n"},
      {"test -f /data/local/tmp/hello && [ -d /data ] && [ ! -e /nothing ] && echo ok", 0, "ok\n"},
      {"[ 3 -lt 10 ] && test abc = abc && test -z '' && echo ok", 0, "ok\n"},
      {"[ 1 -eq x ]", 2, "[: integer expression expected\n"},
      {"nosuchcmd", 127, "/system/bin/sh: nosuchcmd: not found\n"},
      {"/data/local/tmp/hello", 126,
       "/system/bin/sh: /data/local/tmp/hello: can't execute: Permission denied\n"},
      {"cat /data/local/tmp/missing", 1,
       "cat: /data/local/tmp/missing: No such file or directory\n"},
      {"ls /data/local/tmp/missing", 1, "ls: /data/local/tmp/missing: No such file or directory\n"},
      {"echo 'open", 2, "/system/bin/sh: syntax error: unterminated quoted string\n"},
      {"echo a &&", 2, "/system/bin/sh: syntax error: unexpected 'end of file'\n"},
      {"; echo a", 2, "/system/bin/sh: syntax error: unexpected ';'\n"},
      {"echo a | | cat", 2, "/system/bin/sh: syntax error: unexpected '|'\n"},
      {"echo > ", 2, "/system/bin/sh: syntax error: unexpected 'end of file'\n"},
      {"exit 3; echo not", 3, ""},
      {"busybox echo via", 0, "via\n"},
      // A job is a subshell: its exit and variables stay its own; nested jobs are waited for.
      {"X=1; X=2 exit 5 & echo $X; sh -c 'echo inner &' &", 0, "1\ninner\n"},
      {"sh -c 'echo in; exit 4'; echo $?", 0, "in\n4\n"},
      {"export CLASSPATH=/x  &&   exec echo $CLASSPATH; echo not", 0, "/x\n"},
      {"# a comment\necho after # trailing", 0, "after\n"},
  };
  expect_cases(system, cases);
}

// Redirections apply from left to right. In `>&2 2>/dev/null` output copies the old error stream
// first, so y appears; in the reverse order it copies /dev/null, and z is lost.
TEST_F(ShellTest, RedirectionsWriteFilesAndReportErrors) {
  // In `echo x 1>&2 | grep -c x` the x goes around the pipe, so grep counts 0 and its status 1
  // becomes that of the pipeline.
  const Case cases[] = {
      {"echo hi > /data/local/tmp/o; echo more >> /data/local/tmp/o; cat /data/local/tmp/o", 0,
       "hi\nmore\n"},
      {"ls -1 /data/local/tmp/p.*|sort -nk 2 -t.|xargs cat >/data/local/tmp/joined; cat "
       "/data/local/tmp/joined",
       0, "one two ten"},
      {"cat < /data/local/tmp/hello; cat < /dev/null", 0, "hello\n"},
      {"cat /nothing 2>&1 | grep -c such", 0, "1\n"},
      {"cat /nothing 2>/dev/null; echo $?", 0, "1\n"},
      {"echo x 1>&2 | grep -c x", 1, "x\n0\n"},
      {"echo y >&2 2>/dev/null", 0, "y\n"},
      {"echo z 2>/dev/null >&2; echo w", 0, "w\n"},
      {"echo x > /no/folder/file", 1,
       "/system/bin/sh: can't create /no/folder/file: No such file or directory\n"},
      {"echo x > /data/local/tmp", 1,
       "/system/bin/sh: can't create /data/local/tmp: Is a directory\n"},
  };
  expect_cases(system, cases);
}

TEST_F(ShellTest, FileCommandsChangeTheFileSystem) {
  EXPECT_EQ(run(system, "mkdir -p /data/local/tmp/d/e && chmod 700 /data/local/tmp/d/e").status, 0);
  // The mode from stat includes the file type: 040000 for a folder, 0100000 for a regular file.
  EXPECT_EQ(system.stat("/data/local/tmp/d/e")->mode, 040700u);
  EXPECT_EQ(run(system, "chmod 777 /data/local/tmp/p.*").status, 0);
  EXPECT_EQ(system.stat("/data/local/tmp/p.10")->mode, 0100777u);
  // Starting from 0777, u-w clears 0200 and o-x clears 0001, which leaves 0576.
  EXPECT_EQ(run(system, "chmod u-w,o-x /data/local/tmp/p.1").status, 0);
  EXPECT_EQ(system.stat("/data/local/tmp/p.1")->mode, 0100576u);
  // The wildcard gives several sources, so the target must be a folder; `d` exists from the mkdir
  // above.
  EXPECT_EQ(run(system, "cp -f /data/local/tmp/p.* /data/local/tmp/d/").status, 0);
  EXPECT_EQ(text_of(system, "/data/local/tmp/d/p.10"), "ten");
  EXPECT_EQ(run(system, "rm /data/local/tmp/d").status, 1);  // a folder needs -r
  EXPECT_EQ(run(system, "rm -rf /data/local/tmp/d /data/local/tmp/p.*").status, 0);
  EXPECT_FALSE(system.stat("/data/local/tmp/d"));
  EXPECT_FALSE(system.stat("/data/local/tmp/p.1"));
  // The file is already gone: plain rm reports that with status 1, while -f accepts it.
  EXPECT_EQ(run(system, "rm /data/local/tmp/p.1").status, 1);
  EXPECT_EQ(run(system, "rm -f /data/local/tmp/p.1").status, 0);
  // A sibling whose name sorts between a folder and its children stays.
  put(system, "/data/local/tmp-x", "keep");
  // '-' sorts before '/', so in path order "/data/local/tmp-x" stands between "/data/local/tmp"
  // and "/data/local/tmp/hello". Removal must match whole path components, not just a leading
  // text.
  EXPECT_EQ(run(system, "rm -r /data/local/tmp").status, 0);
  EXPECT_EQ(text_of(system, "/data/local/tmp-x"), "keep");
}

TEST_F(ShellTest, StandInProgramsRunByTheirFirstLine) {
  // The callback's return value is the exit status. args[0] is the command itself, hence the minus
  // one: `getsdkver a b` reports 2.
  system.register_tool("sdkver", [](phonesim::adbd::Invocation& call) {
    call.out.write("sdk_ver:" + call.system.property("ro.build.version.sdk") +
                   " args=" + std::to_string(call.args.size() - 1) + "\n");
    return 0;
  });
  // The words after the tool's name in the first line do not count as arguments: a bare
  // `./getsdkver` still reports args=0.
  put(system, "/data/local/tmp/getsdkver", "#!phonesim-tool sdkver 16 MAX\n", 0700);
  // Executable, but naming a tool that was not registered, so the result is 126 with a format
  // error and not the 127 of an unknown command.
  put(system, "/data/local/tmp/unknown", "#!phonesim-tool nothing\n", 0700);
  // It is run without arguments, so the unquoted $1 vanishes and echo leaves no trailing space.
  put(system, "/data/local/tmp/script.sh", "#!/system/bin/sh\necho from script $1\n", 0755);
  const Case cases[] = {
      {"/data/local/tmp/getsdkver a b", 0, "sdk_ver:28 args=2\n"},
      {"cd /data/local/tmp && ./getsdkver", 0, "sdk_ver:28 args=0\n"},
      {"/data/local/tmp/unknown", 126,
       "/system/bin/sh: /data/local/tmp/unknown: can't execute: Exec format error\n"},
      {"/data/local/tmp/script.sh", 0, "from script\n"},
      {"/data/local/tmp", 126, "/system/bin/sh: /data/local/tmp: can't execute: Is a directory\n"},
  };
  expect_cases(system, cases);
}

// run() returns only once the sleep has ended, so it needs its own thread while this one looks for
// the process and signals it.
TEST_F(ShellTest, BackgroundJobsAreWaitedForAndKillable) {
  // The script ends only when its job did; the job is a process that ps and kill see.
  auto job = std::async(std::launch::async, [&] { return run(system, "sleep 30 & echo started"); });
  int pid = 0;
  // Bounds the wait for the job to appear; pid stays 0 if it does not, and the ASSERT below stops
  // the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& p : system.processes().list()) {
      if (p.name == "sleep") pid = p.pid;
    }
    std::this_thread::yield();
  }
  ASSERT_NE(pid, 0);
  const ShellRun ps = run(system, "ps | grep sleep");
  std::string column = std::to_string(pid);
  // The spaces on both sides make the search match a whole column, so pid 12 is not found inside
  // 3124.
  column.insert(column.begin(), ' ');
  column.push_back(' ');
  EXPECT_NE(ps.out.find(column), std::string::npos) << ps.out;
  EXPECT_EQ(run(system, "pidof sleep").out, std::to_string(pid) + "\n");
  // The default action of USR1 ends a process, so the script need not wait out the 30 seconds.
  EXPECT_EQ(run(system, "kill -USR1 " + std::to_string(pid)).status, 0);
  // Waits for the script's end. The killed job changes neither its output nor its status, which
  // stays 0.
  const ShellRun r = job.get();
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(run(system, "kill 99999").status, 1);
  // The ended job must also have left the process table, so pidof finds nothing.
  EXPECT_EQ(run(system, "pidof sleep").status, 1);
}

}  // namespace
}  // namespace phonesim_test
