// The phonesim program: its arguments, and driven by Debian's standard adb client over
// TCP: connect, shell, push, pull and install (by push and "pm install", and streamed when
// the phone announces the "cmd" feature). The client's tests are skipped when /usr/bin/adb
// is missing. The adb server runs on a private port with a temporary HOME (so it makes its
// own key) and is killed at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "phonesim/adbd_package.h"

extern char** environ;

namespace phonesim_test {
namespace {

namespace fs = std::filesystem;
constexpr const char* kAdb = "/usr/bin/adb";

// A port nobody listens on now, for the private adb server.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A phonesim program, started and stopped with SIGTERM.
class PhonesimProcess {
 public:
  explicit PhonesimProcess(std::vector<std::string> extra) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {PHONESIM_PROGRAM, "--adb-tcp", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The one line, within a deadline.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1 &&
           ::read(out[0], &c, 1) == 1) {
      line += c;
    }
    ::close(out[0]);
    line_ = line;
    const size_t colon = line.rfind(':');
    if (line.rfind("listening on 127.0.0.1:", 0) == 0) port_ = std::stoi(line.substr(colon + 1));
  }

  ~PhonesimProcess() {
    if (pid_ > 0 && !stopped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // SIGTERM; the exit status, or -1 when it did not end within 20 s.
  int stop() {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        stopped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no notice to wait on
    }
    return -1;
  }

  int port() const { return port_; }
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool stopped_ = false;
  std::string line_;
};

TEST(PhonesimProgram, ArgumentsAreCheckedAndHelpIsGiven) {
  const struct {
    const char* args;
    int status;
  } cases[] = {
      {"--help", 0},
      {"", 2},
      {"--adb-tcp", 2},
      {"--adb-tcp 70000", 2},
      {"--adb-tcp 0 --accept-keys maybe", 2},
      {"--adb-tcp 0 --accept-keys delay:abc", 2},
      {"--adb-tcp 0 --sdk -1", 2},
      {"--adb-tcp 0 --bogus 1", 2},
      {"--adb-tcp 0 --features cmd,shell_v2", 2},
  };
  for (const auto& c : cases) {
    const std::string command = std::string(PHONESIM_PROGRAM) + " " + c.args + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status)) << c.args;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args;
  }
}

class AdbInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kAdb, X_OK) != 0)
      GTEST_SKIP() << "Debian's adb is not installed (apt-get install adb)";
    char tmpl[] = "/tmp/phonesim-adb-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    env_ = "HOME=" + home_ + " ANDROID_ADB_SERVER_PORT=" + std::to_string(free_port()) + " ";
  }

  void TearDown() override {
    if (home_.empty()) return;
    adb("kill-server");
    fs::remove_all(home_);
  }

  struct Result {
    int status;
    std::string out;
  };
  // One adb call with the private server, at most 30 s. Every word is ours.
  Result adb(const std::string& args) {
    const std::string command = env_ + "timeout 30 " + kAdb + " " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  // Connected and past the key prompt (the first connect may report the prompt).
  std::string connect(const PhonesimProcess& phone) {
    const std::string serial = "127.0.0.1:" + std::to_string(phone.port());
    adb("connect " + serial);
    const Result wait = adb("-s " + serial + " wait-for-device");
    EXPECT_EQ(wait.status, 0) << wait.out;
    return serial;
  }

  std::string home_;
  std::string env_;
};

TEST_F(AdbInteropTest, ShellPushPullAndInstall) {
  PhonesimProcess phone({});
  ASSERT_GT(phone.port(), 0) << phone.line();
  EXPECT_EQ(phone.line(), "listening on 127.0.0.1:" + std::to_string(phone.port()) + "\n");
  const std::string s = "-s " + connect(phone) + " ";

  Result r = adb(s + "shell \"echo hello 'quoted  words'\"");
  EXPECT_EQ(r.out, "hello quoted  words\n");
  r = adb(s + "shell \"echo out; echo err 1>&2\"");
  EXPECT_EQ(r.out, "out\nerr\n") << "one stream without the shell protocol";

  std::vector<char> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
  const std::string local = home_ + "/data.bin";
  std::ofstream(local, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
  r = adb(s + "push " + local + " /data/local/tmp/");
  EXPECT_EQ(r.status, 0) << r.out;
  r = adb(s + "pull /data/local/tmp/data.bin " + home_ + "/back.bin");
  EXPECT_EQ(r.status, 0) << r.out;
  std::ifstream back(home_ + "/back.bin", std::ios::binary);
  const std::vector<char> got((std::istreambuf_iterator<char>(back)), {});
  EXPECT_EQ(got, data);

  const auto apk =
      phonesim::make_stand_in_apk({.package = "com.example.interop", .version_code = 7}, 5000);
  const std::string apk_path = home_ + "/interop.apk";
  std::ofstream(apk_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(apk.data()), static_cast<std::streamsize>(apk.size()));
  r = adb(s + "install " + apk_path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Success"), std::string::npos) << r.out;
  EXPECT_EQ(adb(s + "shell pm list packages").out, "package:com.example.interop\n");
  // The pushed copy was removed again by the client.
  EXPECT_EQ(adb(s + "shell ls /data/local/tmp").out, "data.bin\n");

  // Connected again, the key is known: the client's own signature is checked and enough.
  const std::string serial = "127.0.0.1:" + std::to_string(phone.port());
  adb("disconnect " + serial);
  r = adb("connect " + serial);
  EXPECT_NE(r.out.find("connected to " + serial), std::string::npos) << r.out;
  EXPECT_EQ(adb(s + "shell echo again").out, "again\n");

  EXPECT_EQ(phone.stop(), 0);
}

TEST_F(AdbInteropTest, ARefusedKeyLeavesTheClientUnauthorized) {
  PhonesimProcess phone({"--accept-keys", "refuse"});
  ASSERT_GT(phone.port(), 0) << phone.line();
  const std::string serial = "127.0.0.1:" + std::to_string(phone.port());
  adb("connect " + serial);
  const Result r = adb("-s " + serial + " shell echo never");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("unauthorized"), std::string::npos) << r.out;
  EXPECT_EQ(phone.stop(), 0);
}

TEST_F(AdbInteropTest, StreamedInstallWithTheCmdFeature) {
  PhonesimProcess phone({"--features", "cmd"});
  ASSERT_GT(phone.port(), 0) << phone.line();
  const std::string s = "-s " + connect(phone) + " ";
  const auto apk =
      phonesim::make_stand_in_apk({.package = "com.example.streamed", .version_code = 2}, 70000);
  const std::string apk_path = home_ + "/streamed.apk";
  std::ofstream(apk_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(apk.data()), static_cast<std::streamsize>(apk.size()));
  const Result r = adb(s + "install " + apk_path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Streamed Install"), std::string::npos) << r.out;
  EXPECT_EQ(adb(s + "shell pm path com.example.streamed").out,
            "package:/data/app/com.example.streamed-1/base.apk\n");
  EXPECT_EQ(phone.stop(), 0);
}

}  // namespace
}  // namespace phonesim_test
