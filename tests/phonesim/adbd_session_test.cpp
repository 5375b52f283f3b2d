// The phone's adbd over TCP, driven by the tests' own ADB host: the handshakes, streams
// with their flow control, and the sync service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "phonesim/adbd.h"
#include "phonesim/adbd_keys.h"
#include "phonesim/adbd_package.h"
#include "phonesim/adbd_system.h"
#include "tests/phonesim/adb_test_host.h"

namespace phonesim_test {
namespace {

using phonesim::Adbd;
using phonesim::AdbdSystem;
using phonesim::KeyDecision;

using Clock = std::chrono::steady_clock;

// Runs the phone's ADB daemon on a loopback port, talks to it as a host would, and checks both the
// messages that come back and the state left in the simulated phone. The fixture shares one
// AdbdSystem with the daemon: a test seeds keys, files or the user's decision there, drives a
// TestHost over TCP, then inspects the same object. A host has to finish the handshake before it
// opens a stream, and it tracks just the latest stream it opened. The sync tests add a second
// layer, building requests with request() and push() and sending them as stream data.
EVP_PKEY* test_key() {
  static phonesim::adbd::EvpKey key = phonesim::adbd::generate_host_key();
  return key.get();
}

// A second key pair, made on the first call and owned by the static, so later calls return the
// same pointer. Registering one key and signing with the other gives a well-formed signature that
// the phone has to reject.
EVP_PKEY* other_key() {
  static phonesim::adbd::EvpKey key = phonesim::adbd::generate_host_key();
  return key.get();
}

// Members are destroyed in reverse order: the daemon goes first, then the system, and shell_host_
// last.
class AdbdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system = std::make_shared<AdbdSystem>();
    adbd = std::make_unique<Adbd>(system);
    // Port 0 lets the OS pick a free one, so parallel runs do not collide; host() asks port() for
    // the number. A failed listen gives -1.
    ASSERT_GT(adbd->listen(0), 0);
  }

  // Each call is a new TCP connection with no handshake done. The checks here are EXPECT because
  // gtest's ASSERT macros need a function returning void.
  std::unique_ptr<TestHost> host() {
    auto carrier = std::make_unique<TcpCarrier>(adbd->port());
    EXPECT_TRUE(carrier->connected());
    return std::make_unique<TestHost>(std::move(carrier));
  }

  // A host whose key the phone knows, online.
  std::unique_ptr<TestHost> online_host() {
    // With the key registered first, connect() gets in by its signature alone and the user's
    // decision plays no part.
    system->register_key(*phonesim::adbd::public_key_from_evp(test_key()));
    auto h = host();
    EXPECT_TRUE(h->connect(test_key()));
    return h;
  }

  // The output of a command run on one connection kept for the test's shell commands.
  std::string shell(const std::string& command) {
    if (!shell_host_) shell_host_ = online_host();
    EXPECT_NE(shell_host_->open("shell:" + command), 0u);
    // Reading up to the CLSE also leaves the connection empty for the next call, whose open()
    // takes the very next message as its answer. On a time-out the fallback text shows up in the
    // failed comparison.
    return shell_host_->read_to_close().value_or("<no close>");
  }

  std::unique_ptr<TestHost> shell_host_;

  std::shared_ptr<AdbdSystem> system;
  std::unique_ptr<Adbd> adbd;
};

