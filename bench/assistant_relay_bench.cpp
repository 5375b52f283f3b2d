// The assistant relay's figures: round trip of a small frame, local client -> relay ->
// stand-in phone (which sends every frame straight back through the data callback) ->
// relay -> the same client, with 1, 10 and 100 clients sending at once, with the receive
// worker's 200 ms pause after each frame and with none; frames per second relayed; and the
// same bytes over a bare loopback TCP echo as the baseline of the same run. Then the same
// through the product: client -> qivmain -> the simulated phone's app over the link (which
// sends back frames of other modules) -> qivmain -> client. Loopback only; about a minute
// in all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency_stats.h"
#include "host/assistant/assistant_frame.h"
#include "host/assistant/assistant_relay.h"
#include "platform/named_event.h"
#include "platform/platform.h"
#include "platform/shared_memory.h"
#include "tools/qivmain_session.h"

namespace {

using Clock = std::chrono::steady_clock;
// Infinity compares greater than every real time, so a lost frame can stay in the same vector as
// the round trips and std::isinf still picks it out.
constexpr double kLost = std::numeric_limits<double>::infinity();

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Gives fixed answers, link connected and in, so the relay meets that state from the first frame
// on; the calls that would change a window or report on the phone do nothing.
class BenchHmi : public host::HmiBridgePort {
 public:
  int link_state() const override { return host::kLinkStateConnected; }
  bool link_in() const override { return true; }
  bool engineering_mode() const override { return false; }
  int window_status() const override { return host::kWindowLinkIn; }
  void set_window_status(int) override {}
  void hide_assistant_windows() override {}
  void show_assistant_window() override {}
  void on_phone_compare_ok() override {}
  void on_phone_compare_error() override {}
  void on_phone_bt_address(std::string_view) override {}
};

// Returns a connected socket that the caller must close, or -1. TCP_NODELAY is set because a small
// frame could otherwise be held back until earlier data is acknowledged, and that wait would end
// up in the round trip.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// connection closed by the peer into false instead of a SIGPIPE that ends the program.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Clients that each expect their own frame back.
struct Clients {
  // The three vectors run in parallel: index i means the same client in each, so they must grow
  // together. The struct owns the sockets and closes them in its destructor.
  std::vector<int> fds;
  std::vector<std::string> frames;
  std::vector<size_t> pending;  // bytes of the frame in flight still to come back

  ~Clients() {
    for (int fd : fds) ::close(fd);
  }
  // Sends every client's frame at once and waits for each to come back: the round trip of
  // each in ms (kLost for those not back within limit_ms).
  std::vector<double> round(int limit_ms) {
    const auto start = Clock::now();
    // Each client counts as lost until its last byte is in; a failed send leaves that value and is
    // not counted in open, so the loop does not wait for it.
    std::vector<double> ms(fds.size(), kLost);
    size_t open = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (send_all(fds[i], frames[i])) {
        pending[i] = frames[i].size();
        ++open;
      }
    }
    std::vector<pollfd> p(fds.size());
    char buffer[65536];
    while (open > 0) {
      // What is left of the limit shrinks with each pass: 1500 ms into a limit of 2000 the poll
      // waits at most 500. A poll that ends empty comes back here, and this check ends the round.
      const int left = limit_ms - static_cast<int>(ms_since(start));
      if (left <= 0) break;
      for (size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN, 0};
      if (::poll(p.data(), p.size(), left) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((p[i].revents & POLLIN) == 0) continue;
        const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) continue;
        // Capped so that bytes beyond the expected frame, such as a late answer, cannot wrap the
        // unsigned pending below zero.
        const size_t got = std::min(pending[i], static_cast<size_t>(n));
        pending[i] -= got;
        // got > 0 keeps extra bytes for a client already at 0 from lowering open a second time.
        if (pending[i] == 0 && got > 0) {
          ms[i] = ms_since(start);
          --open;
        }
      }
    }
    return ms;
  }
  // Each client keeps one frame in flight for seconds: frames back per second.
  double rate(double seconds) {
    const auto start = Clock::now();
    for (size_t i = 0; i < fds.size(); ++i) {
      pending[i] = frames[i].size();
      send_all(fds[i], frames[i]);
    }
    std::vector<pollfd> p(fds.size());
    char buffer[65536];
    long back = 0;
    while (ms_since(start) < seconds * 1000) {
      for (size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN, 0};
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((p[i].revents & POLLIN) == 0) continue;
        const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) continue;
        size_t got = static_cast<size_t>(n);
        // One read can hold the end of one frame and more behind it, so it is used up piece by
        // piece: with 5 bytes pending and 8 read, 5 finish the frame and 3 count towards the next.
        while (got > 0) {
          const size_t take = std::min(pending[i], got);
          pending[i] -= take;
          got -= take;
          if (pending[i] == 0) {
            ++back;
            pending[i] = frames[i].size();
            send_all(fds[i], frames[i]);
          }
        }
      }
    }
    // Measured and not taken from seconds, because the last poll can run up to 100 ms over; taken
    // before the loop below so that its time does not lower the rate.
    const double elapsed = ms_since(start) / 1000;
    // Drain what is still in flight, so that the next phase starts clean.
    for (size_t i = 0; i < fds.size(); ++i) {
      const auto drain_start = Clock::now();
      while (pending[i] != frames[i].size() && ms_since(drain_start) < 2000) {
        pollfd q{fds[i], POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fds[i], buffer, std::min(sizeof buffer, pending[i]), 0);
        if (n <= 0) break;
        pending[i] -= static_cast<size_t>(n);
        if (pending[i] == 0) pending[i] = frames[i].size();
      }
    }
    return static_cast<double>(back) / elapsed;
  }
};

