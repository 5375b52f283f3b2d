// The upgrade channel inside one process: every character joined here, messages over the
// real queues, the package memory, and process control of small stand-in programs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_queue.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/shared_mutex.h"
#include "platform/shared_name.h"
#include "tests/platform/ipc_test_env.h"
#include "tests/utils/temp_dir.h"
#include "upgrade/src/kslink_upg.h"
#include "upgrade/src/upg_channel.h"

namespace {

constexpr int kDeadlineMs = 10000;

enum Kind { kEvent, kReceive, kPrepare };

struct Call {
  int character;
  Kind kind;
  int event;  // kEvent only
  int param;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& c) {
  return out << "{character " << c.character << ", kind " << c.kind << ", event " << c.event
             << ", param " << c.param << "}";
}

// Every callback of every character lands here. An action, when set, runs for each event
// callback.
class Recorder {
 public:
  void add(const Call& call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    }
    changed_.notify_all();
  }
  bool wait_for(const Call& call) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] {
      return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    });
  }
  std::vector<Call> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }

  using Action = std::function<void(int character, int event, int param)>;
  void set_action(Action action) {
    std::lock_guard<std::mutex> lock(mutex_);
    action_ = std::move(action);
  }
  void act(int character, int event, int param) {
    Action action;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      action = action_;
    }
    if (action) action(character, event, param);
  }

 private:
  std::mutex mutex_;  // guards calls_ and action_
  std::condition_variable changed_;
  std::vector<Call> calls_;
  Action action_;
};

Recorder g_recorder;

template <int C>
int on_event(int event, int param) {
  g_recorder.add({C, kEvent, event, param});
  g_recorder.act(C, event, param);
  return 0;
}
template <int C>
int on_receive(int param) {
  g_recorder.add({C, kReceive, 0, param});
  return 0;
}
template <int C>
int on_prepare(int param) {
  g_recorder.add({C, kPrepare, 0, param});
  return 0;
}
template <int C>
const KslinkUpgCallbackFuncs kFuncs = {nullptr, on_receive<C>, on_prepare<C>, on_event<C>};

int join(int character) {
  switch (character) {
    case 1:
      return KslinkUpgInitialize(1, &kFuncs<1>);
    case 2:
      return KslinkUpgInitialize(2, &kFuncs<2>);
    case 3:
      return KslinkUpgInitialize(3, &kFuncs<3>);
    default:
      return KslinkUpgInitialize(4, &kFuncs<4>);
  }
}

// Threads of this process. A sanitizer starts a helper thread of its own with the first
// thread the process creates, so the baseline is taken after one thread came and went.
size_t thread_count() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// A raw end of one of the channel's queues, as another program would open it.
class RawQueue {
 public:
  RawQueue(const char* name, int access)
      : fd_(::mq_open(platform::shared_object_name(name).c_str(), access | O_NONBLOCK)) {}
  ~RawQueue() {
    if (fd_ >= 0) ::mq_close(fd_);
  }
  bool send(const std::vector<uint8_t>& bytes) {
    return ::mq_send(fd_, reinterpret_cast<const char*>(bytes.data()), bytes.size(), 0) == 0;
  }
  std::optional<std::vector<uint8_t>> receive() {
    std::vector<uint8_t> bytes(UPG_MSG_SIZE);
    const ssize_t n =
        ::mq_receive(fd_, reinterpret_cast<char*>(bytes.data()), bytes.size(), nullptr);
    if (n < 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(n));
    return bytes;
  }
  long waiting() {
    mq_attr attr{};
    return ::mq_getattr(fd_, &attr) == 0 ? attr.mq_curmsgs : -1;
  }

 private:
  int fd_;
};

// Polls a condition until it holds; false at the deadline.
bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs work on a thread of its own and waits for it to return. A call still blocked at the
// deadline is a deadlock that nothing can undo, so the test process ends there, failed.
void returns_or_die(const char* what, const std::function<void()>& work) {
  std::promise<void> returned;
  auto done = returned.get_future();
  std::thread thread([&] {
    work();
    returned.set_value();
  });
  if (done.wait_for(std::chrono::milliseconds(kDeadlineMs)) != std::future_status::ready) {
    ADD_FAILURE() << what << ": still blocked after " << kDeadlineMs << " ms";
    std::fflush(stdout);
    std::_Exit(1);
  }
  thread.join();
}

