// kslink-adb as a person or a script runs it: output, exit status and the one error line.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "phonesim/adbd.h"
#include "phonesim/phone.h"
#include "tests/adb/adb_host_fixture.h"
#include "tests/support/small_stand_ins.h"

namespace {

using adb_test::Behaviour;
using kslink::test::read_file;

// What one finished run leaves behind. A status of -1 means the command did not exit normally,
// which cannot equal an expected status, as exit statuses lie between 0 and 255.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

class AdbTool : public adb_test::AdbHost {
 protected:
  // Builds one shell line, so callers quote paths themselves, and env may hold variable
  // assignments or a whole command ending in "&&". Both streams go to files that the next run
  // overwrites, which is why they are read back before returning.
  ToolRun run(const std::string& args, const std::string& env = "") {
    std::string cmd = env + " " KSLINK_ADB_TOOL " " + args + " >'" + dir_.file("out") + "' 2>'" +
                      dir_.file("err") + "'";
    int r = std::system(cmd.c_str());
    ToolRun result;
    result.status = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    result.out = read_file(dir_.file("out"));
    result.err = read_file(dir_.file("err"));
    return result;
  }
  std::string keys() { return "--keys '" + adb_test::SharedKeys::get().dir.path() + "'"; }
  std::string tcp(const std::string& target) { return "-s tcp:" + target + " " + keys(); }
  // Starts a fresh daemon thread and returns the options that reach it. The listening socket and
  // its port exist as soon as the TcpPeerIo is built, so the target must be read before io is
  // moved away. A TcpPeerIo serves one client, so each tool run needs its own phone().
  std::string phone(Behaviour b) {
    auto io = std::make_unique<adb_test::TcpPeerIo>();
    std::string target = io->target();
    phone_ = std::make_unique<adb_test::FakeAdbd>(std::move(io), std::move(b));
    return tcp(target);
  }
  kslink::test::TempDir dir_;
};

// Counts newline characters: an unterminated last line adds nothing, so a result of 1 also proves
// that the error line was ended.
size_t lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Pins the exit statuses a script can tell apart: 2 for wrong usage, 3 for no device or
// connection, 4 for a key that was not accepted, 5 for a failure the phone reports and 6 for a
// time-out.
TEST_F(AdbTool, FailuresGiveStatusAndOneLine) {
  struct Case {
    const char* name;
    Behaviour::Key key;
    std::string command;
    int status;
    const char* text;
  };
  // The push case needs a readable local file, so that its failure comes from the phone's answer
  // to DONE and not from the host's own file access.
  kslink::test::write_file(dir_.file("f"), "data");
  const Case cases[] = {
      {"key refused", Behaviour::Key::kRefuse, "shell true", 4, "refused"},
      {"the user never answers", Behaviour::Key::kNeverAnswer, "--timeout 400 shell true", 4,
       "not accepted"},
      {"FAIL from the phone", Behaviour::Key::kKnown, "push '" + dir_.file("f") + "' /data/x", 5,
       "Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Behaviour b = known_key();
    b.key = c.key;
    // Set for each case, but the fake phone looks at it when a sync push ends, so the shell cases
    // are not affected.
    b.fail_after_done = "Read-only file system";
    std::string target = phone(b);
    std::string command = c.command;
    std::string options;
    // Splits leading options from the command: "--timeout 400 shell true" gives options of 13
    // characters, "--timeout 400", and the command from position 14, "shell true".
    if (command.rfind("--timeout", 0) == 0) {
      options = command.substr(0, command.find(" shell"));
      command = command.substr(options.size() + 1);
    }
    ToolRun r = run(target + " " + options + " " + command);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    // Stops and joins this phone's threads before the next round; phone() alone would build the
    // new daemon before destroying the old one.
    phone_.reset();
  }
  {
    // A peer that takes the connection and never speaks.
    adb_test::TcpPeerIo silent;
    // No FakeAdbd is attached, so nothing calls accept. The kernel still completes the connection
    // from the listen backlog, which means the tool connects and then waits until its 400 ms are
    // over.
    ToolRun mute = run(tcp(silent.target()) + " --timeout 400 shell true");
    EXPECT_EQ(mute.status, 6) << mute.err;
    EXPECT_EQ(mute.err, "kslink-adb: error: time-out: no answer from the phone\n");
  }
  // Nothing is expected to listen on port 1, so the connection fails at once and gives the same
  // status as a missing USB device.
  ToolRun none = run(tcp("127.0.0.1:1") + " shell true");
  EXPECT_EQ(none.status, 3) << none.err;
  EXPECT_EQ(lines(none.err), 1u) << none.err;
  // Goes to the real USB bus, so the expected result depends on a machine with no usable phone
  // attached. The check below compares the start of the message and leaves the rest of the line
  // free.
  ToolRun no_usb = run("-s usb " + keys() + " shell true", "KSLINK_USB_BACKEND=libusb");
  EXPECT_EQ(no_usb.status, 3) << no_usb.err;
  EXPECT_EQ(no_usb.err.rfind("kslink-adb: error: no device", 0), 0u) << no_usb.err;
  EXPECT_EQ(lines(no_usb.err), 1u) << no_usb.err;
  EXPECT_EQ(run("").status, 2);
  EXPECT_EQ(run("frobnicate").status, 2);
  EXPECT_EQ(run("push onlyone").status, 2);
}

// Hostile phones: --timeout ends the whole run; a phone gone in the middle of a pull is
// one status and one line.
TEST_F(AdbTool, HostilePhonesGiveOneStatus) {
  // An OKAY every 50 ms and no token: a limit that restarted with each message received would not
  // run out. About 20 messages fit into the 1000 ms, so the run ends in time only if the limit
  // covers the whole handshake.
  Behaviour flood;
  flood.okay_every_ms = 50;
  std::string target = phone(flood);
  auto t0 = std::chrono::steady_clock::now();
  ToolRun r = run(target + " --timeout 1000 shell true");
  // The bound lies well above the 1000 ms limit to leave room for starting the process on a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  phone_.reset();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Behaviour b = known_key();
    // The fake counts WRTEs in both directions and closes the link after the 8th, 9th or 10th.
    // With its default 4096-byte payload the 300000-byte file needs 74 WRTEs from the phone, so
    // each round breaks off inside the transfer, at a different message.
    b.vanish_after_wrtes = 8 + round;
    target = phone(b);
    phone_->put_file("/data/local/tmp/big", adb_test::Bytes(300000, 3));
    r = run(target + " pull /data/local/tmp/big '" + dir_.file("big") + "'");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "kslink-adb: error: the phone went offline during the pull\n");
    phone_.reset();
  }
}

