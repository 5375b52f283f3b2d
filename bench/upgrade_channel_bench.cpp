// The upgrade channel between two processes: package throughput in 512 KiB chunks, each
// with its event round trip (chunk stored, answer back), against memcpy of the same bytes
// in the same run; and the round-trip latency of one 16-byte message, on the bare queues
// and through the channel (whose every message runs on a thread of its own).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_queue.h"
#include "platform/platform.h"
#include "upgrade/src/kslink_upg.h"
#include "upgrade/src/upg_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChunks = 256;  // 128 MiB through the channel
constexpr int kRoundTrips = 5000;
// Limit of each single wait in the parent, not of the whole run.
constexpr int kDeadlineMs = 10000;
constexpr uint8_t kStopPing = 0xFF;  // first byte of the message that ends the ping server

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double mib_per_s(double bytes, double seconds) { return bytes / (1024.0 * 1024.0) / seconds; }

// ---- the child: the upgrade program's side ----

int upg_event(int event, int param) {
  if (event == UPG_EVENT_TYPE_PACKAGE_DATA_RECVED) {
    unsigned char* data = nullptr;
    // The answer carries the chunk's size back, or -1 when the chunk could not be fetched;
    // channel_mib_per_s() compares the last one with the size it sent.
    KslinkUpgPkgDataStored(UPG_CHARACTER_UPG,
                           KslinkUpgPkgDataGet(UPG_CHARACTER_UPG, &data) == 0 ? param : -1);
  } else if (event == UPG_EVENT_TYPE_HU_EXIT_END) {
    KslinkUpgPkgDataStored(UPG_CHARACTER_UPG, param);  // the latency probe's answer
  }
  return 0;
}

// Leaves only through _Exit, so the forked copy of the parent runs no exit handlers or static
// destructors and flushes no inherited stdio buffers.
[[noreturn]] void run_child(int ready_fd) {
  const KslinkUpgCallbackFuncs funcs = {nullptr, nullptr, nullptr, upg_event};
  platform::MessageQueue ping, pong;
  if (KslinkUpgInitialize(UPG_CHARACTER_UPG, &funcs) != 0 ||
      KslinkUpgMsgHandle(UPG_CHARACTER_UPG, UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN, 0) != 0 ||
      !ping.open("BENCH_PING", UPG_MSG_SIZE, platform::QueueAccess::kRead) ||
      !pong.open("BENCH_PONG", UPG_MSG_SIZE, platform::QueueAccess::kWrite)) {
    std::_Exit(1);
  }
  const char ready = 1;
  // Sent only once the channel and both queues are open, because the parent starts measuring as
  // soon as it reads this byte.
  if (::write(ready_fd, &ready, 1) != 1) std::_Exit(1);
  // Bare-queue pings are answered here; channel events on the channel's threads.
  std::array<uint8_t, UPG_MSG_SIZE> message{};
  for (;;) {
    // The pings come last, so this wait has to span the whole channel measurement: six deadlines,
    // 60 s. If it ran out earlier, the child would close its channel in the middle of the run.
    const ssize_t n = ping.receive(message, kDeadlineMs * 6);
    if (n <= 0 || message[0] == kStopPing) break;
    pong.send(message);
  }
  KslinkUpgUninitialize(UPG_CHARACTER_UPG);
  std::_Exit(0);
}

// ---- the parent: the head-unit part's side ----

std::mutex g_mutex;
std::condition_variable g_answered;
// Only ever grows; each measurement counts on from the value it finds at its start.
int g_answers = 0;  // guarded by g_mutex
int g_last = 0;     // guarded by g_mutex

int hu_event(int event, int param) {
  if (event == UPG_EVENT_TYPE_PACKAGE_DATA_STORED) {
    {
      // Changing the count under the lock keeps a waiter from missing it between its check and its
      // sleep.
      std::lock_guard<std::mutex> lock(g_mutex);
      ++g_answers;
      g_last = param;
    }
    g_answered.notify_all();
  }
  return 0;
}

// Waits for the answer number `count`; false at the deadline.
bool wait_answer(int count) {
  std::unique_lock<std::mutex> lock(g_mutex);
  // An answer that arrived before this call satisfies the test at once, and a spurious wakeup goes
  // back to waiting.
  return g_answered.wait_for(lock, std::chrono::milliseconds(kDeadlineMs),
                             [&] { return g_answers >= count; });
}

double memcpy_mib_per_s(const std::vector<uint8_t>& chunk) {
  std::vector<uint8_t> target(chunk.size());
  const auto start = Clock::now();
  for (int i = 0; i < kChunks; ++i) {
    std::memcpy(target.data(), chunk.data(), chunk.size());
    // Tells the compiler that the copied bytes may be read here, so it can't drop the copies.
    asm volatile("" : : "r"(target.data()) : "memory");
  }
  return mib_per_s(static_cast<double>(kChunks) * chunk.size(), seconds_since(start));
}

bool channel_mib_per_s(const std::vector<uint8_t>& chunk, double* result) {
  const int first = g_answers;
  const auto start = Clock::now();
  // One chunk is in flight at a time: the next is sent only after answer first + i, so the rate
  // includes every event round trip.
  for (int i = 1; i <= kChunks; ++i) {
    if (KslinkUpgPkgDataRecved(UPG_CHARACTER_HU, chunk.data(), static_cast<int>(chunk.size())) !=
            0 ||
        !wait_answer(first + i)) {
      return false;
    }
  }
  *result = mib_per_s(static_cast<double>(kChunks) * chunk.size(), seconds_since(start));
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_last == static_cast<int>(chunk.size());
}

