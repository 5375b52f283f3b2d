#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "platform/platform.h"
#include "tests/platform/ipc_test_env.h"

namespace {

using platform::NamedEvent;

class NamedEventTest : public ::testing::Test {
 protected:
  kslink::test::IpcTestEnv env_;
};

TEST_F(NamedEventTest, SetInOneHolderWakesAWaitInAnotherOnceForABurst) {
  NamedEvent waiter;
  NamedEvent setter;
  ASSERT_TRUE(waiter.open("Navi_Click_Sound"));
  ASSERT_TRUE(setter.open("Navi_Click_Sound"));
  struct stat st {};
  ASSERT_EQ(::lstat(platform::named_event_path("Navi_Click_Sound").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A wait without limit in another thread ends on the other holder's set.
  auto woken = std::async(std::launch::async, [&] { return waiter.wait(-1); });
  EXPECT_TRUE(setter.set());
  EXPECT_TRUE(woken.get());

  // Auto-reset: a burst of sets (more than a pipe holds, so set also meets a full pipe)
  // wakes one wait, and the next wait times out.
  for (int i = 0; i < 70000; ++i) ASSERT_TRUE(setter.set()) << i;
  EXPECT_TRUE(waiter.wait(1000));
  EXPECT_FALSE(waiter.wait(20));
  EXPECT_FALSE(setter.try_consume());

  // signal_named_event reaches a holder; the holder's own fd works with poll() users.
  EXPECT_TRUE(platform::signal_named_event("Navi_Click_Sound"));
  EXPECT_TRUE(waiter.try_consume());
}

TEST_F(NamedEventTest, ASignalWhileNobodyHoldsTheEventIsLost) {
  EXPECT_TRUE(platform::signal_named_event("MarloLink_International_Warning_ON"));
  NamedEvent late;
  ASSERT_TRUE(late.open("MarloLink_International_Warning_ON"));
  EXPECT_FALSE(late.wait(0));
}

TEST_F(NamedEventTest, ClosedEventFailsEveryCall) {
  NamedEvent event;
  EXPECT_FALSE(event.set());
  EXPECT_FALSE(event.wait(0));
  EXPECT_EQ(event.fd(), -1);
  ASSERT_TRUE(event.open("E"));
  event.close();
  EXPECT_FALSE(event.is_open());
  EXPECT_FALSE(event.set());
}

TEST_F(NamedEventTest, NameStaysInsideTheEventsFolder) {
  const std::string dir = platform::runtime_dir() + "/events/";
  EXPECT_EQ(platform::named_event_path("../../x y"), dir + ".._.._x_y");
  EXPECT_EQ(platform::named_event_path(".."), dir + "__");
}

// Whatever else sits under an event's name is refused and left as it was.
TEST_F(NamedEventTest, PathThatIsNotOurFifoIsRefused) {
  NamedEvent first;
  ASSERT_TRUE(first.open("probe"));  // makes the events folder
  const std::string target = env_.file("target");
  kslink::test::write_file(target, "keep");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"regular file", [](const std::string& p) { kslink::test::write_file(p, "keep"); }},
      {"folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }},
      {"link to a file", [&](const std::string& p) { ::symlink(target.c_str(), p.c_str()); }},
      {"FIFO open to others",
       [](const std::string& p) {
         ::mkfifo(p.c_str(), 0600);
         ::chmod(p.c_str(), 0666);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("bad_") + std::to_string(&c - cases);
    c.make(platform::named_event_path(name));
    NamedEvent event;
    EXPECT_FALSE(event.open(name));
    EXPECT_FALSE(event.is_open());
    EXPECT_FALSE(platform::signal_named_event(name));
  }
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

}  // namespace
