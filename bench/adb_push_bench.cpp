// Push of a 32 MiB file through the head unit's ADB host: over the virtual bus without
// and with the USB 2.0 timing model, and over TCP loopback; then Debian's adb pushing the
// same file to the same kind of phone over TCP, as the baseline of the ratio. Prints
// figures; it is not a test.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_state.h"
#include "tests/adb/fake_adbd.h"
#include "tests/usb/test_device_model.h"
#include "tests/utils/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFileSize = 32u << 20;
constexpr const char* kRemote = "/data/local/tmp/big.bin";

struct Result {
  std::string name;
  double seconds = 0;
  std::string stats;
  bool ok = false;
};

double mb_per_s(const Result& r) { return r.seconds > 0 ? kFileSize / r.seconds / 1e6 : 0; }

adb_test::Behaviour accepting() {
  adb_test::Behaviour b;
  b.key = adb_test::Behaviour::Key::kAcceptNew;
  return b;
}

bool stored_whole(adb_test::FakeAdbd& phone) {
  auto files = phone.files();
  auto it = files.find(kRemote);
  return it != files.end() && it->second.data.size() == kFileSize;
}

Result push_with_host(const std::string& name, const std::string& file, adb_test::FakeAdbd& phone) {
  Result r;
  r.name = name;
  if (adb_start_server() != 0) return r;
  auto t0 = Clock::now();
  int rc = adb_push(file.c_str(), kRemote, 0644);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.stats = adb::last_stats_line();
  r.ok = rc == 0 && stored_whole(phone);
  adb::reset();
  return r;
}

Result over_usb(const std::string& file, const std::string& keys, bool timing) {
  adb_set_key_dir(keys.c_str());
  auto model = std::make_shared<usb_test::TestModel>(512, 0x1234, 0x5678);
  model->set_control([](const usb::ControlSetup& s, std::span<uint8_t> data) {
    if (s.request != AOA_REQ_GET_PROTOCOL || data.size() < 2) return int(usb::kErrorPipe);
    data[0] = 2;
    data[1] = 0;
    return 2;
  });
  auto bus = usb::VirtualBus::create();
  usb::TimingModel t;
  t.enabled = timing;
  bus->set_timing(t);
  auto device = bus->attach(model);
  usb::set_default_context(bus);
  Result r;
  r.name = timing ? "kslink, virtual USB 2.0 timing" : "kslink, virtual bus";
  if (if_usb_init() == 0 && if_usb_get_aoa_phone_list(nullptr) == 1 &&
      if_usb_open_phone_with_adb(0) == 1) {
    adb_test::FakeAdbd phone(
        std::make_unique<adb_test::UsbPeerIo>(device, usb_test::kBulk2In, usb_test::kBulk2Out),
        accepting());
    r = push_with_host(r.name, file, phone);
  }
  aoa::layer().reset();
  usb::set_default_context(nullptr);
  return r;
}

Result over_tcp(const std::string& file, const std::string& keys) {
  adb_set_key_dir(keys.c_str());
  auto io = std::make_unique<adb_test::TcpPeerIo>();
  adb_set_tcp_target(io->target().c_str());
  adb_test::FakeAdbd phone(std::move(io), accepting());
  return push_with_host("kslink, TCP loopback", file, phone);
}

// Debian's adb against its own private server (port and home folder), killed at the end.
Result with_debian_adb(const std::string& file, const std::string& home) {
  Result r;
  r.name = "Debian adb, TCP loopback";
  if (std::system("command -v adb >/dev/null 2>&1") != 0) return r;
  auto io = std::make_unique<adb_test::TcpPeerIo>();
  std::string target = io->target();
  adb_test::FakeAdbd phone(std::move(io), accepting());
  std::string env = "HOME='" + home + "' ANDROID_ADB_SERVER_PORT=" +
                    std::to_string(20000 + ::getpid() % 20000) + " ";
  std::string adb = env + "adb ";
  const std::string log = " >>'" + home + "/adb.log' 2>&1";
  std::system((adb + "start-server" + log).c_str());
  std::system((adb + "connect " + target + log).c_str());
  std::string wait = env + "timeout 20 adb -s " + target + " wait-for-device" + log;
  if (std::system(wait.c_str()) == 0) {
    auto t0 = Clock::now();
    int rc = std::system((adb + "-s " + target + " push '" + file + "' " + kRemote + log).c_str());
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.ok = rc == 0 && stored_whole(phone);
  }
  std::system((adb + "kill-server" + log).c_str());
  if (!r.ok) std::system(("cat '" + home + "/adb.log' >&2").c_str());
  return r;
}

}  // namespace

int main() {
  kslink::test::TempDir dir;
  std::string file = dir.file("big.bin");
  {
    std::vector<uint8_t> data = usb_test::pattern(kFileSize);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string keys = dir.path();
  std::vector<Result> results = {over_usb(file, keys, false), over_usb(file, keys, true),
                                 over_tcp(file, keys), with_debian_adb(file, dir.path())};
  const Result& baseline = results.back();
  std::printf("push of a %zu MiB file (MB = 10^6 bytes)\n", kFileSize >> 20);
  std::printf("%-34s %9s %9s %12s  %s\n", "path", "seconds", "MB/s", "vs Debian adb",
              "statistics line");
  for (const auto& r : results) {
    if (!r.ok) {
      std::printf("%-34s %9s\n", r.name.c_str(), "failed");
      continue;
    }
    std::string ratio = baseline.ok ? std::to_string(mb_per_s(r) / mb_per_s(baseline)) : "-";
    std::printf("%-34s %9.3f %9.1f %12s  %s\n", r.name.c_str(), r.seconds, mb_per_s(r),
                ratio.c_str(), r.stats.c_str());
  }
  return 0;
}