// Log lines of the modules KSLINK_DEBUG names, on standard error.
TEST_F(AdbTool, LogsWhenAsked) {
  Behaviour b = known_key();
  // The fake looks up the exact text after "shell:", so the tool must join its arguments with
  // single spaces. An unlisted command gives empty output, not an error.
  b.shell["echo hi"] = "hi\n";
  ToolRun logged = run(phone(b) + " shell echo hi", "KSLINK_DEBUG=xadb:5");
  EXPECT_EQ(logged.status, 0) << logged.err;
  EXPECT_EQ(logged.out, "hi\n") << "log lines stay off standard output";
  EXPECT_NE(logged.err.find("[xadb]"), std::string::npos) << logged.err;
  EXPECT_NE(logged.err.find("auth ok"), std::string::npos) << logged.err;
  EXPECT_NE(run("--help").out.find("xadb"), std::string::npos);
}

TEST_F(AdbTool, CommandsThatWork) {
  ToolRun help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: kslink-adb"), std::string::npos);

  ToolRun simulated = run("-s usb " + keys() + " shell echo hi", "KSLINK_USB_BACKEND=virtual");
  EXPECT_EQ(simulated.status, 0) << simulated.err;
  EXPECT_EQ(simulated.out, "hi\n") << "the simulated phone on the virtual bus";

  Behaviour b = known_key();
  // These keys include the quotes the tool has to put around paths and package names. If the
  // quoting changed, the lookup would miss and the expected output would not appear.
  b.shell["getprop ro.build.version.sdk"] = "33\n";
  b.shell["pm install '/data/local/tmp/app.apk'"] = "Success\n";
  b.shell["pm uninstall 'com.example.app'"] = "Success\n";
  // pm reports this failure as ordinary text on the stream, so the tool has to read the output to
  // arrive at status 5.
  b.shell["pm uninstall 'com.example.none'"] = "Failure [DELETE_FAILED_INTERNAL_ERROR]\n";
  std::string target = phone(b);
  ToolRun shell = run(target + " shell getprop ro.build.version.sdk");
  EXPECT_EQ(shell.status, 0) << shell.err;
  EXPECT_EQ(shell.out, "33\n");
  EXPECT_EQ(shell.err, "") << "no log lines without KSLINK_DEBUG";
  phone_.reset();

  kslink::test::write_file(dir_.file("app.apk"), "PK stand-in");
  target = phone(b);
  ToolRun install = run(target + " install '" + dir_.file("app.apk") + "'");
  EXPECT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, "Success\n");
  // The last service opened must be the removal, which shows that the temporary copy is deleted
  // after the install and under the name of the local file.
  EXPECT_EQ(phone_->opened().back(), "shell:rm '/data/local/tmp/app.apk'");
  phone_.reset();

  target = phone(b);
  ToolRun removed = run(target + " uninstall com.example.none");
  EXPECT_EQ(removed.status, 5);
  EXPECT_EQ(removed.err, "kslink-adb: error: Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
  phone_.reset();

  target = phone(b);
  kslink::test::write_file(dir_.file("tool"), "#!helper");
  // The destination is a directory the fake knows, so the file must land under its own name, as
  // /data/local/tmp/tool.
  ToolRun push = run(target + " push '" + dir_.file("tool") + "' /data/local/tmp 0755");
  EXPECT_EQ(push.status, 0) << push.err;
  EXPECT_NE(push.out.find(" bytes in "), std::string::npos) << "the statistics line";
  auto files = phone_->files();
  ASSERT_TRUE(files.count("/data/local/tmp/tool"));
  // The fake stores the file type together with the permissions, here 0100755; the mask leaves
  // 0755.
  EXPECT_EQ(files["/data/local/tmp/tool"].mode & 07777, 0755u);
  phone_.reset();

  // The directory is made by the env part, ahead of the tool on the same shell line; the
  // redirections belong to the tool's command alone.
  ToolRun keygen =
      run("--keys '" + dir_.file("k") + "' keygen", "mkdir -p '" + dir_.file("k") + "' &&");
  EXPECT_EQ(keygen.status, 0) << keygen.err;
  const std::string pub = read_file(dir_.file("k/adbkey.pub"));
  EXPECT_EQ(pub.size(), 716u);
  ToolRun again = run("--keys '" + dir_.file("k") + "' keygen");
  // A second keygen must refuse and leave the public key unchanged; with --force the key must
  // differ, so a new pair was really written.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(lines(again.err), 1u) << again.err;
  EXPECT_EQ(read_file(dir_.file("k/adbkey.pub")), pub) << "an existing pair is kept";
  ToolRun forced = run("--keys '" + dir_.file("k") + "' keygen --force");
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(read_file(dir_.file("k/adbkey.pub")), pub);
}

