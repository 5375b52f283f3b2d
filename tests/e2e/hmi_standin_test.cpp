// The HMI stand-in as a separate process, with the test playing the mirror window: the
// handshake of the window handle, link in, the named events both ways, and its ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/named_event.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/window_system.h"
#include "tests/platform/ipc_test_env.h"
#include "tests/support/xvfb_server.h"

namespace {

constexpr int kDeadlineMs = 20000;  // only reached when something is broken

// The stand-in with pipes on its standard input and output.
class Standin {
 public:
  explicit Standin(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    platform::StartOptions options;
    options.stdin_fd = in[0];
    options.stdout_fd = out[1];
    pid_ = platform::start_process(KSLINK_HMI_STANDIN, args, options);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Standin() {
    close_input();
    if (pid_ > 0 && !platform::wait_process(pid_, 0)) {
      platform::kill_process(pid_);
      platform::wait_process(pid_, kDeadlineMs);
    }
    ::close(stdout_);
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Waits for a line that contains text; every line read so far is kept for the report.
  bool wait_for(const std::string& text) {
    const int64_t end = platform::monotonic_ms() + kDeadlineMs;
    size_t line_end;
    for (;;) {
      while ((line_end = partial_.find('\n')) != std::string::npos) {
        const std::string line = partial_.substr(0, line_end);
        partial_.erase(0, line_end + 1);
        seen_ += line + "\n";
        if (line.find(text) != std::string::npos) return true;
      }
      const int64_t left = end - platform::monotonic_ms();
      pollfd p{stdout_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) < 0) return false;
      char buffer[1024];
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n == 0) return false;  // the stand-in ended
      if (n > 0) partial_.append(buffer, static_cast<size_t>(n));
    }
  }
  const std::string& seen() const { return seen_; }

  // Its exit status, or -1 when it does not end in time.
  int exit_status() {
    int status = 0;
    if (!platform::wait_process(pid_, kDeadlineMs, &status)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string partial_;
  std::string seen_;
};

class HmiStandinTest : public ::testing::Test {
 protected:
  kslink::test::IpcTestEnv env_;  // the stand-in inherits its runtime folder
};

TEST_F(HmiStandinTest, TalksWithTheMirrorWindowThroughMessagesAndEvents) {
  kslink::test::XvfbServer xvfb;
  KSLINK_REQUIRE_XVFB(xvfb);
  env_.set("DISPLAY", xvfb.display_name());
  env_.set("KSLINK_WINDOW", "");
  auto mirror = platform::WindowSystem::open_x11(xvfb.display_name());
  ASSERT_NE(mirror, nullptr);
  const platform::WindowId window =
      mirror->create_window("QIVMARLOASSISTANT", "QivMarloAssistant", 0, 0, 800, 480);
  ASSERT_NE(window, 0u);
  platform::NamedEvent warning;
  ASSERT_TRUE(warning.open("MarloLink_International_Warning_ON"));

  Standin hmi({"--variant", "B", "--send", "warning-on"});
  ASSERT_TRUE(hmi.wait_for("ready")) << hmi.seen();
  EXPECT_TRUE(warning.wait(kDeadlineMs)) << hmi.seen();

  // The mirror window announces its handle; the HMI takes it (4246) and prints it.
  const platform::WindowId hmi_window = mirror->find_window("RadioCommWindow");
  ASSERT_NE(hmi_window, 0u);
  ASSERT_TRUE(mirror->post_message(hmi_window, 4281, window, 0));
  platform::WindowMessage m;
  ASSERT_TRUE(mirror->get_message(&m, kDeadlineMs));
  EXPECT_EQ(m.message, 4246u);
  EXPECT_TRUE(hmi.wait_for("message 4281 (mirror window handle) w=" + std::to_string(window)))
      << hmi.seen();

  hmi.send("link-in");
  ASSERT_TRUE(mirror->get_message(&m, kDeadlineMs));
  EXPECT_EQ(m.window, window);
  EXPECT_EQ(m.message, 4245u);
  EXPECT_EQ(m.wparam, 4u);
  EXPECT_EQ(m.lparam, 0);

  // Notifications to the HMI: a message and a named event, each one line.
  ASSERT_TRUE(mirror->post_message(hmi_window, 4277, 0, 0));
  EXPECT_TRUE(hmi.wait_for("message 4277 (mirroring started) w=0 l=0")) << hmi.seen();
  ASSERT_TRUE(platform::signal_named_event("Navi_Click_Sound"));
  EXPECT_TRUE(hmi.wait_for("event Navi_Click_Sound")) << hmi.seen();

  hmi.send("bogus");
  EXPECT_TRUE(hmi.wait_for("error: unknown command \"bogus\"")) << hmi.seen();
  hmi.send("quit");
  EXPECT_EQ(hmi.exit_status(), 0) << hmi.seen();
  EXPECT_EQ(mirror->find_window("RadioCommWindow"), 0u) << "its window is destroyed";
}

TEST_F(HmiStandinTest, WithoutADisplayOnlyTheNamedEventsWork) {
  env_.set("DISPLAY", "");
  env_.set("KSLINK_WINDOW", "");
  platform::NamedEvent detach;
  ASSERT_TRUE(detach.open("G_EVENT_USBWRAPPER_DETACH"));
  Standin hmi({"--variant", "A", "--send", "link-out", "--send", "detach"});
  ASSERT_TRUE(hmi.wait_for("ready")) << hmi.seen();
  EXPECT_TRUE(hmi.wait_for("error: link-out: window messages need an X display")) << hmi.seen();
  EXPECT_TRUE(detach.wait(kDeadlineMs)) << hmi.seen();
  ASSERT_TRUE(platform::signal_named_event("Notify_MarloLink_To_Main_Home_Menu_Event"));
  EXPECT_TRUE(hmi.wait_for("event Notify_MarloLink_To_Main_Home_Menu_Event")) << hmi.seen();
  // A signal ends it as cleanly as quit.
  ASSERT_TRUE(platform::request_stop(hmi.pid()));
  EXPECT_EQ(hmi.exit_status(), 0) << hmi.seen();
}

}  // namespace
