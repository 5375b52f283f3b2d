// The ADB host against a fake phone: handshakes, streams, shell, sync, and every wait woken
// by a stop or a vanished phone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "tests/adb/adb_host_fixture.h"

namespace {

using adb_test::AdbHost;
using adb_test::Behaviour;
using adb_test::Bytes;
using adb_test::md5;
using adb_test::slurp;
using adb_test::spill;
using Clock = std::chrono::steady_clock;

template <typename F>
bool eventually(F&& condition, int ms = 5000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // back-off, not a sync
  }
  return true;
}

TEST_F(AdbHost, Handshakes) {
  struct Case {
    const char* name;
    Behaviour::Key key;
    int delay_ms;
    int result;
    adb::ErrorKind error;
    bool key_offered;
  };
  const Case cases[] = {
      {"known key: the signature is enough", Behaviour::Key::kKnown, 0, 0, adb::ErrorKind::kNone,
       false},
      {"unknown key accepted", Behaviour::Key::kAcceptNew, 0, 0, adb::ErrorKind::kNone, true},
      {"unknown key accepted late", Behaviour::Key::kAcceptNew, 300, 0, adb::ErrorKind::kNone,
       true},
      {"unknown key refused", Behaviour::Key::kRefuse, 0, -1, adb::ErrorKind::kKeyRefused, true},
      {"the user never answers", Behaviour::Key::kNeverAnswer, 0, -1, adb::ErrorKind::kKeyRefused,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    adb::Options o = adb_test::quick_options();
    o.auth_wait_ms = 600;
    adb::set_options(o);
    Behaviour b = known_key();
    b.key = c.key;
    b.accept_delay_ms = c.delay_ms;
    phone_on_tcp(b);
    EXPECT_EQ(adb_start_server(), c.result);
    if (c.result != 0) {
      EXPECT_EQ(adb::last_error().kind, c.error);
    }
    EXPECT_EQ(check_device(), c.result == 0 ? 1 : 0);
    if (c.key_offered) {
      Bytes pub = slurp(adb_test::SharedKeys::get().dir.file("adbkey.pub"));
      pub.push_back(0);
      EXPECT_EQ(phone_->offered_key(), std::string(pub.begin(), pub.end()))
          << "the .pub and a zero";
    } else {
      EXPECT_EQ(phone_->signatures_verified(), 1);
      EXPECT_TRUE(phone_->offered_key().empty());
    }
  }
}

// Phones that keep the handshake going without letting the host in: the deadline holds on
// every turn, and the key is offered a bounded number of times.
TEST_F(AdbHost, HandshakeEndsWithAPhoneThatKeepsTalking) {
  struct Case {
    const char* name;
    bool new_token_for_key;
    int okay_every_ms;
    unsigned auth_wait_ms;
    int deadline_ms;  // the whole operation's, 0: none
    adb::ErrorKind error;
  };
  const Case cases[] = {
      {"a new token for every key offered", true, 0, 60000, 0, adb::ErrorKind::kKeyRefused},
      {"OKAY every 50 ms, never a token", false, 50, 500, 0, adb::ErrorKind::kTimeout},
      {"OKAY every 50 ms, the operation's deadline", false, 50, 60000, 500,
       adb::ErrorKind::kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    adb::Options o = adb_test::quick_options();
    o.auth_wait_ms = c.auth_wait_ms;
    if (c.deadline_ms > 0) o.deadline = Clock::now() + std::chrono::milliseconds(c.deadline_ms);
    adb::set_options(o);
    Behaviour b;
    b.new_token_for_key = c.new_token_for_key;
    b.okay_every_ms = c.okay_every_ms;
    phone_on_tcp(b);
    auto t0 = Clock::now();
    auto start = std::async(std::launch::async, [] { return adb_start_server(); });
    bool ended = start.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!ended) adb_kill_server();  // so that a failing run still ends
    EXPECT_TRUE(ended) << "the handshake did not give up";
    EXPECT_EQ(start.get(), -1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(adb::last_error().kind, c.error) << adb::last_error().text;
    EXPECT_LE(phone_->key_offers(), 3);
  }
}

// No key yet: the pair is created on the first start and the phone is offered it.
TEST_F(AdbHost, FirstStartWithoutKeyCreatesAndOffersIt) {
  kslink::test::TempDir keys;
  adb_set_key_dir(keys.path().c_str());
  phone_on_tcp(Behaviour{});
  ASSERT_EQ(adb_start_server(), 0);
  Bytes pub = slurp(keys.file("adbkey.pub"));
  ASSERT_EQ(pub.size(), 716u);
  pub.push_back(0);
  EXPECT_EQ(phone_->offered_key(), std::string(pub.begin(), pub.end()));
}

// True once the thread is asleep (blocked on a lock or a wait), from /proc.
bool thread_sleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

// A stop wakes a start waiting for the user, and ends a second start waiting behind it:
// the second does not go on to connect and wait for the user in turn.
TEST_F(AdbHost, StopWakesHandshakeWaitingForTheUser) {
  adb::Options o = adb_test::quick_options();
  o.auth_wait_ms = 60000;
  adb::set_options(o);
  Behaviour b;
  b.key = Behaviour::Key::kNeverAnswer;
  phone_on_tcp(b);
  auto first = std::async(std::launch::async, [] { return adb_start_server(); });
  ASSERT_TRUE(eventually([&] { return !phone_->offered_key().empty(); }));
  std::atomic<pid_t> tid{0};
  auto second = std::async(std::launch::async, [&] {
    tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    return adb_start_server();
  });
  ASSERT_TRUE(eventually([&] { return tid.load() != 0 && thread_sleeps(tid.load()); }));
  auto t0 = Clock::now();
  EXPECT_EQ(adb_kill_server(), 0);
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), -1);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(check_device(), 0);
}