// Handshakes: what the phone answers to each step and whether the key is then known.
TEST_F(AdbdTest, HandshakeAnswersByWhatThePhoneKnows) {
  struct Case {
    const char* name;
    bool known;
    KeyDecision decision;
    int delay_ms;
    bool online;
  };
  // The known key is paired with kRefuse on purpose: it can come online only if the phone never
  // asks the user.
  const Case cases[] = {
      {"known key", true, KeyDecision::kRefuse, 0, true},
      {"unknown key accepted", false, KeyDecision::kAccept, 0, true},
      {"unknown key accepted after a delay", false, KeyDecision::kAcceptAfterDelay, 300, true},
      {"unknown key refused", false, KeyDecision::kRefuse, 0, false},
  };
  const auto pub = *phonesim::adbd::public_key_from_evp(test_key());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One daemon serves all the cases, so keys stored by an earlier accepted case have to go, or
    // the refused case would find its key known.
    system->reset();
    if (c.known) system->register_key(pub);
    system->set_key_decision(c.decision, c.delay_ms);
    auto h = host();
    const auto start = Clock::now();
    // The 1000 ms apply to each wait for a message, not to the whole handshake. They must stay
    // well above the 300 ms delay, and a refused key may use them up in full.
    const auto banner = h->connect(test_key(), 1000);
    EXPECT_EQ(banner.has_value(), c.online);
    if (banner) {
      EXPECT_EQ(banner->rfind("device::", 0), 0u) << *banner;
      EXPECT_NE(banner->find("ro.product.model=SimPhone;"), std::string::npos) << *banner;
      EXPECT_EQ(h->max_payload(), system->config().max_payload);
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.delay_ms));
    }
    // Accepting the prompt also stores the key, so an accepted unknown key ends with one entry,
    // like the known one.
    EXPECT_EQ(system->registered_keys().size(), c.online ? 1u : 0u);
  }
}

// Three signatures are tried on one connection, each made for the latest token. The first two fail
// and bring a new AUTH, which shows that a failure neither ends the connection nor leaves the old
// token valid.
TEST_F(AdbdTest, WrongSignatureGetsANewTokenNotAConnection) {
  system->register_key(*phonesim::adbd::public_key_from_evp(other_key()));
  auto h = host();
  h->send_cnxn();
  auto token = h->recv();
  ASSERT_TRUE(token);
  ASSERT_EQ(token->command, kAuth);
  ASSERT_EQ(token->payload.size(), 20u);
  // A signature by a key the phone does not know, then a broken one by the known key.
  h->send(kAuth, 2, 0, phonesim::adbd::sign_token(test_key(), token->payload));
  auto second = h->recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->command, kAuth);
  EXPECT_NE(second->payload, token->payload);
  auto bad = phonesim::adbd::sign_token(other_key(), second->payload);
  // Flipping one bit keeps the length right, so the refusal has to come from verifying the
  // signature and not from a size check.
  bad[100] ^= 1;
  h->send(kAuth, 2, 0, bad);
  auto third = h->recv();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->command, kAuth);
  // The right signature now connects.
  h->send(kAuth, 2, 0, phonesim::adbd::sign_token(other_key(), third->payload));
  auto cnxn = h->recv();
  ASSERT_TRUE(cnxn);
  EXPECT_EQ(cnxn->command, kCnxn);
}

TEST_F(AdbdTest, ASignatureCountsForItsOwnTokenOnlyOnce) {
  system->register_key(*phonesim::adbd::public_key_from_evp(test_key()));
  auto first = host();
  first->send_cnxn();
  auto token = first->recv();
  ASSERT_TRUE(token);
  const auto signature = phonesim::adbd::sign_token(test_key(), token->payload);
  // Played back on another connection, or before any token, it opens nothing.
  auto replay = host();
  // No CNXN was sent on this connection, so no token is outstanding. The phone stays silent but
  // keeps the connection, as the CNXN below still gets an answer.
  replay->send(kAuth, 2, 0, signature);
  EXPECT_FALSE(replay->recv(300));
  replay->send_cnxn();
  auto other = replay->recv();
  ASSERT_TRUE(other);
  replay->send(kAuth, 2, 0, signature);
  auto answer = replay->recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->command, kAuth);
  // The signature belongs to the first connection's token, so the phone answers with yet another
  // token instead of its CNXN.
  EXPECT_NE(answer->payload, other->payload);
}

