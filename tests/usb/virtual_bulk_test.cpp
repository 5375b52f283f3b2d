// Packet rules of bulk transfers on the virtual bus, in both directions, plus the endpoint
// buffer, time-outs, the timing model and concurrent traffic.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/usb/test_device_model.h"
#include "usb/virtual_bus_core.h"

namespace {

using namespace usb_test;

struct Write {
  size_t size;
  bool zlp = false;
};
struct ReadResult {
  int result;
  int count;
  size_t offset;  // where the bytes read start in the stream of written bytes
};
struct PacketCase {
  const char* name;
  uint16_t mps;
  std::vector<Write> writes;
  std::vector<int> reads;  // buffer sizes, in order
  std::vector<ReadResult> expected;
};

// Written in order by one thread while another reads; a read expected to time out waits
// 30 ms, and starts only once every write went through, so that a slow writer on a loaded
// machine cannot make it time out early.
const PacketCase kPacketCases[] = {
    {"full packet runs on into short", 512, {{512}, {100}}, {4096}, {{0, 612, 0}}},
    {"zlp closes full packet",
     512,
     {{512, true}, {100}},
     {4096, 4096},
     {{0, 512, 0}, {0, 100, 512}}},
    {"zero-length transfer", 512, {{0}}, {4096}, {{0, 0, 0}}},
    {"zero-length into empty buffer", 512, {{0}}, {0}, {{0, 0, 0}}},
    {"long transfer, reads of one packet", 512, {{1000}}, {512, 512}, {{0, 512, 0}, {0, 488, 512}}},
    {"short transfers stay apart", 512, {{10}, {20}}, {4096, 4096}, {{0, 10, 0}, {0, 20, 10}}},
    {"zlp ignored after short packet",
     512,
     {{100, true}},
     {4096, 4096},
     {{0, 100, 0}, {-7, 0, 100}}},
    {"buffer full ends read", 512, {{512}, {512}}, {512, 512}, {{0, 512, 0}, {0, 512, 512}}},
    {"packet larger than room overflows", 512, {{1000}}, {100, 4096}, {{-8, 0, 0}, {0, 488, 512}}},
    {"overflow keeps what was taken", 512, {{700}}, {600, 4096}, {{-8, 512, 0}, {-7, 0, 700}}},
    {"time-out consumes moved bytes", 512, {{512}}, {4096, 4096}, {{-7, 512, 0}, {-7, 0, 512}}},
    {"small packets", 64, {{128, true}, {64}}, {256, 256}, {{0, 128, 0}, {-7, 64, 128}}},
    {"large transfer in 64 KiB reads",
     512,
     {{200000}},
     {65536, 65536, 65536, 65536},
     {{0, 65536, 0}, {0, 65536, 65536}, {0, 65536, 131072}, {0, 3392, 196608}}},
};

enum class Direction { kDeviceToHost, kHostToDevice };

// One transfer by the writing side (the device for IN, the host for OUT) or the reading side.
int write(OpenDevice& d, Direction direction, std::span<const uint8_t> bytes, unsigned timeout_ms,
          int* moved, bool zlp = false) {
  if (direction == Direction::kDeviceToHost) {
    return d.device->send(kBulkIn, bytes, timeout_ms, zlp, moved);
  }
  return d.handle->bulk_transfer(kBulkOut, const_cast<uint8_t*>(bytes.data()),
                                 static_cast<int>(bytes.size()), moved, timeout_ms);
}

int read(OpenDevice& d, Direction direction, std::span<uint8_t> buffer, unsigned timeout_ms,
         int* moved) {
  if (direction == Direction::kDeviceToHost) {
    return d.handle->bulk_transfer(kBulkIn, buffer.data(), static_cast<int>(buffer.size()), moved,
                                   timeout_ms);
  }
  return d.device->receive(kBulkOut, buffer, timeout_ms, moved);
}

void run_case(const PacketCase& c, Direction direction) {
  OpenDevice d(c.mps);
  size_t total = 0;
  for (const Write& w : c.writes) total += w.size;
  const std::vector<uint8_t> stream = pattern(total);

  // The host cannot ask for a zero-length packet: it only sends one for length 0.
  for (const Write& w : c.writes) {
    if (direction == Direction::kHostToDevice && w.zlp && w.size % c.mps == 0 && w.size > 0) {
      return;
    }
  }

  // A write larger than the endpoint's buffer completes only as the reader takes it.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    size_t offset = 0;
    for (const Write& w : c.writes) {
      int sent = -1;
      EXPECT_EQ(write(d, direction, std::span(stream).subspan(offset, w.size), 5000, &sent, w.zlp),
                usb::kSuccess);
      EXPECT_EQ(sent, static_cast<int>(w.size));
      offset += w.size;
    }
    written = true;
  });
  for (size_t i = 0; i < c.reads.size(); ++i) {
    SCOPED_TRACE("read " + std::to_string(i));
    const ReadResult& want = c.expected.at(i);
    std::vector<uint8_t> buffer(static_cast<size_t>(c.reads[i]));
    const unsigned timeout = want.result == usb::kErrorTimeout ? 30 : 5000;
    if (want.result == usb::kErrorTimeout) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!written && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    int got = -1;
    EXPECT_EQ(read(d, direction, buffer, timeout, &got), want.result);
    EXPECT_EQ(got, want.count);
    if (got != want.count) break;
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got,
                           stream.begin() + static_cast<std::ptrdiff_t>(want.offset)));
  }
  writer.join();
}