// A bare loopback TCP echo: one thread, every connection's bytes sent straight back.
class EchoServer {
 public:
  EchoServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 128);
    socklen_t length = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // The pipe must exist before the thread starts, as run() polls its read end from the first
    // pass.
    if (::pipe(stop_) != 0) std::abort();
    thread_ = std::thread([this] { run(); });
  }
  // The byte in the pipe wakes the poll, which has no timeout. Only after the join may clients_ be
  // read here and the descriptors closed, since until then the thread uses them.
  ~EchoServer() {
    if (::write(stop_[1], "x", 1) != 1) std::abort();
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int port() const { return port_; }

 private:
  void run() {
    char buffer[65536];
    for (;;) {
      // Rebuilt each pass because clients come and go: slot 0 is the stop pipe, slot 1 the
      // listening socket, and clients start at 2. A connection accepted in this pass is read from
      // the next one on.
      std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (int fd : clients_) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), -1) <= 0) continue;
      if (p[0].revents != 0) return;
      if (p[1].revents != 0) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (fd >= 0) clients_.push_back(fd);
      }
      for (size_t i = 2; i < p.size(); ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          send_all(p[i].fd, std::string_view(buffer, static_cast<size_t>(n)));
        } else if (n == 0) {
          ::close(p[i].fd);
          std::erase(clients_, p[i].fd);
        }
      }
    }
  }
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::vector<int> clients_;  // the echo thread's
  std::thread thread_;
};

// The relay with the stand-in phone, and n clients registered under BENCH_<i>.
struct RelayRig {
  BenchHmi hmi;
  std::unique_ptr<host::AssistantRelay> relay;
  // The callback needs the relay, which does not exist yet while its constructor is given the
  // callback. start() fills this in before relay->start(), so a frame sent after that finds it
  // set.
  std::atomic<host::AssistantRelay*> self{nullptr};
  Clients clients;

  bool start(int pause_ms, int n) {
    relay = std::make_unique<host::AssistantRelay>(
        hmi,
        [this](const void* data, int length) {
          void* copy = host::AssistantRelay::allocate_phone_data(length);
          std::memcpy(copy, data, static_cast<size_t>(length));
          self.load()->on_phone_data(copy, length);
          return 0;
        },
        nullptr);
    self = relay.get();
    host::AssistantSettings s;
    s.port = 0;
    s.max_clients = n + 8;
    s.phone_frame_pause_ms = pause_ms;
    if (relay->start(s) != 0) return false;
    // One client at a time: each is registered before the next connects.
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::string name = "BENCH_" + std::to_string(i);
      const int fd = connect_loopback(relay->port());
      // size() + 1 sends the closing zero byte along with the name.
      if (fd < 0 || !send_all(fd, std::string_view(name.c_str(), name.size() + 1))) return false;
      clients.fds.push_back(fd);
      clients.frames.push_back(host::build_frame(name, "PING"));
      clients.pending.push_back(0);
      while (!relay->client_registered(name)) {
        // start is taken before the loop, so the 10 s are for all clients together, not for each.
        if (ms_since(start) > 10000) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    return true;
  }
  // Stops the relay while the members its callback uses are still alive. After that they go in
  // reverse order of declaration: the client sockets first, then the relay, and hmi, which the
  // relay was given, last.
  ~RelayRig() {
    if (relay) relay->stop();
  }
};

// qivmain with the simulated phone, linked and in for the HMI (the car paired with the
// phone), its assistant server on a free port with the given pause.
struct QivmainRig {
  tools::QivmainSession qivmain;
  platform::SharedMemory car;
  Clients clients;
  bool running = false;