std::vector<uint8_t> words(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  std::vector<uint8_t> out;
  for (uint32_t w : {a, b, c, d}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::thread([] {}).join();
    threads_before_ = thread_count();
  }
  void TearDown() override {
    upg::channel().reset();
    g_recorder.set_action(nullptr);
    g_recorder.take();
    upg::remove_channel_objects();
    for (int pid : started_) {
      platform::kill_process(pid);
      platform::wait_process(pid, kDeadlineMs);
    }
    EXPECT_EQ(thread_count(), threads_before_) << "a thread was left behind";
  }
  // A running program with the given process name (a link to sleep).
  int start_named(const std::string& name) {
    std::filesystem::create_directories(env_.file("bin"));
    const std::string link = env_.file("bin/" + name);
    if (!std::filesystem::is_symlink(link)) {
      EXPECT_EQ(::symlink("/bin/sleep", link.c_str()), 0);
    }
    const int pid = platform::start_process(link, {"30"});
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  kslink::test::IpcTestEnv env_;
  size_t threads_before_ = 0;
  std::vector<int> started_;
};

TEST_F(ChannelTest, MessageOnTheQueueIsFourLittleEndianWords) {
  ASSERT_EQ(join(1), 0);
  RawQueue upgrade_side("MSQ_HMI_TO_UPG", O_RDONLY);
  ASSERT_EQ(KslinkUpgTransferPkgBegin(1), 0);
  EXPECT_EQ(upgrade_side.receive(), words(2, 2, 3, 0)) << "event 3 from HMI to UPG";
  ASSERT_EQ(KslinkUpgMsqMsgSnd(1, 2, 4, -2), 0);
  EXPECT_EQ(upgrade_side.receive(), words(2, 2, 4, 0xFFFFFFFE)) << "negative parameter";
}

TEST_F(ChannelTest, JoinAndSendRules) {
  ASSERT_EQ(join(1), 0);
  EXPECT_EQ(KslinkUpgInitialize(1, nullptr), 0) << "a second join changes nothing";
  ASSERT_EQ(KslinkUpgMsgHandle(1, 1, 5), 0);
  EXPECT_EQ(g_recorder.take(), std::vector<Call>{(Call{1, kEvent, 1, 5})})
      << "the first join's callbacks stay";
  EXPECT_EQ(KslinkUpgInitialize(0, nullptr), -1);
  EXPECT_EQ(KslinkUpgInitialize(5, nullptr), -1);

  struct Case {
    const char* name;
    int from;
    int to;
    int expect;
  };
  const Case cases[] = {
      {"HMI to UPG", 1, 2, 0},
      {"HMI to HU", 1, 3, 0},
      {"HMI to MONITOR: no such queue", 1, 4, -1},
      {"HMI to itself", 1, 1, -1},
      {"destination outside 1 to 4", 1, 7, -1},
      {"sender outside 1 to 4", 0, 2, -1},
      {"sender not joined", 3, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KslinkUpgMsqMsgSnd(c.from, c.to, UPG_EVENT_TYPE_UPDATE_BEGIN, 0), c.expect);
  }
  EXPECT_EQ(KslinkUpgPkgDataStored(1, 0), 0) << "nothing to send for the HMI";
  EXPECT_EQ(KslinkUpgKLUpgStarted(3, 0), -1) << "the head-unit part has not joined";
  EXPECT_EQ(KslinkUpgStopProcess(3, 4), -1) << "a stop by a character that has not joined";
  EXPECT_EQ(KslinkUpgHmiExitBegin(1), 0) << "only the upgrade program stops others";
  EXPECT_EQ(KslinkUpgUninitialize(3), 0) << "leaving without having joined";
  EXPECT_EQ(KslinkUpgUninitialize(9), -1);
}

// What waits in a character's queues when it joins was left by an earlier run (its peers
// wrote to a program that was killed): it is discarded, but for the update's end, which
// the upgrade program sends to the host it has just started, and the transfer request of
// the head-unit part of the same process.
TEST_F(ChannelTest, MessagesLeftFromAnEarlierRunAreDiscarded) {
  struct Case {
    const char* name;
    const char* queue;
    int character;
    int event;
    int param;
    std::vector<Call> calls;
  };
  // clang-format off
  const Case cases[] = {
      {"HMI: update end, for the host started by the update", "MSQ_UPG_TO_HMI", 1, 8, 0, {{1, kPrepare, 0, 0}}},
      {"HMI: upgrade program started", "MSQ_UPG_TO_HMI", 1, 2, 0, {}},
      {"HMI: transfer end", "MSQ_UPG_TO_HMI", 1, 4, 0, {}},
      {"HMI: exit request", "MSQ_UPG_TO_HMI", 1, 15, 0, {}},
      {"HMI: transfer request of another process", "MSQ_HU_TO_HMI", 1, 1, 0, {}},
      {"UPG: transfer begin", "MSQ_HMI_TO_UPG", 2, 3, 0, {}},
      {"UPG: transfer end", "MSQ_HU_TO_UPG", 2, 4, 0, {}},
      {"UPG: chunk", "MSQ_HU_TO_UPG", 2, 5, IPC_SHM_MAXSIZE, {}},
      {"HU: transfer begin", "MSQ_UPG_TO_HU", 3, 3, 0, {}},
      {"HU: chunk stored", "MSQ_UPG_TO_HU", 3, 6, IPC_SHM_MAXSIZE, {}},
      {"HU: exit request", "MSQ_UPG_TO_HU", 3, 9, 0, {}},
      {"MONITOR: exit request", "MSQ_UPG_TO_MONITOR", 4, 12, 0, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MessageQueue writer;
    ASSERT_TRUE(writer.open(c.queue, UPG_MSG_SIZE, platform::QueueAccess::kWrite));
    ASSERT_EQ(writer.send(words(c.character, c.character, c.event, c.param)), 0);
    ASSERT_EQ(join(c.character), 0);
    // A kept message is handled on a thread of its own; leaving before it ran drops it.
    for (const Call& call : c.calls) EXPECT_TRUE(g_recorder.wait_for(call));
    upg::channel().reset();  // every handler started has ended
    EXPECT_EQ(g_recorder.take(), c.calls);
    upg::remove_channel_objects();
  }
  // The head-unit part of this process asked before the HMI joined.
  ASSERT_EQ(join(3), 0);
  ASSERT_EQ(KslinkUpgKLUpgStarted(3, 0), 0);
  ASSERT_EQ(join(1), 0);
  EXPECT_TRUE(g_recorder.wait_for({1, kEvent, UPG_EVENT_TYPE_KLUPG_TRAN_REQ, 0}));
}

// A joined character acts on a transfer's messages only in the state they belong to: an
// answer only when it was asked for, and only once.
TEST_F(ChannelTest, MessagesAreActedOnOnlyInTheirState) {
  const std::vector<unsigned char> chunk = {1, 2, 3, 4};
  struct Step {
    const char* name;
    std::function<void()> before;  // may be empty
    const char* queue;
    int event;
    int param;
    bool handled;
  };
  struct Case {
    int character;
    const char* marker_queue;  // a message handled in any state, sent after one dropped
    int marker_event;
    std::vector<Step> steps;
  };
  const auto none = std::function<void()>();
  const Case cases[] = {
      {3,
       "MSQ_UPG_TO_HU",
       UPG_EVENT_TYPE_MONITOR_EXIT_BEGIN,
       {
           {"chunk answer while no chunk waits", none, "MSQ_UPG_TO_HU", 6, 4, false},
           {"transfer begin not asked for", none, "MSQ_UPG_TO_HU", 3, 0, false},
           {"transfer begin asked for", [] { ASSERT_EQ(KslinkUpgKLUpgStarted(3, 0), 0); },
            "MSQ_UPG_TO_HU", 3, 0, true},
           {"second transfer begin", none, "MSQ_UPG_TO_HU", 3, 0, false},
           {"answer to the chunk in flight",
            [&] { ASSERT_EQ(KslinkUpgPkgDataRecved(3, chunk.data(), 4), 0); }, "MSQ_UPG_TO_HU", 6,
            4, true},
           {"second answer", none, "MSQ_UPG_TO_HU", 6, 4, false},
       }},
      {2,
       "MSQ_HU_TO_UPG",
       UPG_EVENT_TYPE_HU_EXIT_END,
       {
           {"transfer end while none runs", none, "MSQ_HU_TO_UPG", 4, 0, false},
           {"chunk while no transfer runs", none, "MSQ_HU_TO_UPG", 5, 4, false},
           {"transfer begin", none, "MSQ_HMI_TO_UPG", 3, 0, true},
           {"chunk", none, "MSQ_HU_TO_UPG", 5, 4, true},
           {"transfer end", none, "MSQ_HU_TO_UPG", 4, 0, true},
       }},
      {1,
       "MSQ_UPG_TO_HMI",
       UPG_EVENT_TYPE_KLUPG_STARTED,
       {
           {"transfer end of a transfer not begun", none, "MSQ_UPG_TO_HMI", 4, 0, false},
           {"transfer end", [] { ASSERT_EQ(KslinkUpgTransferPkgBegin(1), 0); }, "MSQ_UPG_TO_HMI", 4,
            0, true},
           {"second transfer end", none, "MSQ_UPG_TO_HMI", 4, 0, false},
       }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(join(c.character), 0);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.name);
      if (step.before) step.before();
      RawQueue(step.queue, O_WRONLY).send(words(c.character, c.character, step.event, step.param));
      Call expect{c.character, kEvent, step.event, step.param};
      if (!step.handled) {
        RawQueue(c.marker_queue, O_WRONLY).send(words(c.character, c.character, c.marker_event, 0));
        expect = {c.character, kEvent, c.marker_event, 0};
      } else if (c.character == UPG_CHARACTER_HMI) {
        expect = {c.character, kReceive, 0, step.param};
      }
      ASSERT_TRUE(g_recorder.wait_for(expect));
      EXPECT_EQ(g_recorder.take(), std::vector<Call>{expect});
    }
    upg::channel().reset();
    upg::remove_channel_objects();
  }
}

TEST_F(ChannelTest, HandlerTable) {
  for (int c = 1; c <= 4; ++c) ASSERT_EQ(join(c), 0);
  upg::channel().set_stop_wait_ms(50);
  struct Case {
    const char* name;
    int prior;  // event handled by the same character first (0: none)
    int character;
    int event;
    int param;
    int expect;
    std::vector<Call> calls;
    int stopped;         // character whose stop-wait gets param (0: none)
    int transfer_state;  // afterwards (-1: not looked at)
  };
  // clang-format off
  const Case cases[] = {
      {"HMI: transfer request", 0, 1, 1, 0, 0, {{1, kEvent, 1, 0}}, 0, -1},
      {"HMI: upgrade program started", 0, 1, 2, 0, 0, {{1, kEvent, 2, 0}}, 0, -1},
      {"HMI: exit begin", 0, 1, 15, 0, 0, {{1, kEvent, 15, 0}}, 0, -1},
      {"HMI: transfer end", 0, 1, 4, -3, 0, {{1, kReceive, 0, -3}}, 0, -1},
      {"HMI: update end", 0, 1, 8, 2, 0, {{1, kPrepare, 0, 2}}, 0, -1},
      {"HMI: upgrade program exited", 0, 1, 19, 6, 0, {}, 2, -1},
      {"HMI: no case", 0, 1, 6, 0, -1, {}, 0, -1},
      {"UPG: transfer begin", 0, 2, 3, 0, 0, {{2, kEvent, 3, 0}}, 0, 1},
      {"UPG: update begin", 0, 2, 7, 0, 0, {{2, kEvent, 7, 0}}, 0, 2},
      {"UPG: HU exits in a transfer", 3, 2, 10, 8, 0, {{2, kEvent, 3, 0}, {2, kEvent, 4, -1}}, 3, 1},
      {"UPG: HU exits while updating", 7, 2, 10, 8, 0, {{2, kEvent, 7, 0}}, 3, 2},
      {"UPG: monitor exit end", 0, 2, 14, 4, 0, {{2, kEvent, 14, 4}}, 4, -1},
      {"UPG: HMI exit end", 0, 2, 17, 5, 0, {{2, kEvent, 17, 5}}, 1, -1},
      {"UPG: any other", 0, 2, 5, 100, 0, {{2, kEvent, 5, 100}}, 0, -1},
      {"HU: transfer begin", 0, 3, 3, 0, 0, {{3, kEvent, 3, 0}}, 0, 1},
      {"HU: any other", 0, 3, 6, 100, 0, {{3, kEvent, 6, 100}}, 0, -1},
      {"MONITOR: any", 0, 4, 12, 0, 0, {{4, kEvent, 12, 0}}, 0, -1},
      {"character outside 1 to 4", 0, 5, 1, 0, -1, {}, 0, -1},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prior != 0) {
      ASSERT_EQ(KslinkUpgMsgHandle(c.character, c.prior, 0), 0);
    }
    EXPECT_EQ(KslinkUpgMsgHandle(c.character, c.event, c.param), c.expect);
    EXPECT_EQ(g_recorder.take(), c.calls);
    if (c.stopped != 0) {
      EXPECT_EQ(KslinkUpgAppStopWait(c.stopped), c.param);
    }
    if (c.transfer_state >= 0) {
      EXPECT_EQ(upg::channel().transfer_state(c.character), c.transfer_state);
    }
  }
  EXPECT_EQ(KslinkUpgAppStopWait(2), 1) << "no answer: the wait times out";
}

