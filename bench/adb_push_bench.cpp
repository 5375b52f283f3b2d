// Push of a 32 MiB file through the head unit's ADB host: over the virtual bus without
// and with the USB 2.0 timing model, and over TCP loopback, each with the ADB payload
// maximum of 4096 bytes and of 262144 ([adb] max_payload); then Debian's adb pushing the
// same file to the same kind of phone over TCP, as the baseline of the ratio. Prints
// figures; it is not a test.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_state.h"
#include "phonesim/adbd.h"
#include "phonesim/phone.h"
#include "tests/utils/temp_dir.h"
#include "usb/virtual_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
// 32u << 20 is 33554432 bytes, so a push of exactly 2 s shows as 16.8 MB/s, because the rate
// divides by 10^6 and not by 2^20.
constexpr size_t kFileSize = 32u << 20;
constexpr const char* kRemote = "/data/local/tmp/big.bin";
std::string key_dir;             // the head unit's key pair for this run
constexpr int kRepetitions = 3;  // each figure is the median of these runs

// Takes a copy, so sorting leaves the caller's order alone. v must not be empty; with three runs
// of 5, 2 and 3 s it returns v[1] = 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Result {
  std::string name;
  double seconds = 0;
  std::string stats;
  bool ok = false;
};

double mb_per_s(const Result& r) { return r.seconds > 0 ? kFileSize / r.seconds / 1e6 : 0; }

bool stored_whole(phonesim::AdbdSystem& phone) {
  auto data = phone.read_file(kRemote);
  return data && data->size() == kFileSize;
}

// Times the pushes over whichever transport the caller has opened or set beforehand. The server is
// started and killed here, so each call is a session of its own; when the start fails the result
// keeps its name with ok false and prints as failed.
Result push_with_host(const std::string& name, const std::string& file,
                      phonesim::AdbdSystem& phone) {
  Result r;
  r.name = name;
  adb_set_key_dir(key_dir.c_str());
  if (adb_start_server() != 0) return r;
  std::vector<double> seconds;
  r.ok = true;
  for (int i = 0; i < kRepetitions && r.ok; ++i) {
    // Without this the copy of the run before could satisfy stored_whole after a push that stored
    // nothing.
    phone.fs().remove(kRemote, false);
    auto t0 = Clock::now();
    int rc = adb_push(file.c_str(), kRemote, 0644);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    r.ok = rc == 0 && stored_whole(phone);
    // Index 1 of 0 to 2: the middle run in order, which need not be the one with the median time.
    if (i == kRepetitions / 2) r.stats = adb::last_stats_line();
  }
  r.seconds = median(seconds);
  adb_kill_server();
  return r;
}

// The configuration the host reads at its start: [adb] max_payload.
std::string conf_dir;
size_t g_payload = 4096;
// Must run after conf_dir is set and before over_usb and over_tcp, which start the server.
// g_payload only feeds the row names.
void use_max_payload(size_t payload) {
  g_payload = payload;
  const std::string conf = conf_dir + "/kslink.conf";
  std::ofstream(conf, std::ios::trunc) << "[adb]\nmax_payload=" << payload << "\n";
  setenv("KSLINK_CONF", conf.c_str(), 1);
}
std::string payload_suffix() { return ", max_payload " + std::to_string(g_payload); }

Result over_usb(const std::string& file, bool timing) {
  auto bus = usb::VirtualBus::create();
  usb::TimingModel t;
  t.enabled = timing;
  bus->set_timing(t);
  // Set before if_usb_init below, so that the host side works on the same bus as the simulated
  // phone.
  usb::set_default_context(bus);
  phonesim::Phone phone(bus);
  phone.plug();
  Result r;
  r.name = (timing ? "kslink, virtual USB 2.0 timing" : "kslink, virtual bus") + payload_suffix();
  // Each step needs the one before, and && stops at the first that fails; r then keeps its name
  // and ok false.
  if (phone.wait_state(phonesim::PhoneState::kNormal, 5000) && if_usb_init() == 0 &&
      if_usb_get_aoa_phone_list(nullptr) >= 1 && if_usb_open_phone_with_adb(0) == 1) {
    r = push_with_host(r.name, file, phone.adbd());
  }
  // Reached after a failure too, and while phone and bus still exist: both are locals that go only
  // on return.
  adb::reset();
  aoa::layer().reset();
  usb::set_default_context(nullptr);
  return r;
}