  bool start(int pause_ms, int n) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(platform::runtime_dir()) / "relay-bench";
    std::error_code ec;
    fs::create_directories(dir / "keys", ec);
    const std::string conf = (dir / "kslink.conf").string();
    std::ofstream(conf, std::ios::trunc)
        << "[files_path]\nkey_path=" << (dir / "keys").string() << "\n[assistant]\nport=0\n"
        << "max_clients=" << n + 8 << "\nphone_frame_pause_ms=" << pause_ms << "\n";
    constexpr const char* kMapping = "MAPPING_MARLOLINK_BTADDRESS_20150115";
    const char* address = "02:00:00:00:00:01";  // the simulated phone's own
    platform::NamedEvent link_in;
    // Both are opened before qivmain starts, so the address can be in place by then and the event
    // exists before the link can come in.
    if (car.open(kMapping, 50) == platform::SharedMemory::kFailed ||
        !link_in.open("Marlo_Link_Usb_Connect_Event")) {
      return false;
    }
    // Clears what an earlier run may have left and supplies the zero byte after the address, which
    // the copy of strlen bytes leaves out.
    std::memset(car.data(), 0, car.size());
    std::memcpy(car.data(), address, std::strlen(address));
    std::string error;
    const std::string path = tools::qivmain_beside_this_program();
    // The root folder is taken two levels above the program: /x/bin/qivmain gives /x/root.
    if (path.empty() ||
        !qivmain.start(
            path,
            {"--config", conf, "--root",
             (fs::path(path).parent_path().parent_path() / "root").string(), "--headless"},
            &error)) {
      std::fprintf(stderr, "qivmain did not start: %s\n", error.c_str());
      return false;
    }
    running = true;
    platform::signal_named_event("QIVMAIN_EVENT_NOTIFY_QIVLINK_BT_CONNECT");
    if (qivmain.control("plug normal").rfind("ok", 0) != 0 || !link_in.wait(30000)) {
      std::fprintf(stderr, "qivmain: the link did not come in\n");
      return false;
    }
    const int port = qivmain.assistant_port();
    for (int i = 0; i < n; ++i) {
      const std::string name = "BENCH_" + std::to_string(i);
      const int fd = connect_loopback(port);
      if (fd < 0 || !send_all(fd, std::string_view(name.c_str(), name.size() + 1))) return false;
      clients.fds.push_back(fd);
      clients.frames.push_back(host::build_frame(name, "PING"));
      clients.pending.push_back(0);
    }
    // Registered once a frame of each comes back.
    const auto ms = clients.round(10000);
    // RelayRig can ask its relay for each registration; here the relay is in another process, so a
    // single client without its frame back makes the start fail.
    return std::none_of(ms.begin(), ms.end(), [](double v) { return std::isinf(v); });
  }
  ~QivmainRig() {
    // Closed here so that the clients are gone before qivmain is ended; the clear keeps the
    // destructor of Clients from closing the same numbers again.
    for (int fd : clients.fds) ::close(fd);
    clients.fds.clear();
    int64_t took = 0;
    if (running) qivmain.terminate(5000, &took);
    platform::SharedMemory::unlink("MAPPING_MARLOLINK_BTADDRESS_20150115");
  }
};

bool echo_clients(const EchoServer& echo, int n, Clients* clients) {
  for (int i = 0; i < n; ++i) {
    const int fd = connect_loopback(echo.port());
    if (fd < 0) return false;
    clients->fds.push_back(fd);
    clients->frames.push_back(host::build_frame("BENCH_" + std::to_string(i), "PING"));
    clients->pending.push_back(0);
  }
  return true;
}

// Rounds until count or budget_ms is used up; every round trip of them.
std::vector<double> rounds(Clients& clients, int count, int budget_ms, int round_limit_ms) {
  std::vector<double> all;
  const auto start = Clock::now();
  // The budget is looked at only between rounds, so one begun just inside it can still run for its
  // whole limit. 200 rounds of 10 clients give 2000 values.
  for (int r = 0; r < count && ms_since(start) < budget_ms; ++r) {
    const auto ms = clients.round(round_limit_ms);
    all.insert(all.end(), ms.begin(), ms.end());
  }
  return all;
}

std::string figure(std::vector<double> ms, double q, int limit_ms) {
  const double v = bench::percentile(std::move(ms), q);
  char text[32];
  // A percentile that falls on a lost frame has no time; with a limit of 2000 it prints as >2000.
  if (std::isinf(v)) {
    std::snprintf(text, sizeof text, ">%d", limit_ms);
  } else {
    std::snprintf(text, sizeof text, "%.3f", v);
  }
  return text;
}

void row(const char* what, int n, const std::vector<double>& ms, int limit_ms) {
  size_t lost = 0;
  for (double v : ms) lost += std::isinf(v) ? 1 : 0;
  std::printf(
      "  %-26s %4d clients  n=%5zu  p50 %10s ms  p99 %10s ms%s\n", what, n, ms.size(),
      figure(ms, 0.5, limit_ms).c_str(), figure(ms, 0.99, limit_ms).c_str(),
      lost > 0 ? ("  (" + std::to_string(lost) + " not back within the limit)").c_str() : "");
  std::fflush(stdout);
}

}  // namespace