TEST_F(AdbdTest, StopWakesAPendingUserDecision) {
  // The 60 s delay is far above the 2 s allowed for stop() below, so waiting the decision out
  // would fail the test.
  system->set_key_decision(KeyDecision::kAcceptAfterDelay, 60000);
  auto h = host();
  h->send_cnxn();
  auto token = h->recv();
  ASSERT_TRUE(token);
  h->send(kAuth, 2, 0, phonesim::adbd::sign_token(test_key(), token->payload));
  // The signature by an unknown key is answered by a second AUTH; only after that does the host
  // offer its public key, which starts the user's decision.
  ASSERT_TRUE(h->recv());
  std::string text =
      phonesim::adbd::public_key_text(*phonesim::adbd::public_key_from_evp(test_key()));
  text.push_back('\0');
  h->send(kAuth, 3, 0, bytes_of(text));
  EXPECT_FALSE(h->recv(200));  // the user has not answered yet
  const auto start = Clock::now();
  adbd->stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // A decision cut short by stop() must not count as acceptance, so the offered key is not stored.
  EXPECT_TRUE(system->registered_keys().empty());
}

TEST_F(AdbdTest, ServesManyConnectionsAndStopsThemAll) {
  Adbd second(system);
  EXPECT_EQ(second.listen(adbd->port()), -1);  // the port is taken
  std::vector<std::unique_ptr<TestHost>> hosts;
  for (int i = 0; i < 4; ++i) {
    hosts.push_back(online_host());
    // The long sleep keeps a running command on every connection while stop() is called, so
    // stopping has to end them and not wait for them.
    ASSERT_NE(hosts.back()->open("shell:sleep 60"), 0u);
  }
  EXPECT_EQ(adbd->connection_count(), 4u);
  const auto start = Clock::now();
  adbd->stop();
  // The second call checks that stopping a stopped daemon does no harm.
  adbd->stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  for (auto& h : hosts) EXPECT_FALSE(h->recv(1000));  // closed, nothing more
  EXPECT_FALSE(TcpCarrier(adbd->port()).connected());
}

TEST_F(AdbdTest, StreamsOpenRunAndClose) {
  auto h = online_host();
  EXPECT_EQ(h->open("bogus:"), 0u);  // refused with CLSE
  ASSERT_NE(h->open("shell:echo hi; getprop ro.product.model"), 0u);
  EXPECT_EQ(h->read_to_close(), "hi\nSimPhone\n");
  // Eight and more streams at once, each answered.
  std::vector<std::pair<uint32_t, uint32_t>> ids;
  for (int i = 0; i < 10; ++i) {
    ASSERT_NE(h->open("shell:sleep 5"), 0u) << i;
    // TestHost remembers only its latest stream, so the id pairs are kept here to close all ten
    // later.
    ids.push_back({h->local(), h->remote()});
  }
  EXPECT_EQ(system->shell_commands().back(), "sleep 5");
  // The host closes them; each is answered with CLSE.
  for (auto [local, remote] : ids) h->send(kClse, local, remote);
  int closes = 0;
  while (closes < 10) {
    auto m = h->recv();
    ASSERT_TRUE(m);
    // Only CLSE messages are counted; others are passed over. A missing one makes recv() time out
    // and fails the assertion above, so the loop cannot hang.
    closes += m->command == kClse;
  }
  // Their commands ended as on a hang-up.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // The CLSE messages say nothing about the process table, so it is polled until the deadline
  // instead of being looked at once.
  auto sleeping = [&] {
    const auto list = system->processes().list();
    return std::any_of(list.begin(), list.end(), [](const auto& p) { return p.name == "sleep"; });
  };
  while (sleeping() && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(sleeping());
}

TEST_F(AdbdTest, AnInteractiveShellRunsEachLine) {
  auto h = online_host();
  ASSERT_NE(h->open("shell:"), 0u);
  // The first line is complete and runs at once; the trailing "echo " has no newline and must be
  // held until the next write turns it into "echo c". Reading exactly four bytes also shows that
  // no prompt or echoed input comes before the output.
  ASSERT_TRUE(h->write(bytes_of("echo a; echo b\necho ")));
  EXPECT_EQ(h->read_bytes(4), "a\nb\n");
  ASSERT_TRUE(h->write(bytes_of("c\n")));
  EXPECT_EQ(h->read_bytes(2), "c\n");
  h->close();
  EXPECT_TRUE(h->read_to_close());
}

// The host's CNXN announced a payload of 4096, so 10000 bytes have to arrive as 4096 + 4096 +
// 1808, each piece held back until the one before has its OKAY.
TEST_F(AdbdTest, OutputWaitsForTheHostsOkay) {
  std::string big(10000, 'x');
  system->write_file("/data/local/tmp/big", bytes_of(big));
  auto h = online_host();
  ASSERT_NE(h->open("shell:cat /data/local/tmp/big"), 0u);
  std::vector<size_t> pieces;
  while (true) {
    auto m = h->recv();
    ASSERT_TRUE(m);
    if (m->command == kClse) break;
    ASSERT_EQ(m->command, kWrte);
    pieces.push_back(m->payload.size());
    // Nothing more comes before the OKAY but, after the last piece, the phone's CLSE.
    if (auto early = h->recv(100)) {
      EXPECT_EQ(early->command, kClse);
      EXPECT_EQ(pieces.size(), 3u);
      // The phone may send its CLSE without waiting for the last OKAY. It has been consumed here,
      // so the loop must end now; otherwise the CLSE arrives as the next message at the top.
      break;
    }
    h->send(kOkay, h->local(), h->remote());
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{4096, 4096, 1808}));

  // With the knob, above the host's 4096 in one piece.
  system->set_oversized_writes(true);
  ASSERT_NE(h->open("shell:cat /data/local/tmp/big"), 0u);
  auto m = h->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload.size(), 10000u);
}