// Takes the vector by value because it sorts it. It must not be empty; with 5000 values p50 is
// element 2500 and p99 element 4950.
void print_latency(const char* what, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  std::printf("%-44s p50 %7.1f us   p99 %7.1f us   (%zu round trips)\n", what,
              micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.size());
}

bool queue_round_trips(std::vector<double>* micros) {
  platform::MessageQueue ping, pong;
  if (!ping.open("BENCH_PING", UPG_MSG_SIZE, platform::QueueAccess::kWrite) ||
      !pong.open("BENCH_PONG", UPG_MSG_SIZE, platform::QueueAccess::kRead)) {
    return false;
  }
  // The first byte is 0 and the child echoes the message unchanged, so no ping is taken for
  // kStopPing.
  std::array<uint8_t, UPG_MSG_SIZE> message{};
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto start = Clock::now();
    if (ping.send(message) != 0 || pong.receive(message, kDeadlineMs) <= 0) return false;
    micros->push_back(seconds_since(start) * 1e6);
  }
  // Ends the child's loop after the last reply. The failure paths send no stop; run() kills the
  // child instead.
  message[0] = kStopPing;
  ping.send(message);
  return true;
}

bool channel_round_trips(std::vector<double>* micros) {
  for (int i = 0; i < kRoundTrips; ++i) {
    const int before = g_answers;
    const auto start = Clock::now();
    // The child answers this event with the same stored event as for a chunk, so wait_answer()
    // serves both measurements.
    if (KslinkUpgHUExitEnd(UPG_CHARACTER_HU, i) != 0 || !wait_answer(before + 1)) return false;
    micros->push_back(seconds_since(start) * 1e6);
  }
  return true;
}

int run() {
  const std::string dir = std::filesystem::temp_directory_path() / "kslink-bench-XXXXXX";
  std::string pattern = dir;
  // mkdtemp replaces the X characters in place, so pattern then holds the real directory. The
  // variables set from it must come before the fork, for both processes to share one namespace and
  // root.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  ::setenv("KSLINK_NAMESPACE", ("bench_" + std::to_string(::getpid())).c_str(), 1);
  ::setenv("KSLINK_RUNTIME_DIR", (pattern + "/run").c_str(), 1);
  ::setenv("KSLINK_ROOT", pattern.c_str(), 1);

  int ready[2];
  if (::pipe(ready) != 0) return 1;
  // Only the calling thread lives on in a forked child; a lock held by another thread would stay
  // locked there for good.
  const pid_t child = ::fork();  // before any thread of this process
  if (child == 0) {
    ::close(ready[0]);
    run_child(ready[1]);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char byte = 0;
  // If the child exits early, its end of the pipe closes and read returns 0, so the failure shows
  // at once rather than at the deadline. This needs the parent's own write end closed first.
  const bool child_ready = ::poll(&p, 1, kDeadlineMs) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);

  const KslinkUpgCallbackFuncs funcs = {nullptr, nullptr, nullptr, hu_event};
  std::vector<uint8_t> chunk(IPC_SHM_MAXSIZE);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 13);
  double copy_rate = 0, channel_rate = 0;
  std::vector<double> queue_rtt, channel_rtt;
  bool ok = child_ready && KslinkUpgInitialize(UPG_CHARACTER_HU, &funcs) == 0 &&
            KslinkUpgMsgHandle(UPG_CHARACTER_HU, UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN, 0) == 0;
  if (ok) {
    copy_rate = memcpy_mib_per_s(chunk);
    // queue_round_trips() must stay last: its stop message makes the child shut down its side of
    // the channel.
    ok = channel_mib_per_s(chunk, &channel_rate) && channel_round_trips(&channel_rtt) &&
         queue_round_trips(&queue_rtt);
  }
  KslinkUpgUninitialize(UPG_CHARACTER_HU);
  // After a failure the child may still be waiting for a ping, which would hold up waitpid for as
  // much as 60 s.
  if (!ok) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The shared names are removed only after the child has been reaped, so it can't be using them
  // any more.
  upg::remove_channel_objects();
  platform::MessageQueue::unlink("BENCH_PING");
  platform::MessageQueue::unlink("BENCH_PONG");
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, so cleanup does not change
  // the outcome.
  std::filesystem::remove_all(pattern, ec);
  if (!ok) {
    std::fprintf(stderr, "benchmark failed\n");
    return 1;
  }

  const double mib = static_cast<double>(kChunks) * chunk.size() / (1024.0 * 1024.0);
  std::printf("package of %.0f MiB in %d chunks of %d KiB\n", mib, kChunks, IPC_SHM_MAXSIZE / 1024);
  std::printf("%-44s %8.0f MiB/s\n", "memcpy of the same chunks (baseline)", copy_rate);
  std::printf("%-44s %8.0f MiB/s   (%.1f%% of memcpy)\n",
              "channel: chunk in, event, chunk out, answer", channel_rate,
              100.0 * channel_rate / copy_rate);
  // Derived from the throughput: a chunk is 0.5 MiB, so 1000 MiB/s would give 500 us.
  std::printf("%-44s %8.0f us\n", "  per chunk",
              1e6 * (IPC_SHM_MAXSIZE / 1048576.0) / channel_rate);
  print_latency("16-byte message, bare queues", queue_rtt);
  print_latency("16-byte message, channel (a thread each)", channel_rtt);
  return 0;
}

}  // namespace

int main() { return run(); }
