// The head unit's side of the bus as the phone tests use it: plain host API calls and a
// link-message encoder and decoder of the tests' own, independent of the phone's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "phonesim/phone.h"
#include "usb/virtual_bus.h"

namespace phonesim_test {

constexpr uint16_t kGoogle = 0x18D1;
constexpr int kWaitMs = 5000;

inline uint32_t be32(std::span<const uint8_t> b, size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         uint32_t{b[off + 3]};
}

inline void put32(std::span<uint8_t> b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A 512-byte block with the link header; payload_words are put at 64, 68, ...
inline std::vector<uint8_t> header_block(uint32_t type, uint32_t total, uint32_t size1,
                                         uint32_t size2, uint32_t subtype) {
  std::vector<uint8_t> b(512, 0);
  b[0] = '!';
  b[1] = 'B';
  b[2] = 'I';
  b[3] = 'N';
  put32(b, 4, type);
  put32(b, 8, total);
  put32(b, 12, 512);
  put32(b, 16, 64);
  put32(b, 20, size1);
  put32(b, 24, size2);
  put32(b, 28, subtype);
  for (int i = 32; i < 64; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

inline std::vector<uint8_t> control_request(uint32_t command, uint32_t value) {
  auto b = header_block(0, 512, 128, 128, 1);
  put32(b, 68, command);
  put32(b, 72, value);
  return b;
}

// Header plus payload padded to whole blocks, as the head unit sends app data.
inline std::vector<uint8_t> app_data(std::span<const uint8_t> payload) {
  const uint32_t padded = static_cast<uint32_t>((payload.size() + 511) / 512 * 512);
  auto m = header_block(3, 512 + padded, 0, 0, 1);
  put32(m, 64, static_cast<uint32_t>(payload.size()));
  m.resize(512 + padded, 0);
  std::copy(payload.begin(), payload.end(), m.begin() + 512);
  return m;
}

inline std::vector<uint8_t> pattern_bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

inline std::shared_ptr<usb::Device> find_device(usb::Context& bus, uint16_t vid, uint16_t pid) {
  std::vector<std::shared_ptr<usb::Device>> list;
  if (bus.get_device_list(list) != usb::kSuccess) return nullptr;
  for (auto& d : list) {
    usb::DeviceDescriptor desc;
    if (d->get_device_descriptor(desc) == usb::kSuccess && desc.idVendor == vid &&
        desc.idProduct == pid) {
      return d;
    }
  }
  return nullptr;
}

inline std::shared_ptr<usb::DeviceHandle> open_device(usb::Context& bus, uint16_t vid,
                                                      uint16_t pid) {
  auto device = find_device(bus, vid, pid);
  std::shared_ptr<usb::DeviceHandle> handle;
  if (!device || device->open(handle) != usb::kSuccess) return nullptr;
  return handle;
}

inline int vendor_out(usb::DeviceHandle& h, uint8_t request, uint16_t value, uint16_t index,
                      std::string_view data = {}) {
  std::vector<uint8_t> bytes(data.begin(), data.end());
  return h.control_transfer(0x40, request, value, index, bytes.empty() ? nullptr : bytes.data(),
                            static_cast<uint16_t>(bytes.size()), 1000);
}

inline const std::array<std::string, 6> kHeadUnitStrings = {
    "Brevant, Inc.", "KSLINK", "KSLINK SDK", "1.0", "http://example.invalid", "201407101125213"};

// Sends the six identification strings, the audio request when asked, and "start accessory".
inline void start_accessory(usb::DeviceHandle& h, const std::array<std::string, 6>& strings,
                            bool audio) {
  if (audio) {
    ASSERT_EQ(vendor_out(h, 58, 1, 0), 0);
  }
  for (uint16_t i = 0; i < 6; ++i) {
    ASSERT_EQ(vendor_out(h, 52, 0, i, strings[i]), static_cast<int>(strings[i].size()));
  }
  ASSERT_EQ(vendor_out(h, 53, 0, 0), 0);
}

// The accessory end of the link, opened with interface 0 claimed.
struct HostLink {
  std::shared_ptr<usb::DeviceHandle> handle;

  int write(std::span<const uint8_t> bytes) {
    int n = 0;
    const int rc =
        handle->bulk_transfer(phonesim::kAccessoryEndpointOut, const_cast<uint8_t*>(bytes.data()),
                              static_cast<int>(bytes.size()), &n, kWaitMs);
    return rc != usb::kSuccess ? rc : (n == static_cast<int>(bytes.size()) ? 0 : usb::kErrorIo);
  }
  // Reads exactly n bytes in transfers of at most 64 KiB, as a head unit does.
  int read(std::vector<uint8_t>& out, size_t n, unsigned timeout_ms = kWaitMs) {
    out.assign(n, 0);
    size_t got = 0;
    while (got < n) {
      int moved = 0;
      const int rc = handle->bulk_transfer(phonesim::kAccessoryEndpointIn, out.data() + got,
                                           static_cast<int>(std::min<size_t>(n - got, 65536)),
                                           &moved, timeout_ms);
      got += static_cast<size_t>(moved);
      if (rc != usb::kSuccess) return rc;
    }
    return usb::kSuccess;
  }
  // One message: the header block, then for app data the padded payload, for upgrade
  // data the unpadded payload (word 64) and for video (types 1 and 6) total - 512 bytes.
  struct Message {
    std::vector<uint8_t> header;
    std::vector<uint8_t> payload;
  };
  int read_message(Message& m, unsigned timeout_ms = kWaitMs) {
    if (int rc = read(m.header, 512, timeout_ms); rc != usb::kSuccess) return rc;
    const uint32_t type = be32(m.header, 4);
    size_t n = 0;
    if (type == 3 || type == 1 || type == 6) {
      // The total counts the header block: one shorter than that is a broken message.
      const uint32_t total = be32(m.header, 8);
      if (total < 512) return usb::kErrorIo;
      n = total - 512;
    }
    if (type == 5) n = be32(m.header, 64);
    m.payload.clear();
    return n == 0 ? usb::kSuccess : read(m.payload, n, timeout_ms);
  }
};

inline HostLink open_link(usb::Context& bus, uint16_t pid) {
  HostLink link;
  link.handle = open_device(bus, kGoogle, pid);
  if (link.handle && link.handle->claim_interface(0) != usb::kSuccess) link.handle.reset();
  return link;
}

// A phone whose companion app runs, with the accessory link open on the host side.
class PhoneAppFixture : public ::testing::Test {
 protected:
  // Plugs a phone, switches it with the given strings and opens the accessory link.
  void bring_up(phonesim::PhoneConfig config,
                const std::array<std::string, 6>& strings = kHeadUnitStrings) {
    config.reenumerate_delay_ms = 5;
    phone_ = std::make_unique<phonesim::Phone>(bus_, config);
    phone_->plug();
    auto normal = open_device(*bus_, config.vid, config.pid);
    ASSERT_TRUE(normal);
    start_accessory(*normal, strings, false);
    ASSERT_TRUE(phone_->wait_state(phonesim::PhoneState::kAccessory, kWaitMs));
    link_ = open_link(*bus_, config.has_adb ? 0x2D01 : 0x2D00);
    ASSERT_TRUE(link_.handle);
  }
  // Brings the app up and reads its app-status message.
  void bring_up_app(phonesim::PhoneConfig config = {}) {
    ASSERT_NO_FATAL_FAILURE(bring_up(config));
    ASSERT_TRUE(phone_->wait_app_running(kWaitMs));
    HostLink::Message status;
    ASSERT_EQ(link_.read_message(status), usb::kSuccess);
    ASSERT_EQ(be32(status.header, 68), 1u);
  }

  std::shared_ptr<usb::VirtualBus> bus_ = usb::VirtualBus::create();
  std::unique_ptr<phonesim::Phone> phone_;
  HostLink link_;
};

}  // namespace phonesim_test