TEST_F(AdbdTest, ProtocolFaultsEndTheStreamOrConnection) {
  {
    // A second WRTE before the phone's OKAY closes the stream.
    auto h = online_host();
    ASSERT_NE(h->open("exec:sleep 5"), 0u);
    h->send(kWrte, h->local(), h->remote(), bytes_of("a"));
    h->send(kWrte, h->local(), h->remote(), bytes_of("b"));
    bool closed = false;
    while (!closed) {
      // An OKAY for the first WRTE may come before the CLSE, so messages are read until the stream
      // is closed.
      auto m = h->recv();
      ASSERT_TRUE(m);
      closed = m->command == kClse;
    }
  }
  {
    // A payload above the phone's maximum ends the connection.
    auto h = online_host();
    std::vector<uint8_t> huge(system->config().max_payload + 1, 'z');
    h->send(kWrte, 1, 1, huge);
    while (h->recv(2000)) {
    }
    // A send on a connection the peer has closed can still succeed locally, so either a failed
    // send or the lack of a reply counts as ended.
    EXPECT_FALSE(h->send(kOpen, 9, 0, bytes_of("shell:echo\0")) && h->recv(500));
  }
}

TEST_F(AdbdTest, ExecReadsTheStreamAsInput) {
  // A streamed install, as a standard client does it with the "cmd" feature.
  const auto apk =
      phonesim::make_stand_in_apk({.package = "com.example.streamed", .version_code = 3}, 20000);
  auto h = online_host();
  // The -S size tells the installer where the package ends, so it can answer while the stream is
  // still open. The quotes around install check that the command line is parsed as a shell would.
  ASSERT_NE(h->open("exec:cmd package 'install' -S " + std::to_string(apk.size())), 0u);
  ASSERT_TRUE(h->write(apk));
  EXPECT_EQ(h->read_to_close(), "Success\n");
  EXPECT_TRUE(system->packages().find("com.example.streamed"));
  EXPECT_EQ(system->read_file("/data/app/com.example.streamed-1/base.apk"), apk);
}