// A phone that asks to authenticate again while the server runs: the read thread repeats
// the handshake and streams work again afterwards.
TEST_F(AdbHost, PhoneAsksToAuthenticateAgain) {
  Behaviour b = known_key();
  b.reauth_command = "reauth";
  b.shell["echo ok"] = "ok\n";
  phone_on_tcp(b);
  ASSERT_EQ(adb_start_server(), 0);
  EXPECT_EQ(adb_connect("shell:reauth"), -1);
  ASSERT_TRUE(eventually([&] { return phone_->signatures_verified() == 2; }));
  ASSERT_TRUE(eventually([] { return check_device() == 1; }));
  std::string out;
  EXPECT_EQ(adb::shell("echo ok", out), 0);
  EXPECT_EQ(out, "ok\n");
}

TEST_F(AdbHost, StreamTableAndRefusedOpen) {
  phone_on_tcp(known_key());
  ASSERT_EQ(adb_start_server(), 0);
  EXPECT_EQ(adb_connect("bogus:"), -1) << "the phone answers OPEN with CLSE";
  std::vector<int> handles;
  for (int i = 0; i < ADB_STREAM_MAX; ++i) {
    handles.push_back(adb_connect("sync:"));
    ASSERT_GT(handles.back(), 0) << i;
  }
  EXPECT_EQ(adb_connect("sync:"), -1) << "the ninth stream";
  EXPECT_EQ(adb_close(handles[3]), 0);
  int again = adb_connect("sync:");
  EXPECT_GT(again, 0) << "a closed entry is free again";
  EXPECT_EQ(adb_read(handles[3], reinterpret_cast<uint8_t*>(&again), 1), -1) << "closed handle";
}

// Streams opened while the server stops: every open ends, none touches a released entry.
TEST_F(AdbHost, OpensRacingAStop) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    adb::Options o = adb_test::quick_options();
    o.close_wait_ms = 1;  // the fake phone does not answer a close
    adb::set_options(o);
    phone_on_tcp(known_key());
    ASSERT_EQ(adb_start_server(), 0);
    std::atomic<bool> stopped{false};
    std::atomic<int> opened{0};
    auto opener = std::async(std::launch::async, [&] {
      while (!stopped.load()) {
        int h = adb_connect("sync:");
        if (h > 0) {
          opened.fetch_add(1);
          adb_close(h);
        }
      }
    });
    ASSERT_TRUE(eventually([&] { return opened.load() > 3; }));
    EXPECT_EQ(adb_kill_server(), 0);
    stopped.store(true);
    opener.get();
  }
}

