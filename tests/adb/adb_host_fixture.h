// A key folder made once per test program, a fake phone over TCP or virtual USB, and the
// transport started against it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_adb_keys.h"
#include "libaoa/usb_aoa_state.h"
#include "tests/adb/fake_adbd.h"
#include "tests/usb/test_device_model.h"
#include "tests/utils/temp_dir.h"
#include "usb/virtual_bus.h"

namespace adb_test {

inline std::string md5(const Bytes& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  char hex[2 * EVP_MAX_MD_SIZE + 1] = {};
  for (unsigned i = 0; i < len; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

inline Bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void spill(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The head unit's key pair, created once: key generation is slow under the sanitizers.
struct SharedKeys {
  kslink::test::TempDir dir;
  adb::PrivateKey key;
  SharedKeys() { key = adb::get_user_key(adb::key_file_path(dir.path())); }
  static SharedKeys& get() {
    static SharedKeys keys;
    return keys;
  }
};

// Short time-outs so that failures end quickly.
inline adb::Options quick_options() {
  adb::Options o;
  o.attempt_timeout_ms = 100;
  o.attempts = 5;
  o.auth_wait_ms = 3000;
  o.stream_wait_ms = 3000;
  o.close_wait_ms = 200;
  return o;
}

class AdbHost : public ::testing::Test {
 protected:
  void SetUp() override {
    adb::reset();
    ASSERT_TRUE(SharedKeys::get().key);
    adb_set_key_dir(SharedKeys::get().dir.path().c_str());
    adb::set_options(quick_options());
  }
  void TearDown() override {
    adb::reset();
    phone_.reset();
    aoa::layer().reset();
    usb::set_default_context(nullptr);
  }

  Behaviour known_key() {
    Behaviour b;
    b.key = Behaviour::Key::kKnown;
    b.known_key = SharedKeys::get().key.get();
    return b;
  }

  // A fake phone on TCP; the next server start uses it.
  void phone_on_tcp(Behaviour b) {
    auto io = std::make_unique<TcpPeerIo>();
    ASSERT_TRUE(io->ok());
    adb_set_tcp_target(io->target().c_str());
    phone_ = std::make_unique<FakeAdbd>(std::move(io), std::move(b));
  }

  // A fake phone on a virtual bus, opened for ADB through the accessory layer.
  void phone_on_usb(Behaviour b) {
    model_ = std::make_shared<usb_test::TestModel>(512, 0x1234, 0x5678);
    model_->set_control([](const usb::ControlSetup& s, std::span<uint8_t> data) {
      if (s.request != AOA_REQ_GET_PROTOCOL || data.size() < 2) return int(usb::kErrorPipe);
      data[0] = 2;
      data[1] = 0;
      return 2;
    });
    bus_ = usb::VirtualBus::create();
    device_ = bus_->attach(model_);
    usb::set_default_context(bus_);
    ASSERT_EQ(if_usb_init(), 0);
    ASSERT_EQ(if_usb_get_aoa_phone_list(nullptr), 1);
    ASSERT_EQ(if_usb_open_phone_with_adb(0), 1);
    phone_ = std::make_unique<FakeAdbd>(
        std::make_unique<UsbPeerIo>(device_, usb_test::kBulk2In, usb_test::kBulk2Out),
        std::move(b));
  }

  void unplug() { bus_->detach(device_); }

  std::unique_ptr<FakeAdbd> phone_;
  std::shared_ptr<usb_test::TestModel> model_;
  std::shared_ptr<usb::VirtualBus> bus_;
  std::shared_ptr<usb::VirtualDevice> device_;
};

}  // namespace adb_test