class PacketRules : public ::testing::TestWithParam<Direction> {};

TEST_P(PacketRules, Table) {
  for (const PacketCase& c : kPacketCases) {
    SCOPED_TRACE(c.name);
    run_case(c, GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Both, PacketRules,
                         ::testing::Values(Direction::kDeviceToHost, Direction::kHostToDevice),
                         [](const auto& info) {
                           return info.param == Direction::kDeviceToHost ? "DeviceToHost"
                                                                         : "HostToDevice";
                         });

// A write completes at once only while it fits in the endpoint's buffer; beyond it, a
// writer whose reader does not read times out having moved nothing, like a host whose
// device NAKs (or a device whose host does not poll).
TEST_P(PacketRules, WritesBeyondTheBufferWaitForTheReader) {
  OpenDevice d;
  const auto message = pattern(4096);
  int moved = -1;
  for (size_t sent = 0; sent < usb::kDefaultEndpointBuffer; sent += message.size()) {
    ASSERT_EQ(write(d, GetParam(), message, 0, &moved), usb::kSuccess);
    ASSERT_EQ(moved, 4096);
  }
  EXPECT_EQ(write(d, GetParam(), message, 30, &moved), usb::kErrorTimeout);
  EXPECT_EQ(moved, 0);

  // Once the reader has taken the buffered bytes, the next write goes through as it reads.
  std::vector<uint8_t> buffer(usb::kDefaultEndpointBuffer);
  int got = -1;
  ASSERT_EQ(read(d, GetParam(), buffer, 1000, &got), usb::kSuccess);
  EXPECT_EQ(static_cast<size_t>(got), usb::kDefaultEndpointBuffer);
  d.bus->set_queue_limit(0);
  std::thread writer([&] {
    int sent = -1;
    EXPECT_EQ(write(d, GetParam(), message, 5000, &sent), usb::kSuccess);
    EXPECT_EQ(sent, 4096);
  });
  EXPECT_EQ(read(d, GetParam(), std::span(buffer).first(4096), 5000, &got), usb::kSuccess);
  EXPECT_EQ(got, 4096);
  writer.join();
}

// A write beyond the buffer that times out leaves behind, in whole packets, what the
// buffer had room for, like a real endpoint: the next write finds the buffer full and
// times out too, and the reader gets the kept bytes, in order, before anything later.
TEST_P(PacketRules, TimedOutLargeWriteFillsTheBuffer) {
  OpenDevice d;
  d.bus->set_queue_limit(4096 + 100);
  const auto large = pattern(65536);
  int moved = -1;
  EXPECT_EQ(write(d, GetParam(), large, 30, &moved), usb::kErrorTimeout);
  EXPECT_EQ(moved, 4096);
  const auto small = pattern(512);
  EXPECT_EQ(write(d, GetParam(), small, 30, &moved), usb::kErrorTimeout);
  EXPECT_EQ(moved, 0);

  std::vector<uint8_t> buffer(4096);
  int got = -1;
  ASSERT_EQ(read(d, GetParam(), buffer, 1000, &got), usb::kSuccess);
  ASSERT_EQ(got, 4096);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), large.begin()));
  ASSERT_EQ(write(d, GetParam(), std::span(small).first(100), 30, &moved), usb::kSuccess);
  ASSERT_EQ(read(d, GetParam(), buffer, 1000, &got), usb::kSuccess);
  EXPECT_EQ(got, 100);
}