Result over_tcp(const std::string& file, phonesim::Adbd& adbd) {
  adb_set_tcp_target(("127.0.0.1:" + std::to_string(adbd.port())).c_str());
  Result r = push_with_host("kslink, TCP loopback" + payload_suffix(), file, adbd.system());
  adb_set_tcp_target(nullptr);
  return r;
}

// Debian's adb against its own private server (port and home folder), killed at the end.
Result with_debian_adb(const std::string& file, const std::string& home, phonesim::Adbd& adbd) {
  Result r;
  r.name = "Debian adb, TCP loopback";
  if (std::system("command -v adb >/dev/null 2>&1") != 0) return r;
  std::string target = "127.0.0.1:" + std::to_string(adbd.port());
  // The process number picks a port from 20000 to 39999 (41234 gives 21234), which keeps this
  // server apart from one already running on adb's default port.
  std::string env = "HOME='" + home +
                    "' ANDROID_ADB_SERVER_PORT=" + std::to_string(20000 + ::getpid() % 20000) + " ";
  std::string adb = env + "adb ";
  const std::string log = " >>'" + home + "/adb.log' 2>&1";
  std::system((adb + "start-server" + log).c_str());
  std::system((adb + "connect " + target + log).c_str());
  // timeout has to stand between the environment settings and adb, hence env and not the adb
  // string; when the 20 s run out its exit status is not 0 and no push is tried.
  std::string wait = env + "timeout 20 adb -s " + target + " wait-for-device" + log;
  if (std::system(wait.c_str()) == 0) {
    std::vector<double> seconds;
    r.ok = true;
    for (int i = 0; i < kRepetitions && r.ok; ++i) {
      adbd.system().fs().remove(kRemote, false);
      auto t0 = Clock::now();
      // The time includes starting a shell and the adb client, whereas push_with_host calls
      // adb_push within this process.
      int rc =
          std::system((adb + "-s " + target + " push '" + file + "' " + kRemote + log).c_str());
      seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      r.ok = rc == 0 && stored_whole(adbd.system());
    }
    r.seconds = median(seconds);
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
    std::vector<uint8_t> data(kFileSize);
    // 251 is prime, so the pattern does not line up with power-of-two blocks: byte 4096 is 80, not
    // 0 again.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }
  key_dir = dir.path();
  phonesim::Adbd adbd(std::make_shared<phonesim::AdbdSystem>());
  if (adbd.listen(0) <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  conf_dir = dir.path();
  std::vector<Result> results;
  for (size_t payload : {size_t{4096}, size_t{262144}}) {
    use_max_payload(payload);
    results.push_back(over_usb(file, false));
    results.push_back(over_usb(file, true));
    results.push_back(over_tcp(file, adbd));
  }
  // Has to be the last result, since results.back() below is taken as the baseline.
  results.push_back(with_debian_adb(file, dir.path(), adbd));
  adbd.stop();
  const Result& baseline = results.back();
  std::printf("push of a %zu MiB file, median of %d runs (MB = 10^6 bytes)\n", kFileSize >> 20,
              kRepetitions);
  std::printf("%-56s %9s %9s %12s  %s\n", "path", "seconds", "MB/s", "vs Debian adb",
              "statistics line");
  for (const auto& r : results) {
    if (!r.ok) {
      std::printf("%-56s %9s\n", r.name.c_str(), "failed");
      continue;
    }
    std::string ratio = baseline.ok ? std::to_string(mb_per_s(r) / mb_per_s(baseline)) : "-";
    std::printf("%-56s %9.3f %9.1f %12s  %s\n", r.name.c_str(), r.seconds, mb_per_s(r),
                ratio.c_str(), r.stats.c_str());
  }
  return 0;
}
