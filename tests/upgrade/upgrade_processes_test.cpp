// The whole upgrade sequence across real processes: the harness playing the host's HMI and
// head-unit part, the upgrade program stand-in that the HMI starts, and the monitor
// stand-in. The package moves through the package memory byte-exact; a character killed
// in the middle of the transfer ends it with a failure result and nothing hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/shared_name.h"
#include "tests/platform/ipc_test_env.h"
#include "upgrade/src/kslink_upg.h"
#include "upgrade/src/upg_channel.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDeadlineMs = 60000;  // only reached when something is broken
// A few MiB, not a multiple of the 512 KiB chunk.
constexpr size_t kPackageSize = 3 * 1024 * 1024 + 12345;
// In the order they are stopped: a parent before its children, so that the children are
// handed to this process and their exit status can be seen.
constexpr const char* kProgramNames[] = {"upgrade.exe", "qivmain", "monitor.exe"};

std::string md5_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> block(1 << 16);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, block.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// The lines a program started here writes on its standard output, which the programs it
// starts in turn inherit. Each program the test starts gets its own.
class Output {
 public:
  Output() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_fd_ = fds[0];
      write_fd_ = fds[1];
    }
  }
  ~Output() {
    ::close(read_fd_);
    ::close(write_fd_);
  }
  int write_fd() const { return write_fd_; }

  // Waits until `times` lines are exactly text; false at the deadline.
  bool wait_for(const std::string& text, long times = 1) {
    const int64_t end = platform::monotonic_ms() + kDeadlineMs;
    for (;;) {
      if (std::count(lines_.begin(), lines_.end(), text) >= times) return true;
      const int64_t left = end - platform::monotonic_ms();
      if (left <= 0) return false;
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      partial_.append(buffer, static_cast<size_t>(n));
      for (size_t end_of_line; (end_of_line = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, end_of_line));
        partial_.erase(0, end_of_line + 1);
      }
    }
  }
  void forget_lines() { lines_.clear(); }
  std::string all() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::vector<std::string> lines_;
  std::string partial_;
};

class UpgradeProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Programs orphaned by a killed parent are reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    applink_ = env_.file("root/APP Disk/applink");
    fs::create_directories(applink_);
    // The characters' programs at their default paths, as links to the stand-ins; the host
    // is the harness.
    fs::create_symlink(KSLINK_UPGRADE_STANDIN, applink_ + "/upgrade.exe");
    fs::create_symlink(KSLINK_MONITOR_STANDIN, applink_ + "/monitor.exe");
    fs::create_symlink(KSLINK_UPGRADE_HARNESS, applink_ + "/qivmain");
    package_ = env_.file("package.bin");
    std::vector<char> bytes(kPackageSize);
    std::mt19937 random(7);
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream(package_, std::ios::binary).write(bytes.data(), bytes.size());
  }

  void TearDown() override {
    stop_all();
    upg::channel().reset();
    upg::remove_channel_objects();
    if (HasFailure()) {
      std::fprintf(stderr, "monitor output:\n%s", monitor_out_.all().c_str());
      std::fprintf(stderr, "host output:\n%s", host_out_.all().c_str());
    }
  }

  // Every program of the namespace is asked to stop and must end in time with 0. What they
  // leave in the queues stays there.
  void stop_all() {
    for (const char* name : kProgramNames) {
      std::vector<int> pids;
      platform::find_processes(name, &pids);
      for (int pid : pids) {
        platform::request_stop(pid);
        int status = -1;
        EXPECT_TRUE(platform::wait_process(pid, kDeadlineMs, &status)) << name << " hangs";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": " << status;
      }
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  int start(const std::string& name, Output& output, const std::vector<std::string>& args = {}) {
    platform::StartOptions options;
    options.stdout_fd = output.write_fd();
    return platform::start_process(applink_ + "/" + name, args, options);
  }
  // The host with the package: it starts the upgrade program, whose lines land in host_out_.
  int start_host(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--package", package_};
    args.insert(args.end(), extra.begin(), extra.end());
    return start("qivmain", host_out_, args);
  }
  // The programs of that name in this test's namespace (tests running beside it start
  // programs of the same names in namespaces of their own).
  std::vector<int> mine(const char* name) const {
    std::vector<int> pids, out;
    platform::find_processes(name, &pids);
    const std::string ns = "KSLINK_NAMESPACE=" + env_.ns();
    for (int pid : pids) {
      std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
      for (std::string entry; std::getline(environ, entry, '\0');) {
        if (entry == ns) {
          out.push_back(pid);
          break;
        }
      }
    }
    return out;
  }
  int pid_of(const char* name) const {
    const std::vector<int> pids = mine(name);
    return pids.empty() ? -1 : pids.front();
  }

  kslink::test::IpcTestEnv env_;
  Output monitor_out_;
  Output host_out_;  // also the upgrade program's, and the programs that one starts
  std::string applink_;
  std::string package_;
};

TEST_F(UpgradeProcessesTest, WholeUpgradeMovesThePackageByteExact) {
  ASSERT_GT(start("monitor.exe", monitor_out_), 0);
  ASSERT_TRUE(monitor_out_.wait_for("joined"));
  const int host = start_host();
  ASSERT_GT(host, 0);
  // "joined" and "package stored" are the upgrade program's lines.
  const std::vector<std::string> host_lines = {
      "host: joined",
      "hmi: transfer requested",
      "joined",
      "hmi: upgrade program started",
      "package stored: " + std::to_string(kPackageSize) + " bytes",
      "hmi: transfer ended: result 0",
      "hmi: asked to exit",
      "upgrade: exit end 17: result 0",
      "upgrade: exit end 14: result 0",
      "upgrade: exit end 11: result 0",
      "upgrade: update ended: result 0",
      "hmi: update ended: result 0",
  };
  for (const std::string& line : host_lines) ASSERT_TRUE(host_out_.wait_for(line)) << line;
  EXPECT_TRUE(monitor_out_.wait_for("monitor: exit end sent"));
  const std::string stored = env_.file("root/Temp/upgrade_package.bin");
  EXPECT_EQ(md5_of(stored), md5_of(package_));
  EXPECT_EQ(fs::status(stored).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(host_out_.wait_for("joined", 2)) << "the monitor started again joined";
  EXPECT_GT(pid_of("monitor.exe"), 0) << "the monitor was started again";
  const std::vector<int> hosts = mine("qivmain");
  EXPECT_EQ(hosts.size(), 1u) << "one host: the old one left, the new one runs";
  EXPECT_NE(pid_of("qivmain"), host) << "the host was started again";
}

// A transfer whose upgrade program was killed leaves the head-unit part's end of it (-1)
// in the queue; the next upgrade, with new programs on the same queues, is not ended by it
// and moves the whole package.
TEST_F(UpgradeProcessesTest, UpgradeAfterACrashedOneIgnoresWhatTheCrashLeft) {
  ASSERT_GT(start_host({"--pause-after", "2"}), 0);
  ASSERT_TRUE(host_out_.wait_for("hu: paused after 2 chunks"));
  const int upgrade = pid_of("upgrade.exe");
  ASSERT_GT(upgrade, 0);
  ASSERT_TRUE(platform::kill_process(upgrade));
  ASSERT_TRUE(platform::wait_process(upgrade, kDeadlineMs));
  ASSERT_EQ(::kill(pid_of("qivmain"), SIGUSR1), 0);
  ASSERT_TRUE(host_out_.wait_for("hu: transfer ended: result -1 after " +
                                 std::to_string(2 * IPC_SHM_MAXSIZE) + " bytes"));
  stop_all();  // the queues keep what was left in them
  host_out_.forget_lines();

  ASSERT_GT(start("monitor.exe", monitor_out_), 0);
  ASSERT_GT(start_host(), 0);
  EXPECT_TRUE(host_out_.wait_for("package stored: " + std::to_string(kPackageSize) + " bytes"));
  EXPECT_TRUE(host_out_.wait_for("hmi: update ended: result 0"));
  EXPECT_EQ(md5_of(env_.file("root/Temp/upgrade_package.bin")), md5_of(package_));
}

// An upgrade program that already runs is not started a second time: it takes the
// transfer.
TEST_F(UpgradeProcessesTest, RunningUpgradeProgramIsNotStartedTwice) {
  const int upgrade = start("upgrade.exe", host_out_);
  ASSERT_GT(upgrade, 0);
  ASSERT_TRUE(host_out_.wait_for("joined"));
  ASSERT_GT(start_host(), 0);
  EXPECT_TRUE(host_out_.wait_for("hmi: upgrade program already running"));
  EXPECT_TRUE(host_out_.wait_for("package stored: " + std::to_string(kPackageSize) + " bytes"));
  EXPECT_EQ(pid_of("upgrade.exe"), upgrade);
  // Only this test's programs count: tests running beside it start upgrade programs of
  // their own, in namespaces of their own.
  std::vector<int> upgrades;
  platform::find_processes("upgrade.exe", &upgrades);
  const std::string mine = "KSLINK_NAMESPACE=" + env_.ns();
  const auto in_this_test = [&mine](int pid) {
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    for (std::string entry; std::getline(environ, entry, '\0');) {
      if (entry == mine) return true;
    }
    return false;
  };
  EXPECT_EQ(std::count_if(upgrades.begin(), upgrades.end(), in_this_test), 1);
}

TEST_F(UpgradeProcessesTest, CharacterKilledMidTransferEndsItWithFailure) {
  const std::string after_two = " after " + std::to_string(2 * IPC_SHM_MAXSIZE) + " bytes";
  struct Case {
    const char* name;
    const char* killed;
    bool resume;         // the head-unit part sends on after the kill
    std::string expect;  // how the failure shows on the host's output
  };
  const Case cases[] = {
      {"the host (HMI and head-unit part): the monitor sees it end", "qivmain", false,
       "upgrade: package failed: result -1" + after_two},
      {"the upgrade program: the head-unit part sees it gone", "upgrade.exe", true,
       "hu: transfer ended: result -1" + after_two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(start("monitor.exe", monitor_out_), 0);
    const int host = start_host({"--pause-after", "2"});
    ASSERT_GT(host, 0);
    ASSERT_TRUE(monitor_out_.wait_for("monitor: watching qivmain pid " + std::to_string(host)));
    ASSERT_TRUE(host_out_.wait_for("hu: paused after 2 chunks"));
    const int victim = pid_of(c.killed);
    ASSERT_GT(victim, 0);
    ASSERT_TRUE(platform::kill_process(victim));
    ASSERT_TRUE(platform::wait_process(victim, kDeadlineMs));
    if (c.resume) {
      ASSERT_EQ(::kill(host, SIGUSR1), 0);
    }
    EXPECT_TRUE(host_out_.wait_for(c.expect)) << c.expect;
    stop_all();
    upg::remove_channel_objects();
    monitor_out_.forget_lines();
    host_out_.forget_lines();
  }
}

// SIGTERM while the update waits for a monitor that does not answer: the upgrade program
// leaves at once, kills nothing and starts nothing on its way out.
TEST_F(UpgradeProcessesTest, UpgradeProgramStoppedDuringTheUpdateStartsNothing) {
  fs::create_directories(env_.file("bin"));
  const std::string silent_link = env_.file("bin/monitor.exe");
  fs::create_symlink("/bin/sleep", silent_link);
  const int silent = platform::start_process(silent_link, {"600"});
  ASSERT_GT(silent, 0);
  ASSERT_GT(start_host(), 0);
  ASSERT_TRUE(host_out_.wait_for("upgrade: exit end 17: result 0")) << "the HMI stopped";
  const std::string to_monitor = platform::shared_object_name("MSQ_UPG_TO_MONITOR");
  const auto asked = [&] {
    const mqd_t queue = ::mq_open(to_monitor.c_str(), O_RDONLY | O_NONBLOCK);
    mq_attr attr{};
    const bool waiting = queue >= 0 && ::mq_getattr(queue, &attr) == 0 && attr.mq_curmsgs == 1;
    if (queue >= 0) ::mq_close(queue);
    return waiting;
  };
  const int64_t end = platform::monotonic_ms() + kDeadlineMs;
  while (!asked() && platform::monotonic_ms() < end) platform::sleep_ms(1);
  ASSERT_TRUE(asked()) << "the monitor is asked to exit";

  const int upgrade = pid_of("upgrade.exe");
  ASSERT_GT(upgrade, 0);
  ASSERT_TRUE(platform::request_stop(upgrade));
  ASSERT_TRUE(platform::wait_process(upgrade, kDeadlineMs));
  EXPECT_TRUE(host_out_.wait_for("upgrade: update abandoned: leaving"));
  EXPECT_TRUE(host_out_.wait_for("upgrade: exit")) << "it left the normal way";
  EXPECT_EQ(pid_of("qivmain"), -1) << "no host started";
  EXPECT_EQ(pid_of("monitor.exe"), silent) << "the silent monitor was neither killed nor replaced";
  platform::kill_process(silent);
  platform::wait_process(silent, kDeadlineMs);
}

// What this process's HMI and head-unit part heard, for the case that plays them here.
class HeardEvents {
 public:
  void add(int character, int event, int param) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      heard_.push_back({character, event, param});
    }
    changed_.notify_all();
  }
  bool wait_for(int character, int event, int param) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] {
      return std::find(heard_.begin(), heard_.end(), std::array<int, 3>{character, event, param}) !=
             heard_.end();
    });
  }

 private:
  std::mutex mutex_;  // guards heard_
  std::condition_variable changed_;
  std::vector<std::array<int, 3>> heard_;
};

