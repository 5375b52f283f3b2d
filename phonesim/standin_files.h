// The head unit's files for phone preparation, made of stand-ins: the helper programs for
// each postfix and SDK level, the capture server and watchdog per level, the MD5 and SDK
// tools (whole and in numbered parts), the dex, and the companion app as a whole APK and
// in numbered parts. Written by the build into the services folder of its root, and by
// tests into folders of their own (with a smaller app where size does not matter).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "phonesim/adbd_package.h"

namespace phonesim {

struct StandInOptions {
  // The postfix table they serve: "pie" for levels 16 and up, "old" for 15 and below.
  struct Build {
    std::string name;
    int min_sdk, max_sdk;
  };
  std::vector<Build> builds = {{"pie", 16, 32767}, {"old", 0, 15}};
  int min_level = 14, max_level = 34;  // the capture server and watchdog are built per level
  PackageManifest app = default_app();
  std::string apk_name = "KSLink.apk";
  std::string split_name = "KSLinkapk";  // no dot: "sort -nk 2 -t." orders part 10 after 9
  size_t app_size = 3u << 20;
  int app_parts = 12;
  size_t tool_size = 16384, server_size = 196608, monitor_size = 40960, dex_size = 65536;

  static PackageManifest default_app();
};

// What was written, for the configuration.
struct StandInSet {
  std::string folder;
  std::string apk_md5;  // of the whole APK, upper case
  std::vector<std::string> files;
  // The settings that go with the files ([files_path], [global_cfg] levels and postfixes,
  // [accessory_apk], [apk_package], [check_phone_apk]).
  std::string config;
};

// Writes every file below `folder` (created). Throws std::runtime_error when a file
// cannot be written.
StandInSet write_stand_in_files(const std::string& folder, const StandInOptions& options = {});

}  // namespace phonesim