TEST_F(ChannelTest, ForgedMessagesAreDroppedAndEachMessageRunsOnItsOwnThread) {
  // The handler of event 11 holds its thread until event 7 has been handled.
  std::promise<void> seven_handled;
  std::shared_future<void> seven = seven_handled.get_future().share();
  g_recorder.set_action([seven](int, int event, int) {
    if (event == 11) seven.wait_for(std::chrono::milliseconds(kDeadlineMs));
  });
  ASSERT_EQ(join(2), 0);
  RawQueue hmi_side("MSQ_HMI_TO_UPG", O_WRONLY);
  const std::vector<uint8_t> forged[] = {
      std::vector<uint8_t>(8, 2),           // short
      words(3, 3, 7, 0),                    // for another character
      words(2, 3, 7, 0),                    // the two destinations differ
      words(2, 2, 0, 0),                    // no event
      words(2, 2, 20, 0),                   // beyond the last event
      words(2, 2, 5, IPC_SHM_MAXSIZE + 1),  // chunk longer than the package memory
      words(2, 2, 5, 0xFFFFFFFF),           // negative chunk length
  };
  for (const auto& message : forged) ASSERT_TRUE(hmi_side.send(message));
  ASSERT_TRUE(hmi_side.send(words(2, 2, 11, 1)));
  ASSERT_TRUE(hmi_side.send(words(2, 2, 7, 42)));
  ASSERT_TRUE(g_recorder.wait_for({2, kEvent, 7, 42})) << "event 7 waited behind event 11";
  seven_handled.set_value();
  ASSERT_TRUE(g_recorder.wait_for({2, kEvent, 11, 1}));
  upg::channel().reset();
  EXPECT_EQ(g_recorder.take().size(), 2u) << "only the two real messages were handled";
}

class PackageTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    for (int c : {1, 2, 3}) ASSERT_EQ(join(c), 0);
  }
  // As the HMI begins it: the HMI then waits for the transfer's end.
  void begin_transfer() {
    ASSERT_EQ(KslinkUpgTransferPkgBegin(1), 0);
    ASSERT_TRUE(g_recorder.wait_for({2, kEvent, UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN, 0}));
    ASSERT_EQ(KslinkUpgMsgHandle(3, UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN, 0), 0);
    g_recorder.take();
  }
  // Writes a chunk as the head-unit part and reads it back as the upgrade program.
  void expect_chunk_moves(const std::vector<unsigned char>& chunk) {
    const int length = static_cast<int>(chunk.size());
    ASSERT_EQ(KslinkUpgPkgDataRecved(3, chunk.data(), length), 0);
    ASSERT_TRUE(g_recorder.wait_for({2, kEvent, UPG_EVENT_TYPE_PACKAGE_DATA_RECVED, length}));
    unsigned char* got = nullptr;
    ASSERT_EQ(KslinkUpgPkgDataGet(2, &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), got));
  }
};

TEST_F(PackageTest, ChunksMoveThroughThePackageMemoryWithinItsSize) {
  const std::vector<unsigned char> data(IPC_SHM_MAXSIZE + 1, 0x5A);
  unsigned char* got = nullptr;
  EXPECT_EQ(KslinkUpgPkgDataRecved(3, data.data(), 16), -1) << "before the transfer began";
  EXPECT_EQ(KslinkUpgPkgDataGet(2, &got), -1) << "no package buffer yet";
  EXPECT_EQ(got, nullptr);

  begin_transfer();
  std::vector<unsigned char> chunk(IPC_SHM_MAXSIZE);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>(i * 7);
  expect_chunk_moves(chunk);
  expect_chunk_moves({1, 2, 3});

  EXPECT_EQ(KslinkUpgPkgDataRecved(3, data.data(), IPC_SHM_MAXSIZE + 1), -1);
  EXPECT_EQ(KslinkUpgPkgDataRecved(3, data.data(), -1), -1);
  EXPECT_EQ(KslinkUpgPkgDataRecved(3, nullptr, 4), -1);
  expect_chunk_moves({9});
  EXPECT_EQ(g_recorder.take().size(), 3u) << "refused chunks send nothing";

  EXPECT_EQ(KslinkUpgPkgDataRecved(2, data.data(), 4), 0)
      << "nothing to do for the upgrade program";
  ASSERT_EQ(KslinkUpgTransferPkgEnd(2, 0), 0);
  ASSERT_TRUE(g_recorder.wait_for({1, kReceive, 0, 0}));
  EXPECT_EQ(upg::channel().transfer_state(2), upg::kIdle);
  EXPECT_EQ(KslinkUpgPkgDataGet(2, &got), -1) << "the package buffer is freed at the end";
}

