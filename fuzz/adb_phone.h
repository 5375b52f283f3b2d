// The ADB host's side of the fuzz targets: a phone whose ADB IN endpoint delivers the
// fuzzer's bytes, cut at the message boundaries its headers claim (and into transfers of
// at most 8 x (first byte) bytes), each message held back until the host has written, as
// a phone answers what it was sent. The host's key is made once per process.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_usb.h"
#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_adb_wire.h"

namespace fuzzadb {

// Where each message of an ADB byte stream ends, by the lengths its headers claim.
inline std::vector<size_t> message_ends(std::span<const uint8_t> bytes) {
  std::vector<size_t> ends;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = at + adb::kHeaderSize;
    if (end <= bytes.size()) end += adb::get_le32(bytes.data() + at + 12);
    at = std::min(end, bytes.size());
    ends.push_back(at);
  }
  return ends;
}

// The host's key pair, kept between runs (making one takes seconds under the sanitizers):
// a folder of the user's own in the temporary folder.
inline std::string key_dir() {
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("kslink_fuzz_adbkey_" + std::to_string(::getuid())))
                              .string();
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  // Someone else's folder of that name is not used: the key then lives for this run only.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return fuzzenv::private_dir();
  }
  return dir;
}

inline fuzzusb::FuzzDevice& phone() {
  static const std::shared_ptr<fuzzusb::FuzzDevice> d = [] {
    fuzzenv::init();
    auto made = fuzzusb::make_accessory();
    std::shared_ptr<usb::DeviceHandle> handle;
    made->open(handle);
    aoa_adb_set_args(handle, 0x82, 512, 1, 0x02, 512, 1);
    adb_set_key_dir(key_dir().c_str());
    adb::Options o;
    o.attempt_timeout_ms = 20;
    o.attempts = 2;
    o.auth_wait_ms = 200;
    o.stream_wait_ms = 200;
    o.close_wait_ms = 20;
    adb::set_options(o);
    std::atexit([] { adb_kill_server(); });
    return made;
  }();
  return *d;
}

// Loads the stream after the cut byte; the server is stopped first.
inline void load(fuzzusb::Input& in) {
  fuzzusb::FuzzDevice& d = phone();
  adb_kill_server();
  const size_t cut = size_t{in.byte()} * 8;
  const std::span<const uint8_t> bytes = in.rest();
  d.feed(0x82).load(bytes, message_ends(bytes), cut, true);
}

}  // namespace fuzzadb