// prepare and provision against the simulated phone's adbd on TCP, with the head unit's
// stand-in files and their settings: what each prints, what the phone holds afterwards,
// the exit status and the one error line.
class AdbToolPrepare : public AdbTool {
 protected:
  // Writes the helper files and a configuration naming them, with tmp_path inside the test's own
  // directory. settings_ is the environment prefix that points the tool at that configuration, so
  // runs that need it must pass it.
  void SetUp() override {
    AdbTool::SetUp();
    const phonesim::StandInSet set =
        phonesim::write_stand_in_files(dir_.file("services"), kslink::test::small_stand_ins());
    kslink::test::write_file(dir_.file("kslink.conf"),
                             set.config + "[files_path]\ntmp_path=" + dir_.path() + "\n");
    settings_ = "KSLINK_CONF='" + dir_.file("kslink.conf") + "'";
  }
  // The server goes first because it was built on the system that sim_ hands out.
  void TearDown() override {
    if (tcp_) tcp_->stop();
    tcp_.reset();
    sim_.reset();
    AdbTool::TearDown();
  }
  // A simulated phone of this level without the app, its adbd on TCP; the target options.
  std::string sim_phone(int level) {
    // Replacing sim_ below destroys the old phone while tcp_ still holds the server built on it,
    // so that server is stopped beforehand.
    if (tcp_) tcp_->stop();
    phonesim::PhoneConfig c;
    c.adbd.sdk_level = level;
    c.app_installed = false;
    sim_ = std::make_unique<phonesim::Phone>(usb::VirtualBus::create(), c);
    tcp_ = std::make_unique<phonesim::Adbd>(sim_->adbd_system());
    return tcp("127.0.0.1:" + std::to_string(tcp_->listen(0)));
  }
  // Compares whole command lines and ignores their order, so a match says that a command ran, not
  // when.
  bool ran(const std::string& line) {
    const auto lines = sim_->adbd().shell_commands();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string settings_;
  std::unique_ptr<phonesim::Phone> sim_;
  std::unique_ptr<phonesim::Adbd> tcp_;
};

// Each row runs one command against a new phone and checks both output and phone state. For
// example, level 23 with version 39 installed must uninstall, install version 40 and leave the
// marker, while level 17 must stop with -102, status 8 and no app.
TEST_F(AdbToolPrepare, PrepareAndProvision) {
  enum class Knob { kNone, kInstallFails, kNoGetsdkver, kGoneAtInstall, kGoneAtPush };
  const std::string folder = "/data/data/com.brevant.kslink/my files";
  const std::string services = dir_.file("services");
  struct Case {
    const char* name;
    int level;
    int64_t installed;  // the app's version on the phone before (0: none)
    Knob knob;
    std::string args;
    int status;
    std::vector<std::string> printed;   // lines on standard output
    std::string err;                    // the one error line ("": none)
    int64_t version_after;              // the app's version afterwards (0: none)
    bool marker;                        // the version marker is on the phone
    std::vector<std::string> commands;  // the phone ran these (whole lines)
  };
  // clang-format off
  const Case cases[] = {
      {"prepare: app missing, parts", 30, 0, Knob::kNone, "prepare", 0,
       {"status 5: app push starts", "status 6: app installed", "companion app ready"},
       "", 40, false, {"pm install '/data/local/tmp/KSLink.apk'"}},
      {"prepare: app older, update", 23, 39, Knob::kNone, "prepare", 0,
       {"status 6: app installed", "companion app ready"},
       "", 40, true, {"pm uninstall 'com.brevant.kslink'", "rm /data/local/tmp/kslink_ver*"}},
      {"prepare: phone too old", 17, 0, Knob::kNone, "prepare", 8,
       {"status 7: app install failed"},
       "kslink-adb: error: the phone is too old for the app (-102)\n", 0, false, {}},
      {"prepare: install fails", 30, 0, Knob::kInstallFails, "prepare", 7,
       {"status 7: app install failed"},
       "kslink-adb: error: the app's install failed (-101)\n", 0, false, {}},
      {"provision", 23, 0, Knob::kNone, "provision", 0,
       {"SDK level 23, verified mask 60", "capture helpers running",
        "pushed " + services + "/findpids_pie -> /data/local/tmp/findpids",
        "pushed " + services + "/ooomserver23 -> /data/local/tmp/ooomserver"},
       "", 0, false, {"/data/local/tmp/oms_monitor &"}},
      {"prepare: phone gone", 30, 0, Knob::kGoneAtInstall, "prepare", 3,
       {"status 7: app install failed"},
       "kslink-adb: error: no device\n", 0, false, {}},
      {"provision: phone gone", 23, 0, Knob::kGoneAtPush, "provision", 3,
       {},
       "kslink-adb: error: the phone went offline during the push\n", 0, false, {}},
      {"provision: no usable getsdkver", 23, 0, Knob::kNoGetsdkver, "provision", 1,
       {},
       "kslink-adb: error: provisioning failed (-1)\n", 0, false, {}},
      {"provision --copy", 26, 0, Knob::kNone, "provision --copy '" + folder + "'", 0,
       {"copy path: helpers from " + folder, "capture helpers running"},
       "", 0, false,
       {"cp -f '" + folder + "'/* /data/local/tmp/", "chmod 777 /data/local/tmp/*",
        "/data/local/tmp/oms_monitor &"}},
      {"provision --copy --busybox --dex", 26, 0, Knob::kNone,
       "provision --copy '" + folder + "' --busybox --dex", 0,
       {"copy path: helpers from " + folder + ", busybox commands, dex",
        "capture helpers running"},
       "", 0, false,
       {"busybox cp -f '" + folder + "'/* /data/local/tmp/",
        "busybox chmod 777 /data/local/tmp/*",
        "export CLASSPATH=/data/local/tmp/Control.dex  &&   exec app_process /data/local/tmp "
        "com.brevant.qivcontrol.Control"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = sim_phone(c.level);
    if (c.installed != 0) {
      // The older app is installed before the knobs are set, so a planned install failure or
      // disconnect cannot hit this preparation.
      phonesim::PackageManifest m = phonesim::StandInOptions::default_app();
      m.version_code = c.installed;
      ASSERT_EQ(sim_->adbd().install_apk(phonesim::make_stand_in_apk(m, 1000)), "Success");
    }
    if (c.knob == Knob::kInstallFails) {
      sim_->adbd().set_install_failure("INSTALL_FAILED_INSUFFICIENT_STORAGE");
    }
    if (c.knob == Knob::kNoGetsdkver) sim_->stand_ins().set_unusable("getsdkver", true);
    if (c.knob == Knob::kGoneAtInstall) sim_->adbd().set_vanish_at("shell:pm install");
    if (c.knob == Knob::kGoneAtPush) {
      sim_->adbd().set_vanish_at("push:/data/local/tmp/findpids");
    }
    phonesim::write_app_assets(sim_->adbd(), folder);
    const ToolRun r = run(target + " " + c.args, settings_);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    for (const std::string& line : c.printed) {
      // The added newline ties the match to the end of a line, so the plain "copy path: helpers
      // from" text does not match the line that goes on with ", busybox commands, dex".
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << " in\n" << r.out;
    }
    const auto app = sim_->adbd().packages().find("com.brevant.kslink");
    EXPECT_EQ(app ? app->manifest.version_code : 0, c.version_after);
    EXPECT_EQ(sim_->adbd().stat("/data/local/tmp/kslink_ver1.0").has_value(), c.marker);
    for (const std::string& command : c.commands) EXPECT_TRUE(ran(command)) << command;
    // Provisioned: the capture server runs on, kept by the watchdog or the dex.
    EXPECT_EQ(phonesim::capture_server_running(sim_->adbd()),
              c.status == 0 && c.args.rfind("provision", 0) == 0);
  }
}

// The simulated phone on the virtual bus (its app installed, level 28) through -s usb;
// the copy path's options belong to provision --copy.
TEST_F(AdbToolPrepare, OverUsbAndUsage) {
  const std::string env = settings_ + " KSLINK_USB_BACKEND=virtual";
  const ToolRun prepared = run("-s usb " + keys() + " prepare", env);
  EXPECT_EQ(prepared.status, 0) << prepared.err;
  EXPECT_NE(prepared.out.find("companion app ready\n"), std::string::npos) << prepared.out;
  // The app is already there, so prepare has to finish without pushing anything.
  EXPECT_EQ(prepared.out.find("pushed "), std::string::npos) << "installed already";
  const ToolRun provisioned = run("-s usb " + keys() + " provision", env);
  EXPECT_EQ(provisioned.status, 0) << provisioned.err;
  EXPECT_NE(provisioned.out.find("SDK level 28, verified mask 60\n"), std::string::npos)
      << provisioned.out;
  for (const char* args : {"prepare now", "provision --busybox", "provision --copy",
                           "provision --dex --copy", "provision --copy '' --busybox"}) {
    SCOPED_TRACE(args);
    // This target would end in status 3 if the tool tried to connect, so status 2 shows that the
    // arguments are rejected first.
    const ToolRun r = run(tcp("127.0.0.1:1") + " " + args, settings_);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
  }
}

}  // namespace