TEST_F(PackageTest, ChunkLeftByAWriterThatDiedIsLost) {
  // Before any thread of the channel runs, so that the child starts single-threaded.
  upg::channel().reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::SharedMutex mutex;
    if (!mutex.open(std::string(upg::Channel::kPackageName) + "_Mutex")) ::_exit(1);
    mutex.lock();
    ::_exit(0);  // dies in the middle of a write
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int c : {1, 2, 3}) ASSERT_EQ(join(c), 0);

  begin_transfer();
  unsigned char* got = nullptr;
  EXPECT_EQ(KslinkUpgPkgDataGet(2, &got), -1) << "a torn chunk is not handed out";
  EXPECT_EQ(got, nullptr);
  expect_chunk_moves({4, 5, 6});
}

TEST_F(ChannelTest, StopProcessAsksWaitsAndKills) {
  g_recorder.set_action([](int character, int event, int) {
    if (character == 4 && event == UPG_EVENT_TYPE_MONITOR_EXIT_BEGIN) {
      KslinkUpgMonitorExitEnd(4, 7);
    }
  });
  ASSERT_EQ(join(2), 0);
  upg::channel().set_stop_wait_ms(300);
  RawQueue to_monitor("MSQ_UPG_TO_MONITOR", O_RDONLY);

  // Not running: nothing is sent, the exit is reported at once.
  EXPECT_EQ(KslinkUpgMonitorExitBegin(2), 0);
  EXPECT_EQ(g_recorder.take(), std::vector<Call>{(Call{2, kEvent, 14, 0})});
  EXPECT_EQ(to_monitor.waiting(), 0);

  // The head-unit part has no process: never asked.
  EXPECT_EQ(KslinkUpgHUExitBegin(2), 0);
  EXPECT_EQ(g_recorder.take(), std::vector<Call>{(Call{2, kEvent, 11, 0})});

  // Running and silent: killed after the wait. Its exit request, never read, is not left
  // for the next monitor to read.
  const int silent = start_named("monitor.exe");
  ASSERT_GT(silent, 0);
  EXPECT_EQ(KslinkUpgMonitorExitBegin(2), 0);
  EXPECT_EQ(g_recorder.take(), std::vector<Call>{(Call{2, kEvent, 14, 1})});
  EXPECT_TRUE(platform::wait_process(silent, 0)) << "killed";
  EXPECT_EQ(to_monitor.waiting(), 0) << "the killed monitor's exit request was discarded";

  // Running and answering in time: not killed; its answer is the result.
  ASSERT_EQ(join(4), 0);
  const int answering = start_named("monitor.exe");
  ASSERT_GT(answering, 0);
  upg::channel().set_stop_wait_ms(kDeadlineMs);
  EXPECT_EQ(KslinkUpgMonitorExitBegin(2), 0);
  EXPECT_TRUE(g_recorder.wait_for({2, kEvent, 14, 7}));
  EXPECT_FALSE(platform::wait_process(answering, 0)) << "still running";
}