// A host OUT transfer cut short (here by closing its handle) reports the bytes the device
// took; the rest is withdrawn between two packets and never arrives.
TEST(VirtualBulk, CutShortWriteReportsTheBytesTaken) {
  OpenDevice d;
  auto bytes = pattern(65536);
  std::atomic<int> result{1}, sent{-1};
  std::thread host([&] {
    int n = -1;
    result = d.handle->bulk_transfer(kBulkOut, bytes.data(), 65536, &n, 0);
    sent = n;
  });
  std::vector<uint8_t> buffer(1024);
  int got = -1;
  ASSERT_EQ(d.device->receive(kBulkOut, buffer, 5000, &got), usb::kSuccess);
  ASSERT_EQ(got, 1024);
  d.handle->close();
  host.join();
  EXPECT_EQ(result, usb::kErrorIo);
  EXPECT_EQ(sent, 1024);
  EXPECT_EQ(d.device->receive(kBulkOut, buffer, 30, &got), usb::kErrorTimeout);
  EXPECT_EQ(got, 0);
}

TEST(VirtualBulk, TimeoutWithNothingMovedAndWrongEndpoints) {
  OpenDevice d;
  std::vector<uint8_t> buffer(512);
  int got = -1;
  EXPECT_EQ(d.handle->bulk_transfer(kBulkIn, buffer.data(), 512, &got, 20), usb::kErrorTimeout);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(d.device->receive(kBulkOut, buffer, 20, &got), usb::kErrorTimeout);
  EXPECT_EQ(got, 0);
  // Direction and existence of the endpoint are checked on the device side too.
  EXPECT_EQ(d.device->send(kBulkOut, buffer, 20), usb::kErrorNotFound);
  EXPECT_EQ(d.device->receive(kBulkIn, buffer, 20, &got), usb::kErrorNotFound);
  EXPECT_EQ(d.device->send(0x85, buffer, 20), usb::kErrorNotFound);
  EXPECT_EQ(d.handle->bulk_transfer(0x85, buffer.data(), 512, &got, 20), usb::kErrorNotFound);
}

// The timing model: the medium is shared, one transfer's bytes after another's; the
// latency of each transfer runs beside the others.
TEST(VirtualBulk, TimingModelSchedule) {
  using namespace std::chrono;
  const usb::TimingModel hs{true, 40e6, 125};  // 512 bytes take 12.8 us on the wire
  const steady_clock::time_point t0{};
  struct Case {
    const char* name;
    microseconds busy_for;  // the medium is busy for this long after t0
    size_t bytes;
    usb::TimingModel timing;
    nanoseconds medium_free, done;  // after t0
  } cases[] = {
      {"free medium", 0us, 512, hs, 12800ns, 137800ns},
      {"behind another transfer", 100us, 512, hs, 112800ns, 237800ns},
      {"zero-length packet", 0us, 0, hs, 0ns, 125000ns},
      {"no rate limit", 50us, 1 << 20, {true, 0, 125}, 50000ns, 175000ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto slot = usb::vbus::schedule_transfer(t0, t0 + c.busy_for, c.bytes, c.timing);
    const auto ns = [](auto d) { return duration_cast<nanoseconds>(d).count(); };
    EXPECT_NEAR(ns(slot.medium_free - t0), c.medium_free.count(), 1);
    EXPECT_NEAR(ns(slot.done - t0), c.done.count(), 1);
  }
}

// Two devices transfer at the same moment: their wire times add up on the shared medium,
// their latencies run side by side.
TEST(VirtualBulk, TimingModelSharesTheBus) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    usb::TimingModel timing;
    size_t bytes;
    milliseconds at_least, below;
  } cases[] = {
      // 1 MB/s: 50000 bytes take 50 ms of wire time each.
      {"wire times add up", {true, 1e6, 0}, 50000, milliseconds(100), milliseconds(10000)},
      // No wire time, 200 ms latency each: one after the other would take 400 ms.
      {"latencies overlap", {true, 0, 200000}, 500, milliseconds(200), milliseconds(350)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenDevice a;
    auto model_b = std::make_shared<TestModel>();
    auto device_b = a.bus->attach(model_b);
    std::vector<std::shared_ptr<usb::Device>> list;
    a.bus->get_device_list(list);
    ASSERT_EQ(list.size(), 2u);
    std::shared_ptr<usb::DeviceHandle> handle_b;
    ASSERT_EQ(list[1]->open(handle_b), usb::kSuccess);
    ASSERT_EQ(handle_b->claim_interface(0), usb::kSuccess);

    a.bus->set_timing(c.timing);
    const auto bytes = pattern(c.bytes);
    auto transfer = [&](usb::VirtualDevice& device, usb::DeviceHandle& handle) {
      std::thread sender([&] { EXPECT_EQ(device.send(kBulkIn, bytes, 5000), usb::kSuccess); });
      std::vector<uint8_t> buffer(65536);
      int got = -1;
      EXPECT_EQ(handle.bulk_transfer(kBulkIn, buffer.data(), 65536, &got, 5000), usb::kSuccess);
      EXPECT_EQ(got, static_cast<int>(c.bytes));
      sender.join();
    };
    const auto start = std::chrono::steady_clock::now();
    std::thread t([&] { transfer(*a.device, *a.handle); });
    transfer(*device_b, *handle_b);
    t.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    a.bus->set_timing(usb::TimingModel{});
  }
}