// While the server runs its carrier is neither changed nor used past the message reader.
TEST_F(AdbHost, RunningServerKeepsItsCarrier) {
  phone_on_tcp(known_key());
  uint8_t byte = 0;
  EXPECT_EQ(aoa_adb_read(&byte, 1), 0) << "no server";
  ASSERT_EQ(adb_start_server(), 0);
  EXPECT_EQ(adb_set_tcp_target("127.0.0.1:1"), -1);
  EXPECT_EQ(aoa_adb_read(&byte, 1), -1);
  EXPECT_EQ(aoa_adb_write(&byte, 1), -1);
  EXPECT_EQ(check_device(), 1) << "nothing was taken from or put into the message stream";
  adb_kill_server();
  EXPECT_EQ(adb_set_tcp_target("127.0.0.1:1"), 0);
}

TEST_F(AdbHost, ChunkedReadsAndSplitWrites) {
  Behaviour b = known_key();
  b.shell["big"] = std::string(4096, 'x');
  phone_on_tcp(b);
  ASSERT_EQ(adb_start_server(), 0);

  int h = adb_connect("shell:big");
  ASSERT_GT(h, 0);
  uint8_t piece[100];
  std::vector<int> lengths;
  for (int n, got = 0; (n = adb_read(h, piece, sizeof piece)) > 0;) {
    lengths.push_back(n);
    if ((got += n) == 4096) {
      EXPECT_EQ(adb_send_okay(h), 0);  // the chunk is taken whole
    }
  }
  ASSERT_EQ(lengths.size(), 41u);
  EXPECT_EQ(lengths.back(), 96) << "forty reads of 100 from one 4096-byte chunk, then 96";
  adb_close(h);

  // 10000 bytes on a sync stream, as one request the phone skips: WRTEs of 4096, 4096, 1808.
  int s = adb_connect("sync:");
  ASSERT_GT(s, 0);
  Bytes request;
  adb_test::wr32(request, adb_test::word("NOOP"));
  adb_test::wr32(request, 10000 - 8);
  request.resize(10000, 'n');
  size_t before = phone_->wrte_sizes().size();
  ASSERT_EQ(adb_writex(s, request.data(), static_cast<int>(request.size())), 0);
  auto sizes = phone_->wrte_sizes();
  EXPECT_EQ(std::vector<size_t>(sizes.begin() + before, sizes.end()),
            (std::vector<size_t>{4096, 4096, 1808}));
}

TEST_F(AdbHost, ShellOutputCutWithTotal) {
  for (bool close_with_last : {false, true}) {
    SCOPED_TRACE(close_with_last ? "CLSE right behind the last data" : "CLSE after the OKAY");
    TearDown();
    SetUp();
    Behaviour b = known_key();
    b.close_with_last_data = close_with_last;
    std::string text;
    for (int i = 0; text.size() < 10000; ++i) text += std::to_string(i) + "\n";
    text.resize(10000);
    b.shell["seq"] = text;
    b.shell["echo 'it'\\''s'"] = "it's\n";
    phone_on_tcp(b);
    ASSERT_EQ(adb_start_server(), 0);
    char out[4096];
    int total = 0;
    ASSERT_EQ(adb_shell3("seq", out, sizeof out, &total), 0);
    EXPECT_EQ(total, 10000);
    EXPECT_EQ(std::strlen(out), 4095u);
    EXPECT_EQ(std::string(out), text.substr(0, 4095));
    std::string all;
    ASSERT_EQ(adb::shell("echo " + adb::shell_quote("it's"), all), 0);
    EXPECT_EQ(all, "it's\n");
  }
  adb_kill_server();
  char out[16];
  EXPECT_EQ(adb_shell1("true", out, sizeof out), ADB_ERROR_OFFLINE);
}