// An exit answer that came late, after its stop had given up, does not answer the next stop.
TEST_F(ChannelTest, LateExitAnswerDoesNotAnswerTheNextStop) {
  ASSERT_EQ(join(2), 0);
  ASSERT_EQ(join(4), 0);  // joined here, but it never answers an exit request
  upg::channel().set_stop_wait_ms(300);
  EXPECT_EQ(KslinkUpgMonitorExitEnd(4, 7), 0);
  ASSERT_TRUE(g_recorder.wait_for({2, kEvent, 14, 7}));

  const int silent = start_named("monitor.exe");
  ASSERT_GT(silent, 0);
  EXPECT_EQ(KslinkUpgMonitorExitBegin(2), 0);
  EXPECT_TRUE(g_recorder.wait_for({2, kEvent, 14, 1})) << "timed out, not answered with 7";
  EXPECT_TRUE(platform::wait_process(silent, 0)) << "killed";
}

TEST_F(ChannelTest, StartProcessUsesTheConfiguredPath) {
  namespace fs = std::filesystem;
  const fs::path applink = env_.file("root/APP Disk/applink");
  fs::create_directories(applink);
  fs::create_symlink("/bin/true", applink / "upgrade.exe");
  fs::create_symlink("/bin/true", env_.file("other-monitor"));
  kslink::test::write_file(env_.file("kslink.conf"),
                           "[app_monitor]\nmonitor_path=" + env_.file("other-monitor") + "\n");

  EXPECT_EQ(KslinkUpgStartProcess(2), 0) << "default path below KSLINK_ROOT";
  EXPECT_EQ(KslinkUpgStartProcess(3), -1) << "the head-unit part has no program";
  EXPECT_EQ(KslinkUpgStartProcess(4), -1) << "no monitor at the default path";
  EXPECT_EQ(KslinkUpgStartProcess(1), -1) << "no host at the default path";
  env_.set("KSLINK_CONF", env_.file("kslink.conf"));
  env_.set("KSLINK_ROOT", "/");
  EXPECT_EQ(KslinkUpgStartProcess(4), 0) << "path from the configuration";
  EXPECT_EQ(KslinkUpgStartProcess(0), -1);
}

// The host leaves the channel from its own exit-begin handler; the handler's thread is
// joined later, and the character can join again.
TEST_F(ChannelTest, HandlerMayMakeItsOwnCharacterLeave) {
  std::promise<int> left;
  g_recorder.set_action([&left](int character, int event, int) {
    if (character == 1 && event == UPG_EVENT_TYPE_HMI_EXIT_BEGIN) {
      KslinkUpgHmiExitEnd(1, 0);
      left.set_value(KslinkUpgUninitialize(1));
    }
  });
  ASSERT_EQ(join(1), 0);
  ASSERT_EQ(join(2), 0);
  auto result = left.get_future();
  ASSERT_EQ(KslinkUpgMsqMsgSnd(2, 1, UPG_EVENT_TYPE_HMI_EXIT_BEGIN, 0), 0);
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_TRUE(g_recorder.wait_for({2, kEvent, UPG_EVENT_TYPE_HMI_EXIT_END, 0}));
  EXPECT_EQ(join(1), 0) << "joins again";
  EXPECT_EQ(KslinkUpgMsqMsgSnd(2, 1, UPG_EVENT_TYPE_KLUPG_TRAN_REQ, 3), 0);
  EXPECT_TRUE(g_recorder.wait_for({1, kEvent, UPG_EVENT_TYPE_KLUPG_TRAN_REQ, 3}));
}