// Two endpoint pairs, both directions at once, on four threads; every byte arrives in
// order on its own endpoint.
TEST(VirtualBulk, ConcurrentEndpointsBothWays) {
  OpenDevice d;
  d.bus->set_queue_limit(8192);  // writers block now and then
  constexpr int kTransfers = 1000;
  constexpr unsigned kTimeout = 10000;  // a lost byte fails the test instead of hanging it
  auto size_of = [](int i, int salt) {
    size_t s = static_cast<size_t>((i * 7919 + salt) % 5000);
    return s % 512 == 0 ? s + 1 : s;  // host writes cannot end with a zero-length packet
  };
  auto device_to_host = [&](uint8_t ep, int salt) {
    std::thread sender([&d, ep, salt, &size_of] {
      for (int i = 0; i < kTransfers; ++i) {
        auto bytes = pattern(size_of(i, salt), static_cast<size_t>(i));
        ASSERT_EQ(d.device->send(ep, bytes, kTimeout, true), usb::kSuccess);
      }
    });
    std::vector<uint8_t> buffer(16384);
    for (int i = 0; i < kTransfers; ++i) {
      int got = -1;
      ASSERT_EQ(d.handle->bulk_transfer(ep, buffer.data(), 16384, &got, kTimeout), usb::kSuccess);
      ASSERT_EQ(static_cast<size_t>(got), size_of(i, salt));
      auto want = pattern(size_of(i, salt), static_cast<size_t>(i));
      ASSERT_TRUE(std::equal(want.begin(), want.end(), buffer.begin()));
    }
    sender.join();
  };
  auto host_to_device = [&](uint8_t ep, int salt) {
    std::thread receiver([&d, ep, salt, &size_of] {
      std::vector<uint8_t> buffer(16384);
      for (int i = 0; i < kTransfers; ++i) {
        int got = -1;
        ASSERT_EQ(d.device->receive(ep, buffer, kTimeout, &got), usb::kSuccess);
        ASSERT_EQ(static_cast<size_t>(got), size_of(i, salt));
        auto want = pattern(size_of(i, salt), static_cast<size_t>(i));
        ASSERT_TRUE(std::equal(want.begin(), want.end(), buffer.begin()));
      }
    });
    for (int i = 0; i < kTransfers; ++i) {
      auto bytes = pattern(size_of(i, salt), static_cast<size_t>(i));
      int sent = -1;
      ASSERT_EQ(d.handle->bulk_transfer(ep, bytes.data(), static_cast<int>(bytes.size()), &sent,
                                        kTimeout),
                usb::kSuccess);
    }
    receiver.join();
  };
  std::thread t1([&] { device_to_host(kBulkIn, 1); });
  std::thread t2([&] { device_to_host(kBulk2In, 2); });
  std::thread t3([&] { host_to_device(kBulkOut, 3); });
  host_to_device(kBulk2Out, 4);
  t1.join();
  t2.join();
  t3.join();
}

}  // namespace