TEST_F(AdbdTest, PackageManagerInstallsListsAndRemoves) {
  phonesim::PackageManifest m{.package = "com.example.app",
                              .version_code = 40,
                              .version_name = "1.0",
                              .min_sdk = 21,
                              .accessory_manufacturer = "Maker",
                              .accessory_model = "Model"};
  const auto apk = phonesim::make_stand_in_apk(m, 3000);
  system->write_file("/data/local/tmp/app.apk", apk);
  auto old_sdk = m;
  old_sdk.package = "com.example.new";
  // One above is not needed: any minimum over the phone's level 28 is refused, and 30 shows up in
  // the expected message.
  old_sdk.min_sdk = 30;
  system->write_file("/data/local/tmp/new.apk", phonesim::make_stand_in_apk(old_sdk));
  system->write_file("/data/local/tmp/junk.apk", std::vector<uint8_t>{1, 2, 3});
  auto older = m;
  older.version_code = 39;
  system->write_file("/data/local/tmp/older.apk", phonesim::make_stand_in_apk(older));

  struct Case {
    const char* command;
    const char* out;
  };
  // The order matters, as every command acts on what the ones before left: the downgrade needs
  // version 40 installed, and the second uninstall fails because the first one worked.
  const Case cases[] = {
      {"pm list packages", ""},
      {"pm install /data/local/tmp/app.apk", "Success\n"},
      {"pm install -r '/data/local/tmp/app.apk'", "Success\n"},
      {"pm list packages; pm list packages other", "package:com.example.app\n"},
      {"pm path com.example.app", "package:/data/app/com.example.app-1/base.apk\n"},
      {"dumpsys package com.example.app | grep versionCode",
       "    versionCode=40 minSdk=21 targetSdk=21\n"},
      {"pm install /data/local/tmp/older.apk", "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n"},
      {"pm install /data/local/tmp/new.apk",
       "Failure [INSTALL_FAILED_OLDER_SDK: Requires newer sdk version #30 (current version is "
       "#28)]\n"},
      {"pm install /data/local/tmp/junk.apk",
       "Failure [INSTALL_FAILED_INVALID_APK: not a package]\n"},
      {"pm install /data/local/tmp/none.apk",
       "Error: Unable to open file: /data/local/tmp/none.apk\nConsider using a file under "
       "/data/local/tmp/\n"},
      {"am start -n com.example.app/.Main", "Starting: Intent { cmp=com.example.app/.Main }\n"},
      {"pm uninstall com.example.app", "Success\n"},
      {"pm uninstall com.example.app", "Failure [DELETE_FAILED_INTERNAL_ERROR]\n"},
      {"dumpsys package com.example.app | grep versionCode", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shell(c.command), c.out) << c.command;
  EXPECT_EQ(system->activity_starts(), std::vector<std::string>{"com.example.app/.Main"});
  EXPECT_FALSE(system->stat("/data/app/com.example.app-1"));
}

// Sync requests of the tests' own encoding.
std::vector<uint8_t> request(uint32_t id, std::string_view text) {
  // The layout is a 4-byte id, a 4-byte little-endian length and the text without a final NUL. For
  // example, kStat with "/a" gives the letters STAT, then 02 00 00 00, then the two characters.
  std::vector<uint8_t> v;
  put_le(v, id);
  put_le(v, static_cast<uint32_t>(text.size()));
  v.insert(v.end(), text.begin(), text.end());
  return v;
}

// Each value is its four ASCII letters read as a little-endian number, so put_le() sends them in
// reading order: 0x444E4553 goes out as 53 45 4E 44, "SEND".
constexpr uint32_t kSend = 0x444E4553, kData = 0x41544144, kDone = 0x454E4F44, kRecv = 0x56434552,
                   kStat = 0x54415453, kList = 0x5453494C, kQuit = 0x54495551;

// SEND of `data` in DATA chunks of at most `chunk` bytes; the phone's reply: "OKAY" or
// "FAIL:<text>", or "" when the stream ended without one.
std::string push(TestHost& h, const std::string& path, uint32_t mode, uint32_t mtime,
                 std::span<const uint8_t> data, size_t chunk = 65536) {
  // The mode travels as decimal text after the comma, so octal 0100644 is sent as 33188.
  std::vector<uint8_t> msg = request(kSend, path + "," + std::to_string(mode));
  // Empty data sends no DATA chunk at all, just SEND and DONE, which must still create the file.
  for (size_t pos = 0; pos < data.size(); pos += chunk) {
    const size_t n = std::min(chunk, data.size() - pos);
    put_le(msg, kData);
    put_le(msg, static_cast<uint32_t>(n));
    msg.insert(msg.end(), data.begin() + pos, data.begin() + pos + n);
  }
  put_le(msg, kDone);
  // DONE has no body; the field that holds a length elsewhere carries the modification time.
  put_le(msg, mtime);
  // The whole request is one run of bytes that write() cuts at the phone's payload size, so chunk
  // headers can fall anywhere within a WRTE or across two.
  if (!h.write(msg)) return "";
  const auto head = h.read_bytes(8);
  if (!head) return "";
  const std::string id = head->substr(0, 4);
  if (id != "FAIL") return id;
  return "FAIL:" +
         h.read_bytes(le32(reinterpret_cast<const uint8_t*>(head->data()) + 4)).value_or("");
}

TEST_F(AdbdTest, SyncPushKeepsBytesModeAndTime) {
  auto h = online_host();
  ASSERT_NE(h->open("sync:"), 0u);
  // The sizes sit on both sides of 4096 and of the 65536 chunk limit. 65528 bytes plus the 8-byte
  // DATA header make exactly 65536, and 65537 needs a second chunk of one byte. All pushes share
  // one stream, so the service has to be ready for the next SEND after each OKAY.
  for (size_t size : {0, 1, 504, 4095, 4096, 4097, 65527, 65528, 65536, 65537, 5 * 65536}) {
    std::vector<uint8_t> data(size);
    // Adding the size shifts the pattern from file to file, so most leftovers of an earlier push
    // would show.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + size);
    const std::string path = "/data/local/tmp/f" + std::to_string(size);
    ASSERT_EQ(push(*h, path, 0100700, 1234567 + static_cast<uint32_t>(size), data), "OKAY") << size;
    EXPECT_EQ(system->read_file(path), data) << size;
    const auto info = system->stat(path);
    EXPECT_EQ(info->mode, 0100700u);
    EXPECT_EQ(info->mtime, 1234567 + size);
  }
  h->write(request(kQuit, ""));
  EXPECT_TRUE(h->read_to_close());
}

TEST_F(AdbdTest, SyncStatListAndPull) {
  std::vector<uint8_t> data(150000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i >> 3);
  // Only the permission bits are given; the phone adds the regular-file type, so STAT below
  // reports 0100640.
  system->write_file("/data/local/tmp/pull.bin", data, 0640, 777);
  auto h = online_host();
  ASSERT_NE(h->open("sync:"), 0u);

  ASSERT_TRUE(h->write(request(kStat, "/data/local/tmp/pull.bin")));
  // A STAT reply is 16 bytes: the id, then mode, size and time as 32-bit little-endian words.
  auto stat = h->read_bytes(16);
  ASSERT_TRUE(stat);
  const auto* s = reinterpret_cast<const uint8_t*>(stat->data());
  EXPECT_EQ(stat->substr(0, 4), "STAT");
  EXPECT_EQ(le32(s + 4), 0100640u);
  EXPECT_EQ(le32(s + 8), 150000u);
  EXPECT_EQ(le32(s + 12), 777u);
  ASSERT_TRUE(h->write(request(kStat, "/data/local/tmp/none")));
  // A missing file is no failure for STAT: the three words are zero and the service goes on.
  EXPECT_EQ(h->read_bytes(16), std::string("STAT") + std::string(12, '\0'));

  ASSERT_TRUE(h->write(request(kList, "/data/local/tmp")));
  // An entry has a fixed part of 20 bytes, with the name's length at offset 16, followed by the
  // name itself.
  auto dent = h->read_bytes(20);
  ASSERT_TRUE(dent);
  EXPECT_EQ(dent->substr(0, 4), "DENT");
  EXPECT_EQ(h->read_bytes(le32(reinterpret_cast<const uint8_t*>(dent->data()) + 16)), "pull.bin");
  // The DONE that ends a listing is as long as an entry's fixed part. All 20 bytes have to be
  // read, or the next reply would be taken from the wrong offset.
  EXPECT_EQ(h->read_bytes(20)->substr(0, 4), "DONE");

  ASSERT_TRUE(h->write(request(kRecv, "/data/local/tmp/pull.bin")));
  std::vector<uint8_t> got;
  while (true) {
    auto head = h->read_bytes(8);
    ASSERT_TRUE(head);
    const uint32_t n = le32(reinterpret_cast<const uint8_t*>(head->data()) + 4);
    if (head->substr(0, 4) == "DONE") break;
    ASSERT_EQ(head->substr(0, 4), "DATA");
    // With this limit the 150000 bytes need at least three chunks, since two hold 131072.
    ASSERT_LE(n, 65536u);
    auto bytes = h->read_bytes(n);
    got.insert(got.end(), bytes->begin(), bytes->end());
  }
  EXPECT_EQ(got, data);
}

TEST_F(AdbdTest, SyncErrorsAnswerFailWithText) {
  system->write_file("/data/local/tmp/file", std::vector<uint8_t>{1});
  const std::vector<uint8_t> one = {7};
  struct Case {
    const char* name;
    std::vector<uint8_t> request;  // empty: a push of `one` to `path`
    std::string path;
    const char* reply;
  };
  std::vector<uint8_t> oversized = request(kSend, "/data/local/tmp/x,33188");
  put_le(oversized, kData);
  // Only the header is sent, announcing one byte above the limit, so the phone has to refuse on
  // the length alone without waiting for data.
  put_le(oversized, 65537);
  const Case cases[] = {
      {"missing folder",
       {},
       "/data/local/tmp/no/such/f",
       "FAIL:couldn't create file: No such file or directory"},
      {"a folder", {}, "/data/local/tmp", "FAIL:couldn't create file: Is a directory"},
      {"under a file", {}, "/data/local/tmp/file/x", "FAIL:couldn't create file: Not a directory"},
      {"relative", {}, "tmp/x", "FAIL:path must be absolute: tmp/x"},
      {"pull of a missing file", request(kRecv, "/data/local/tmp/none"), "",
       "FAIL:open failed: No such file or directory"},
      {"long path", request(kStat, std::string(1025, 'a')), "", "FAIL:path too long: 1025 bytes"},
      {"DATA above 65536", oversized, "", "FAIL:data too large: 65537 bytes"},
      {"unknown request", request(0x58585858, ""), "", "FAIL:unknown sync command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FAIL ends the sync service, so each case gets a connection and stream of its own.
    auto h = online_host();
    ASSERT_NE(h->open("sync:"), 0u);
    std::string reply;
    if (c.request.empty()) {
      reply = push(*h, c.path, 0100644, 1, one);
    } else {
      // The piece size is above every request in the table, so each goes out as a single WRTE. The
      // result is not checked here; the reply read next decides.
      h->write(c.request, 1u << 20);
      const auto head = h->read_bytes(8);
      ASSERT_TRUE(head);
      // Joined in the same form as push() returns, so one expected text serves both kinds of case.
      reply = head->substr(0, 4) + ":" +
              h->read_bytes(le32(reinterpret_cast<const uint8_t*>(head->data()) + 4)).value_or("");
    }
    EXPECT_EQ(reply, c.reply);
    EXPECT_TRUE(h->read_to_close());  // the service ends after FAIL
  }
}

// The banner announces only the features the adbd implements: a client told of the shell
// protocol would speak it.
TEST(AdbdBanner, AnnouncesOnlyImplementedFeatures) {
  phonesim::AdbdConfig config;
  config.features = "shell_v2,cmd,stat_v2";
  AdbdSystem system(config);
  const std::string banner = system.banner();
  // The feature list is the banner's last property, so the text after the final semicolon is the
  // whole of it.
  EXPECT_EQ(banner.substr(banner.rfind(';') + 1), "features=cmd") << banner;
  // With false the function returns the names the banner left out, in their given order, so the
  // two results together make up the configured list.
  EXPECT_EQ(phonesim::adbd_features("shell_v2,cmd,stat_v2", false), "shell_v2,stat_v2");
}

}  // namespace
}  // namespace phonesim_test