// A command quiet for longer than any stream answer's time-out still has all its output
// read, piece by piece, and is not reported done before it ends.
TEST_F(AdbHost, ShellWaitsForASilentCommand) {
  adb::Options o = adb_test::quick_options();
  o.stream_wait_ms = 150;
  adb::set_options(o);
  Behaviour b = known_key();
  b.shell_silence_ms = 600;
  b.shell_empty_first = true;  // acknowledged, or the phone sends nothing more
  b.shell["sleep; echo late"] = "late\n" + std::string(5000, 'x');
  phone_on_tcp(b);
  ASSERT_EQ(adb_start_server(), 0);
  std::vector<std::string> pieces;
  ASSERT_EQ(adb::shell("sleep; echo late", [&](std::string_view p) { pieces.emplace_back(p); }), 0);
  ASSERT_EQ(pieces.size(), 2u) << "one piece per chunk, handed over as it arrives";
  EXPECT_EQ(pieces[0] + pieces[1], "late\n" + std::string(5000, 'x'));
  char out[16];
  int total = 0;
  ASSERT_EQ(adb_shell3("sleep; echo late", out, sizeof out, &total), 0);
  EXPECT_EQ(total, 5005);
  EXPECT_STREQ(out, "late\nxxxxxxxxxx");
}

// A phone that prints and then goes away: all it printed is handed over before the end
// is reported, even when the reader is slower than the read thread.
TEST_F(AdbHost, OutputBeforeTheHangUpIsDelivered) {
  Behaviour b = known_key();
  std::string text;
  for (int i = 0; text.size() < 50000; ++i) text += std::to_string(i) + "\n";
  text.resize(50000);
  b.shell["seq"] = text;
  b.hang_up_after_output = true;
  phone_on_tcp(b);
  ASSERT_EQ(adb_start_server(), 0);
  std::string got;
  int r = adb::shell("seq", [&](std::string_view piece) {
    // The first piece waits until the connection has ended: the rest is then queued only.
    if (got.empty()) {
      EXPECT_TRUE(eventually([] { return check_device() == 0; }));
    }
    got.append(piece);
  });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(adb::last_error().kind, adb::ErrorKind::kNoDevice);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

// A phone that vanishes in the middle of a push or a pull: one status and one message,
// whichever side notices first.
TEST_F(AdbHost, VanishingPhoneGivesOneStatus) {
  for (const char* what : {"push", "pull"}) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(std::string(what) + " round " + std::to_string(round));
      TearDown();
      SetUp();
      kslink::test::TempDir local;
      Behaviour b = known_key();
      b.vanish_after_wrtes = 6 + round;
      phone_on_tcp(b);
      Bytes data = usb_test::pattern(300000, 5);
      phone_->put_file("/data/local/tmp/big", data);
      spill(local.file("big"), data);
      ASSERT_EQ(adb_start_server(), 0);
      int r = std::string(what) == "push"
                  ? adb_push(local.file("big").c_str(), "/data/local/tmp/up", 0644)
                  : adb_pull("/data/local/tmp/big", local.file("down").c_str());
      EXPECT_EQ(r, -1);
      EXPECT_EQ(adb::last_error().kind, adb::ErrorKind::kNoDevice);
      EXPECT_EQ(adb::last_error().text, std::string("the phone went offline during the ") + what);
      EXPECT_FALSE(std::filesystem::exists(local.file("down")));
    }
  }
}

// The temporary file of a pull is a new file of a unique name: a link planted beside the
// destination is not followed, and nothing is left behind.
TEST_F(AdbHost, PullDoesNotFollowAPlantedLink) {
  kslink::test::TempDir local;
  phone_on_tcp(known_key());
  phone_->put_file("/sdcard/f", Bytes(5000, 4));
  ASSERT_EQ(adb_start_server(), 0);
  spill(local.file("victim"), Bytes(3, 1));
  for (const char* name : {"f.kslink-part", "f.tmp", "f.part"}) {
    std::filesystem::create_symlink(local.file("victim"), local.file(name));
  }
  ASSERT_EQ(adb_pull("/sdcard/f", local.file("f").c_str()), 0);
  EXPECT_EQ(slurp(local.file("victim")), Bytes(3, 1)) << "written through a planted link";
  EXPECT_FALSE(std::filesystem::is_symlink(local.file("f")));
  EXPECT_EQ(slurp(local.file("f")), Bytes(5000, 4));
  mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(local.file("f")).permissions(),
            static_cast<std::filesystem::perms>(0666 & ~mask));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(local.path())) ++entries;
  EXPECT_EQ(entries, 5u) << "victim, three links and the file";
}