// A handler may leave or join again while another thread makes its character leave:
// neither waits for the other.
TEST_F(ChannelTest, HandlerLeavesOrJoinsWhileAnotherThreadLeaves) {
  struct Case {
    const char* name;
    bool handler_joins_again;  // else it leaves
    bool other_resets;         // else it leaves
  };
  const Case cases[] = {
      {"handler leaves while another thread leaves", false, false},
      {"handler leaves while another thread resets the channel", false, true},
      {"handler joins again while another thread leaves", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<int> handler_result;
    auto result = handler_result.get_future();
    g_recorder.set_action([&](int character, int event, int) {
      if (character != 1 || event != UPG_EVENT_TYPE_HMI_EXIT_BEGIN) return;
      // Once the other thread has begun to leave.
      eventually([] { return !upg::channel().joined(1); });
      handler_result.set_value(c.handler_joins_again ? join(1) : KslinkUpgUninitialize(1));
    });
    ASSERT_EQ(join(1), 0);
    ASSERT_EQ(join(2), 0);
    ASSERT_EQ(KslinkUpgMsqMsgSnd(2, 1, UPG_EVENT_TYPE_HMI_EXIT_BEGIN, 0), 0);
    ASSERT_TRUE(g_recorder.wait_for({1, kEvent, UPG_EVENT_TYPE_HMI_EXIT_BEGIN, 0}));
    returns_or_die(c.name, [&] {
      if (c.other_resets) {
        upg::channel().reset();
      } else {
        KslinkUpgUninitialize(1);
      }
    });
    ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(upg::channel().joined(1), c.handler_joins_again);
    if (c.handler_joins_again) {
      ASSERT_EQ(KslinkUpgMsqMsgSnd(2, 1, UPG_EVENT_TYPE_KLUPG_TRAN_REQ, 3), 0);
      EXPECT_TRUE(g_recorder.wait_for({1, kEvent, UPG_EVENT_TYPE_KLUPG_TRAN_REQ, 3}))
          << "the callbacks of the new join stay";
    }
    upg::channel().reset();
    g_recorder.set_action(nullptr);
    g_recorder.take();
  }
}

// Leaving ends a stop that the character waits for at once: the target is neither waited
// for nor killed, and no exit is reported.
TEST_F(ChannelTest, LeavingEndsAPendingStopAtOnce) {
  std::promise<int> stopped;
  auto result = stopped.get_future();
  g_recorder.set_action([&stopped](int character, int event, int) {
    if (character == 2 && event == UPG_EVENT_TYPE_UPDATE_BEGIN) {
      stopped.set_value(KslinkUpgMonitorExitBegin(2));
    }
  });
  ASSERT_EQ(join(1), 0);
  ASSERT_EQ(join(2), 0);
  upg::channel().set_stop_wait_ms(10 * kDeadlineMs);
  RawQueue to_monitor("MSQ_UPG_TO_MONITOR", O_RDONLY);
  const int silent = start_named("monitor.exe");
  ASSERT_GT(silent, 0);
  ASSERT_EQ(KslinkUpgUpdateBegin(1, 0), 0);
  ASSERT_TRUE(eventually([&] { return to_monitor.waiting() == 1; })) << "the monitor is asked";
  returns_or_die("leaving during a stop", [] { KslinkUpgUninitialize(2); });
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);
  EXPECT_FALSE(platform::wait_process(silent, 0)) << "not killed";
  EXPECT_EQ(g_recorder.take(), std::vector<Call>{(Call{2, kEvent, UPG_EVENT_TYPE_UPDATE_BEGIN, 0})})
      << "no exit end";
}

// KSLINK_DEBUG is set from the channel's configuration only while none of the channel's
// threads runs, since they read the environment.
TEST_F(ChannelTest, LogLevelIsSetOnlyWhileNoChannelThreadRuns) {
  const char* before = std::getenv("KSLINK_DEBUG");
  env_.set("KSLINK_DEBUG", before != nullptr ? before : "");  // restored after the test
  const std::string config = platform::fixed_path("\\marlolink\\applink\\kslink.conf");
  std::filesystem::create_directories(std::filesystem::path(config).parent_path());
  const auto configure = [&](const std::string& level) {
    kslink::test::write_file(config, "[upgrade]\nlog_level=" + level + "\n");
  };
  configure("UPG_HMI:5");
  ASSERT_EQ(join(1), 0);
  EXPECT_STREQ(std::getenv("KSLINK_DEBUG"), "UPG_HMI:5") << "set at the first join";
  configure("UPG_UPG:5");
  ASSERT_EQ(join(2), 0);
  EXPECT_STREQ(std::getenv("KSLINK_DEBUG"), "UPG_HMI:5") << "not while character 1 is joined";
  upg::channel().reset();
  ASSERT_EQ(join(2), 0);
  EXPECT_STREQ(std::getenv("KSLINK_DEBUG"), "UPG_UPG:5") << "once every character had left";
}

// However a stop ends, its exit request is not left for the target's next start: here the
// target ends by itself without reading it, and the stop's kill finds nothing to kill.
TEST_F(ChannelTest, ExitRequestIsDiscardedWhenTheTargetEndsByItself) {
  ASSERT_EQ(join(2), 0);
  upg::channel().set_stop_wait_ms(1000);
  RawQueue to_monitor("MSQ_UPG_TO_MONITOR", O_RDONLY);
  const int target = start_named("monitor.exe");
  ASSERT_GT(target, 0);
  auto stop = std::async(std::launch::async, [] { return KslinkUpgMonitorExitBegin(2); });
  ASSERT_TRUE(eventually([&] { return to_monitor.waiting() == 1; })) << "the monitor is asked";
  ASSERT_TRUE(platform::kill_process(target));  // not by the stop
  ASSERT_TRUE(platform::wait_process(target, kDeadlineMs));
  EXPECT_EQ(stop.get(), 0);
  EXPECT_EQ(g_recorder.take(), std::vector<Call>{(Call{2, kEvent, 14, 1})}) << "no answer came";
  EXPECT_EQ(to_monitor.waiting(), 0) << "the request was discarded";
}

