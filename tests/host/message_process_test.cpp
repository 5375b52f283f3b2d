// The host interface: notices to host states with repeat suppression, app messages only
// in state 2 and always acknowledged, the bounded wait of a poster, the KS_ results that
// need no phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "frontend/KSLinkForProcess.h"
#include "frontend/MessageProcess.h"
#include "tests/support/eventually.h"

namespace {

using kslink::test::eventually;

// What the host's callbacks and the head unit's command path saw.
struct Seen {
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::vector<std::pair<int, int>> states;
  std::vector<std::string> messages;
  std::vector<int> commands;
  bool block_states = false;  // state callbacks wait until this is false
  int blocked = 0;
};
Seen& seen() {
  static Seen* s = new Seen;
  return *s;
}

void on_state(int state, int parameter) {
  Seen& s = seen();
  std::unique_lock<std::mutex> lock(s.mu);
  s.states.emplace_back(state, parameter);
  ++s.blocked;
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return !s.block_states; });
  --s.blocked;
}
void* on_alloc(int length) { return std::malloc(static_cast<size_t>(length)); }
void on_data(void* data, int length) {
  Seen& s = seen();
  std::lock_guard<std::mutex> lock(s.mu);
  s.messages.emplace_back(static_cast<char*>(data), static_cast<size_t>(length));
  std::free(data);
}
void on_command(int command, int) {
  Seen& s = seen();
  std::lock_guard<std::mutex> lock(s.mu);
  s.commands.push_back(command);
}

class MessageProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Seen& s = seen();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.states.clear();
      s.messages.clear();
      s.commands.clear();
      s.block_states = false;
    }
    mp_.set_command_sink(on_command);
    sdk::HostCallbacks callbacks;
    callbacks.state = on_state;
    callbacks.alloc = on_alloc;
    callbacks.data = on_data;
    ASSERT_TRUE(mp_.Init(callbacks));
  }
  void TearDown() override {
    release_states();
    mp_.Deinit();
    mp_.set_command_sink(nullptr);
  }
  std::vector<std::pair<int, int>> states() {
    std::lock_guard<std::mutex> lock(seen().mu);
    return seen().states;
  }
  std::vector<int> commands() {
    std::lock_guard<std::mutex> lock(seen().mu);
    return seen().commands;
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(seen().mu);
    return seen().messages;
  }
  void release_states() {
    {
      std::lock_guard<std::mutex> lock(seen().mu);
      seen().block_states = false;
    }
    seen().changed.notify_all();
  }
  // An app message in a buffer from the host's allocator, as the head unit hands it on.
  void app_message(const std::string& text) {
    void* buffer = mp_.AllocAppMsg(static_cast<int>(text.size()));
    std::memcpy(buffer, text.data(), text.size());
    EXPECT_EQ(mp_.RecvAppMsg(buffer, static_cast<int>(text.size())), 1);
  }

  sdk::MessageProcess& mp_ = sdk::message_process();
};

// Notices -> the host states delivered. Each poster waits only until its callback started,
// so two callbacks may run side by side on two workers: the order is not compared.
TEST_F(MessageProcessTest, NoticesBecomeHostStatesWithoutRepeats) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> notices;
    std::vector<std::pair<int, int>> states;
  };
  const Case cases[] = {
      {"connected twice", {{6, 0}, {6, 0}}, {{2, 0}}},
      {"window shown twice", {{10, 0}, {10, 0}}, {{6, 0}, {6, 0}}},
      {"window hidden twice", {{11, 0}, {11, 0}}, {{7, 0}, {7, 0}}},
      {"progress codes", {{7, 4}, {7, 4}, {7, 5}}, {{3, 4}, {3, 5}}},
      {"whole table",
       {{5, 9}, {8, 0}, {9, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}, {16, 0}, {17, 0}, {18, 0}},
       {{1, 0}, {4, 0}, {5, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {14, 0}, {15, 0}}},
      {"ignored notices", {{4, 0}, {19, 0}, {-1, 0}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mp_.Deinit();
    SetUp();
    for (const auto& [notice, parameter] : c.notices) mp_.HandleHUMsg(notice, parameter);
    ASSERT_TRUE(eventually([&] { return states().size() >= c.states.size(); }));
    mp_.Deinit();  // every posted call has run
    std::vector<std::pair<int, int>> got = states(), want = c.states;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(MessageProcessTest, AppMessagesReachTheHostOnlyWhenConnectedAndAreAlwaysAcknowledged) {
  app_message("before");  // state 0
  mp_.HandleHUMsg(6, 0);  // connected
  app_message("linked");
  mp_.HandleHUMsg(8, 0);  // disconnected: state 4
  app_message("after");
  mp_.Deinit();
  EXPECT_EQ(messages(), std::vector<std::string>{"linked"});
  EXPECT_EQ(commands(), (std::vector<int>{4, 4, 4}));
  // A message cut short comes back empty: freed (ASan sees a leak otherwise), no answer.
  mp_.Init({on_state, on_alloc, on_data, nullptr});
  EXPECT_EQ(mp_.RecvAppMsg(mp_.AllocAppMsg(16), -1), 0);
  EXPECT_EQ(commands().size(), 3u);
}

TEST_F(MessageProcessTest, PosterWaitIsBoundedWhenEveryWorkerIsStuck) {
  mp_.timings().start_wait_ms = 100;
  {
    std::lock_guard<std::mutex> lock(seen().mu);
    seen().block_states = true;
  }
  // Window states are posted every time: 16 of them occupy every worker.
  for (int i = 0; i < sdk::MessageProcess::kWorkers; ++i) mp_.HandleHUMsg(10, 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(seen().mu);
    return seen().blocked == sdk::MessageProcess::kWorkers;
  }));
  mp_.HandleHUMsg(11, 0);  // returns after the bound; its call stays queued
  EXPECT_EQ(states().size(), static_cast<size_t>(sdk::MessageProcess::kWorkers));
  release_states();
  ASSERT_TRUE(eventually(
      [&] { return states().size() == static_cast<size_t>(sdk::MessageProcess::kWorkers) + 1; }));
  mp_.timings().start_wait_ms = 5000;
}

TEST_F(MessageProcessTest, MirrorModesAndSendsBeforeTheLink) {
  EXPECT_EQ(KS_switch_mirror_mode(0), 0);
  EXPECT_EQ(KS_switch_mirror_mode(1), 0);
  EXPECT_EQ(KS_switch_mirror_mode(2), -1);
  EXPECT_EQ(KS_switch_mirror_mode(-1), -1);
  EXPECT_EQ(commands(), (std::vector<int>{1, 2}));
  const char data[] = "hello";
  EXPECT_EQ(KS_send_data(data, sizeof data), KS_SEND_RESULT_NOT_CONNECTED);
  EXPECT_EQ(KS_notify_mirror_status(7), 0);
}

}  // namespace