// The operation's deadline bounds a stalled push (the write's answer and the status alike)
// and a connection that is never accepted.
TEST_F(AdbHost, DeadlineBoundsAStalledPushAndConnecting) {
  kslink::test::TempDir local;
  Behaviour b = known_key();
  b.stall_after_send_ms = 10000;
  phone_on_tcp(b);
  ASSERT_EQ(adb_start_server(), 0);
  adb::Options o = adb_test::quick_options();
  o.stream_wait_ms = 3000;
  o.deadline = Clock::now() + std::chrono::milliseconds(500);
  adb::set_options(o);
  spill(local.file("f"), usb_test::pattern(200000, 1));
  auto t0 = Clock::now();
  EXPECT_EQ(adb_push(local.file("f").c_str(), "/data/local/tmp/f", 0644), -1);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_EQ(adb::last_error().kind, adb::ErrorKind::kTimeout) << adb::last_error().text;
  adb_kill_server();
  phone_.reset();

  // A listener whose queue is full: further connections are never answered.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  o = adb_test::quick_options();
  o.attempt_timeout_ms = 1000;  // five attempts: 5 s without the deadline
  o.deadline = Clock::now() + std::chrono::milliseconds(300);
  adb::set_options(o);
  adb_set_tcp_target(target.c_str());
  t0 = Clock::now();
  EXPECT_EQ(adb_start_server(), -1);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_EQ(adb::last_error().kind, adb::ErrorKind::kTimeout) << adb::last_error().text;
  for (int f : fillers) ::close(f);
  ::close(listener);
}

// A request longer than the payload the phone announced is refused here, not sent to a
// phone that would drop the connection for it.
TEST_F(AdbHost, RequestsKeepToThePhonesLargestPayload) {
  Behaviour b = known_key();
  b.max_payload = 1024;
  phone_on_tcp(b);
  ASSERT_EQ(adb_start_server(), 0);
  std::string out;
  EXPECT_EQ(adb::shell("echo " + std::string(2000, 'a'), out), -1);
  EXPECT_NE(adb::last_error().text.find("too long"), std::string::npos) << adb::last_error().text;
  EXPECT_EQ(check_device(), 1) << "the connection is still up";
}

// A phone that closes the sync stream instead of taking the data: the message says so.
TEST_F(AdbHost, StreamClosedInTheMiddleOfAPush) {
  kslink::test::TempDir local;
  Behaviour b = known_key();
  b.close_mid_push = true;
  phone_on_tcp(b);
  ASSERT_EQ(adb_start_server(), 0);
  spill(local.file("f"), Bytes(100000, 2));
  EXPECT_EQ(adb_push(local.file("f").c_str(), "/data/local/tmp/f", 0644), -1);
  EXPECT_EQ(adb::last_error().kind, adb::ErrorKind::kPhoneFail);
  EXPECT_EQ(adb::last_error().text, "failed to copy '" + local.file("f") +
                                        "' to '/data/local/tmp/f': the phone closed the stream");
  EXPECT_EQ(check_device(), 1);
}