// A character's process is found by the last part of its configured start path, so that
// the host the update started (by that path) can be stopped by the next update.
TEST_F(ChannelTest, CharacterIsFoundByTheLastPartOfItsStartPath) {
  EXPECT_EQ(upg::process_name(UPG_CHARACTER_HMI), "qivmain");
  EXPECT_EQ(upg::process_name(UPG_CHARACTER_UPG), "upgrade.exe");
  EXPECT_EQ(upg::process_name(UPG_CHARACTER_HU), "");
  EXPECT_EQ(upg::process_name(UPG_CHARACTER_MONITOR), "monitor.exe");

  const int host = start_named("myhost");
  ASSERT_GT(host, 0);
  kslink::test::write_file(env_.file("kslink.conf"),
                           "[upgrade]\nqivmain_path=" + env_.file("bin/myhost") + "\n");
  env_.set("KSLINK_CONF", env_.file("kslink.conf"));
  EXPECT_EQ(upg::process_name(UPG_CHARACTER_HMI), "myhost");
  ASSERT_EQ(join(2), 0);
  upg::channel().set_stop_wait_ms(300);
  EXPECT_EQ(KslinkUpgHmiExitBegin(2), 0);
  EXPECT_EQ(g_recorder.take(), std::vector<Call>{(Call{2, kEvent, 17, 1})})
      << "found, asked, and killed when it did not answer";
  EXPECT_TRUE(platform::wait_process(host, 0)) << "killed";
  EXPECT_EQ(KslinkUpgHandleAppExit(2, "myhost", 5), 0);
  EXPECT_EQ(KslinkUpgHandleAppExit(2, "QivLink.exe", 5), -1) << "no character has that name";
  EXPECT_EQ(g_recorder.take(), std::vector<Call>{(Call{2, kEvent, 17, 5})});
}

// Another process that holds the package mutex and never lets go does not keep the
// upgrade program from leaving: the read gives up and the chunk is lost.
TEST_F(PackageTest, LeavingEndsAWaitForThePackageMutexHeldElsewhere) {
  upg::channel().reset();  // the child starts single-threaded
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    platform::SharedMutex mutex;
    if (!mutex.open(std::string(upg::Channel::kPackageName) + "_Mutex")) ::_exit(1);
    mutex.lock();
    const char one = 1;
    if (::write(held[1], &one, 1) != 1) ::_exit(1);
    for (;;) ::pause();  // holds it until killed
  }
  // The mutex is held before the data event can look for it.
  ::close(held[1]);
  char one = 0;
  const bool holding = ::read(held[0], &one, 1) == 1;
  ::close(held[0]);
  if (!holding) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    FAIL() << "the child did not take the package mutex";
  }
  std::promise<int> got;
  auto result = got.get_future();
  g_recorder.set_action([&got](int character, int event, int) {
    unsigned char* data = nullptr;
    if (character == 2 && event == UPG_EVENT_TYPE_PACKAGE_DATA_RECVED) {
      got.set_value(KslinkUpgPkgDataGet(2, &data));
    }
  });
  for (int c : {1, 2, 3}) ASSERT_EQ(join(c), 0);
  begin_transfer();
  RawQueue("MSQ_HU_TO_UPG", O_WRONLY).send(words(2, 2, UPG_EVENT_TYPE_PACKAGE_DATA_RECVED, 16));
  ASSERT_TRUE(g_recorder.wait_for({2, kEvent, UPG_EVENT_TYPE_PACKAGE_DATA_RECVED, 16}));
  returns_or_die("leaving while another process holds the package mutex",
                 [] { KslinkUpgUninitialize(2); });
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);
  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
}

// A package memory or mutex that is another's (refused) ends the transfer with -1 for
// the HMI and the head-unit part, which would otherwise wait for it for ever. The
// upgrade program here ends a transfer as the stand-in does.
TEST_F(ChannelTest, RefusedPackageMemoryEndsTheTransferForEveryone) {
  const auto squat = [](const char* name) {
    const std::string full = platform::shared_object_name(name);
    ::shm_unlink(full.c_str());
    const int fd = ::shm_open(full.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, 0644);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ::close(fd);
  };
  struct Case {
    const char* name;
    const char* squatted;
    bool after_the_upgrade_program;  // else before the transfer begins
  };
  const Case cases[] = {
      {"package memory", "UPG_SHM", false},
      {"package mutex", "UPG_SHM_Mutex", false},
      {"package memory, between the two openings", "UPG_SHM", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_recorder.set_action([&](int character, int event, int param) {
      if (character != 2) return;
      if (event == UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN) {
        if (c.after_the_upgrade_program) squat(c.squatted);
        KslinkUpgTransferPkgBegin(2);
      } else if (event == UPG_EVENT_TYPE_TRANSFER_PACKAGE_END) {
        KslinkUpgTransferPkgEnd(2, param);
      }
    });
    for (int character : {1, 2, 3}) ASSERT_EQ(join(character), 0);
    if (!c.after_the_upgrade_program) squat(c.squatted);
    ASSERT_EQ(KslinkUpgKLUpgStarted(3, 0), 0);
    ASSERT_TRUE(g_recorder.wait_for({1, kEvent, UPG_EVENT_TYPE_KLUPG_TRAN_REQ, 0}));
    ASSERT_EQ(KslinkUpgTransferPkgBegin(1), 0);
    EXPECT_TRUE(g_recorder.wait_for({1, kReceive, 0, -1})) << "the HMI hears the end";
    EXPECT_TRUE(g_recorder.wait_for({3, kEvent, UPG_EVENT_TYPE_TRANSFER_PACKAGE_END, -1}))
        << "the head-unit part hears the end";
    for (int character : {1, 2, 3}) {
      EXPECT_EQ(upg::channel().transfer_state(character), upg::kIdle) << character;
    }
    upg::channel().reset();
    g_recorder.set_action(nullptr);
    g_recorder.take();
    upg::remove_channel_objects();
  }
}

}  // namespace