int main() {
  const auto begin = Clock::now();
  const std::string sample = host::build_frame("BENCH_0", "PING");
  std::printf(
      "assistant relay: round trip of a %zu-byte frame, client -> relay -> stand-in "
      "phone -> relay -> client\n",
      sample.size());
  struct Config {
    int clients, rounds, budget_ms, limit_ms;
  };
  const Config fast[] = {{1, 1000, 1000, 2000}, {10, 200, 1000, 2000}, {100, 40, 1000, 2000}};
  // With the pause every frame from the phone costs 200 ms: 100 frames at once need 20 s.
  const Config paused[] = {{1, 5, 1200, 1000}, {10, 1, 2500, 2500}, {100, 1, 21000, 21000}};
  EchoServer echo;
  double relay_rate0 = 0, echo_rate = 0, relay_rate200 = 0;
  for (const Config& c : fast) {
    Clients bare;
    if (!echo_clients(echo, c.clients, &bare)) return 1;
    row("bare TCP echo (baseline)", c.clients, rounds(bare, c.rounds, c.budget_ms, c.limit_ms),
        c.limit_ms);
    RelayRig rig;
    if (!rig.start(0, c.clients)) {
      std::fprintf(stderr, "relay did not start\n");
      return 1;
    }
    row("relay, pause 0 ms", c.clients, rounds(rig.clients, c.rounds, c.budget_ms, c.limit_ms),
        c.limit_ms);
    // Both rates use the connections of the rounds just timed, and bare has stayed open meanwhile,
    // so relay and echo are measured one after the other in the same run.
    if (c.clients == 10) {
      relay_rate0 = rig.clients.rate(1.0);
      echo_rate = bare.rate(1.0);
    }
  }
  // At 200 ms a frame, 5 rounds of one client take about 1000 ms of the 1200, and 10 clients about
  // 2000 ms of the 2500.
  for (const Config& c : paused) {
    RelayRig rig;
    if (!rig.start(200, c.clients)) return 1;
    const auto start = Clock::now();
    const auto ms = rounds(rig.clients, c.rounds, c.budget_ms, c.limit_ms);
    row("relay, pause 200 ms", c.clients, ms, c.limit_ms);
    if (c.clients == 100) {
      size_t back = 0;
      for (double v : ms) back += std::isinf(v) ? 0 : 1;
      // Only frames that came back count: 100 of them in 20 s are 5 frames per second.
      relay_rate200 = static_cast<double>(back) / (ms_since(start) / 1000);
    }
  }
  std::printf(
      "through qivmain: client -> qivmain -> simulated phone's app over the link -> qivmain "
      "-> client\n");
  double qivmain_rate0 = 0;
  for (const Config& c : fast) {
    QivmainRig rig;
    // A failure here costs one row and not the run; the rig's destructor still ends a started
    // process, and a rate not taken stays 0.
    if (!rig.start(0, c.clients)) {
      std::printf("  %-26s %4d clients  not measured: a first frame of each did not come back\n",
                  "qivmain, pause 0 ms", c.clients);
      continue;
    }
    row("qivmain, pause 0 ms", c.clients, rounds(rig.clients, c.rounds, c.budget_ms, c.limit_ms),
        c.limit_ms);
    if (c.clients == 10) qivmain_rate0 = rig.clients.rate(1.0);
  }
  for (const Config& c : paused) {
    if (c.clients == 100) continue;  // 20 s of pauses; the in-process row shows the same
    QivmainRig rig;
    if (!rig.start(200, c.clients)) {
      std::printf("  %-26s %4d clients  not measured: a first frame of each did not come back\n",
                  "qivmain, pause 200 ms", c.clients);
      continue;
    }
    row("qivmain, pause 200 ms", c.clients, rounds(rig.clients, c.rounds, c.budget_ms, c.limit_ms),
        c.limit_ms);
  }
  std::printf("frames per second, 10 clients with one frame each in flight:\n");
  std::printf("  %-26s %10.0f frames/s\n", "bare TCP echo (baseline)", echo_rate);
  std::printf("  %-26s %10.0f frames/s  (%.1f%% of the echo)\n", "relay, pause 0 ms", relay_rate0,
              100.0 * relay_rate0 / echo_rate);
  std::printf("  %-26s %10.1f frames/s  (100 clients at once)\n", "relay, pause 200 ms",
              relay_rate200);
  std::printf("  %-26s %10.0f frames/s  (%.1f%% of the echo)\n", "qivmain, pause 0 ms",
              qivmain_rate0, 100.0 * qivmain_rate0 / echo_rate);
  std::printf("total %.1f s\n", ms_since(begin) / 1000);
  return 0;
}