HeardEvents g_heard;

int host_hmi_event(int event, int param) {
  g_heard.add(UPG_CHARACTER_HMI, event, param);
  return event == UPG_EVENT_TYPE_KLUPG_STARTED ? KslinkUpgTransferPkgBegin(UPG_CHARACTER_HMI) : 0;
}
int host_hmi_transfer_ended(int result) {
  g_heard.add(UPG_CHARACTER_HMI, UPG_EVENT_TYPE_TRANSFER_PACKAGE_END, result);
  return 0;
}
int host_hu_event(int event, int param) {
  g_heard.add(UPG_CHARACTER_HU, event, param);
  return 0;
}

// The upgrade stand-in decides itself whether the package was stored: a head-unit part
// that reports success after a chunk was refused gets a failure.
TEST_F(UpgradeProcessesTest, UpgradeProgramDoesNotTrustASuccessAfterALostChunk) {
  const KslinkUpgCallbackFuncs hmi = {nullptr, host_hmi_transfer_ended, nullptr, host_hmi_event};
  const KslinkUpgCallbackFuncs hu = {nullptr, nullptr, nullptr, host_hu_event};
  ASSERT_EQ(KslinkUpgInitialize(UPG_CHARACTER_HMI, &hmi), 0);
  ASSERT_EQ(KslinkUpgInitialize(UPG_CHARACTER_HU, &hu), 0);
  ASSERT_EQ(KslinkUpgKLUpgStarted(UPG_CHARACTER_HU, 0), 0);
  // Every chunk it is given is lost: the device is full.
  ASSERT_GT(start("upgrade.exe", host_out_, {"--out", "/dev/full"}), 0);
  ASSERT_TRUE(g_heard.wait_for(UPG_CHARACTER_HU, UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN, 0));
  const std::vector<unsigned char> chunk(IPC_SHM_MAXSIZE, 0x42);
  ASSERT_EQ(KslinkUpgPkgDataRecved(UPG_CHARACTER_HU, chunk.data(), IPC_SHM_MAXSIZE), 0);
  ASSERT_TRUE(g_heard.wait_for(UPG_CHARACTER_HU, UPG_EVENT_TYPE_PACKAGE_DATA_STORED, -1));
  ASSERT_EQ(KslinkUpgTransferPkgEnd(UPG_CHARACTER_HU, 0), 0);  // "all went well"
  EXPECT_TRUE(g_heard.wait_for(UPG_CHARACTER_HMI, UPG_EVENT_TYPE_TRANSFER_PACKAGE_END, -1));
  EXPECT_TRUE(host_out_.wait_for(
      "upgrade: the head-unit part reported success, but a chunk was not stored"));
  EXPECT_EQ(host_out_.all().find("package stored"), std::string::npos);
}

}  // namespace