TEST_F(AdbHost, CaptureServerStartAndProcessId) {
  struct Case {
    const char* ps;
    int count;
    int pid;
  };
  const Case cases[] = {
      {"shell     4321  1 ooomserver\nshell     4400  1 ooomserver\n", 1, 4321},
      {"", 0, 0},
      {"shell notanumber\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ps);
    TearDown();
    SetUp();
    Behaviour b = known_key();
    b.shell["ps | grep ooomserver"] = c.ps;
    phone_on_tcp(b);
    ASSERT_EQ(adb_start_server(), 0);
    int* pids = nullptr;
    EXPECT_EQ(aoa_adb_ooomserver_pids(&pids), c.count);
    if (c.count > 0) {
      ASSERT_NE(pids, nullptr);
      EXPECT_EQ(pids[0], c.pid);
    }
  }
  EXPECT_EQ(aoa_adb_shell_start_ooomserver(nullptr), -1);
  EXPECT_EQ(aoa_adb_shell_start_ooomserver("/data/local/tmp/ooomserver4.4"), 0);
  EXPECT_EQ(phone_->opened().back(), "shell:'/data/local/tmp/ooomserver4.4'&");
}

TEST_F(AdbHost, PushAndPull) {
  kslink::test::TempDir local;
  Behaviour b = known_key();
  b.dirs.push_back("/sdcard");
  phone_on_tcp(b);
  ASSERT_EQ(adb_start_server(), 0);

  spill(local.file("tool.bin"), Bytes(3000, 7));
  ASSERT_EQ(adb_push(local.file("tool.bin").c_str(), "/data/local/tmp", 0755), 0);
  auto files = phone_->files();
  ASSERT_TRUE(files.count("/data/local/tmp/tool.bin")) << "a folder target takes the base name";
  EXPECT_EQ(files["/data/local/tmp/tool.bin"].mode & 07777, 0755u);
  EXPECT_NE(files["/data/local/tmp/tool.bin"].mtime, 0u);

  spill(local.file("empty"), {});
  ASSERT_EQ(adb_push(local.file("empty").c_str(), "/sdcard/empty", 0), 0);
  files = phone_->files();
  ASSERT_TRUE(files.count("/sdcard/empty"));
  EXPECT_TRUE(files["/sdcard/empty"].data.empty());
  EXPECT_EQ(files["/sdcard/empty"].mode & 0xF000, 0x8000u) << "mode 0: the local file's";

  EXPECT_EQ(adb_push(local.path().c_str(), "/sdcard/x", 0), -1) << "a local folder";
  EXPECT_EQ(adb_push(local.file("missing").c_str(), "/sdcard/x", 0), -1);

  phone_->put_file("/sdcard/photo", Bytes(70000, 9));
  ASSERT_EQ(adb_pull("/sdcard/photo", local.path().c_str()), 0);
  EXPECT_EQ(slurp(local.file("photo")), Bytes(70000, 9)) << "a folder target takes the base name";
  EXPECT_EQ(adb_pull("/sdcard/none", local.file("none").c_str()), -1);
  EXPECT_EQ(adb::last_error().kind, adb::ErrorKind::kPhoneFail);
  EXPECT_EQ(adb_pull("/sdcard", local.file("dir").c_str()), -1) << "not a file";
  EXPECT_FALSE(std::filesystem::exists(local.file("dir")));
}

// Lengths from the phone are checked before use: a pull fails cleanly and the transport
// stays up, or, for a message above the negotiated payload, the connection ends.
TEST_F(AdbHost, HostileLengthsFromThePhone) {
  struct Case {
    const char* name;
    const char* id;
    uint32_t count;
    adb::ErrorKind kind;
  };
  const Case cases[] = {
      {"DATA above 65536", "DATA", 65537, adb::ErrorKind::kOther},
      {"FAIL text of 1 GiB", "FAIL", 1u << 30, adb::ErrorKind::kPhoneFail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    kslink::test::TempDir local;
    Behaviour b = known_key();
    b.recv_reply_id = c.id;
    b.recv_reply_count = c.count;
    phone_on_tcp(b);
    phone_->put_file("/sdcard/f", Bytes(10, 1));
    ASSERT_EQ(adb_start_server(), 0);
    EXPECT_EQ(adb_pull("/sdcard/f", local.file("f").c_str()), -1);
    EXPECT_EQ(adb::last_error().kind, c.kind);
    EXPECT_FALSE(std::filesystem::exists(local.file("f")));
    EXPECT_EQ(check_device(), 1);
  }

  TearDown();
  SetUp();
  Behaviour b = known_key();
  b.max_payload = 8192;  // the phone ignores the host's 4096
  b.shell["big"] = std::string(6000, 'b');
  phone_on_tcp(b);
  ASSERT_EQ(adb_start_server(), 0);
  std::string out;
  EXPECT_EQ(adb::shell("big", out), -1);
  EXPECT_EQ(adb::last_error().kind, adb::ErrorKind::kNoDevice);
  EXPECT_TRUE(eventually([] { return check_device() == 0; }));
}

TEST_F(AdbHost, PushFailAfterDoneCarriesTheText) {
  kslink::test::TempDir local;
  Behaviour b = known_key();
  b.fail_after_done = "Read-only file system";
  phone_on_tcp(b);
  ASSERT_EQ(adb_start_server(), 0);
  spill(local.file("f"), Bytes(10, 1));
  EXPECT_EQ(adb_push(local.file("f").c_str(), "/data/local/tmp/f", 0), -1);
  EXPECT_EQ(adb::last_error().kind, adb::ErrorKind::kPhoneFail);
  EXPECT_EQ(adb::last_error().text, "Read-only file system");
  EXPECT_EQ(check_device(), 1) << "the transport survives a failed push";
}

// Every size around the packet, WRTE and DATA boundaries, over both carriers; checked by
// MD5 of what the phone stored, and pulled back.
TEST_F(AdbHost, PushSizesOverBothCarriers) {
  const size_t sizes[] = {0, 1, 504, 4095, 4096, 4097, 65527, 65528, 65536, 65537, 5 * 65536};
  for (bool usb : {false, true}) {
    SCOPED_TRACE(usb ? "usb" : "tcp");
    TearDown();
    SetUp();
    kslink::test::TempDir local;
    usb ? phone_on_usb(known_key()) : phone_on_tcp(known_key());
    ASSERT_EQ(adb_start_server(), 0);
    for (size_t size : sizes) {
      Bytes data = usb_test::pattern(size, size);
      std::string name = "f" + std::to_string(size);
      spill(local.file(name), data);
      ASSERT_EQ(adb_push(local.file(name).c_str(), ("/data/local/tmp/" + name).c_str(), 0644), 0)
          << size;
      EXPECT_EQ(md5(phone_->files()["/data/local/tmp/" + name].data), md5(data)) << size;
      ASSERT_EQ(adb_pull(("/data/local/tmp/" + name).c_str(), local.file("back").c_str()), 0);
      EXPECT_EQ(md5(slurp(local.file("back"))), md5(data)) << size;
    }
    EXPECT_NE(adb::last_stats_line().find(" bytes in "), std::string::npos);
  }
}

// A phone that stops reading in the middle of a write: the bytes it took before the
// time-out are not sent again, so the file arrives intact.
TEST_F(AdbHost, UsbWriteGoesOnAfterAPartialTimeOut) {
  kslink::test::TempDir local;
  Behaviour b = known_key();
  b.stall_after_send_ms = 250;  // more than one attempt (100 ms), less than five
  phone_on_usb(b);
  ASSERT_EQ(adb_start_server(), 0);
  bus_->set_queue_limit(1024);  // a 4096-byte payload then fits only in part
  Bytes data = usb_test::pattern(20000, 3);
  spill(local.file("f"), data);
  ASSERT_EQ(adb_push(local.file("f").c_str(), "/data/local/tmp/f", 0644), 0);
  EXPECT_EQ(md5(phone_->files()["/data/local/tmp/f"].data), md5(data));
}

TEST_F(AdbHost, WaitsEndWhenStoppedOrUnplugged) {
  for (bool unplugging : {false, true}) {
    SCOPED_TRACE(unplugging ? "phone unplugged" : "server stopped");
    TearDown();
    SetUp();
    phone_on_usb(known_key());
    ASSERT_EQ(adb_start_server(), 0);
    adb::Options o = adb_test::quick_options();
    o.stream_wait_ms = 60000;
    adb::set_options(o);
    int h = adb_connect("sync:");
    ASSERT_GT(h, 0);
    auto reader = std::async(std::launch::async, [h] {
      uint8_t b[8];
      return adb_read(h, b, sizeof b);
    });
    ASSERT_TRUE(usb_test::wait_for_waiting(device_, 1));
    auto t0 = Clock::now();
    unplugging ? unplug() : (void)adb_kill_server();
    EXPECT_EQ(reader.get(), -1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(eventually([] { return check_device() == 0; }));
  }
}

TEST_F(AdbHost, OpenPhoneWithoutAdbInterface) {
  EXPECT_EQ(if_usb_open_phone_with_adb(3), KSLINK_ERROR_USB);
  phone_on_usb(known_key());
  phone_.reset();
  adb::reset();
  model_ = std::make_shared<usb_test::TestModel>();
  model_->config_.interfaces.resize(1);  // no 0xFF/0x42 interface
  model_->set_control([](const usb::ControlSetup&, std::span<uint8_t> data) {
    data[0] = 2;
    data[1] = 0;
    return 2;
  });
  unplug();
  device_ = bus_->attach(model_);
  ASSERT_EQ(if_usb_get_aoa_phone_list(nullptr), 1);
  EXPECT_EQ(if_usb_open_phone_with_adb(0), KSLINK_ERROR_NO_ADB);
}

}  // namespace
