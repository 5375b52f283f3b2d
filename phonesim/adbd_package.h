// Stand-in packages and the phone's package manager.
//
// A stand-in APK is a text file: the first line "phonesim-apk 1", then "key=value" lines
// up to an empty line, then any bytes (the body, which only gives the file its size and
// its checksum). Keys:
//   package=com.example.app        (required)
//   versionCode=40                 (required, a decimal number)
//   versionName=1.0
//   minSdk=21                      (default 1)
//   accessory.manufacturer=...     the accessory identification the app answers to
//   accessory.model=...
//   accessory.version=...          (empty: any version)
//   captureMode=0                  the capture mode this variant of the app reports
//                                  (absent: the phone's configured one)
//   body.size=N, body.md5=HEX      the body's length and MD5: a package whose body
//                                  differs (cut short, parts joined out of order) is
//                                  refused by the package manager
// Unknown keys are ignored; a file without the first line is not a package.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace phonesim {

struct PackageManifest {
  std::string package;
  int64_t version_code = 0;
  std::string version_name;
  int min_sdk = 1;
  std::string accessory_manufacturer, accessory_model, accessory_version;
  int capture_mode = -1;  // -1: not given
};

// The bytes of a stand-in APK; body_size bytes of a repeating pattern follow the manifest.
std::vector<uint8_t> make_stand_in_apk(const PackageManifest& manifest, size_t body_size = 0);
// nullopt with a reason in *error when the bytes are not a stand-in APK.
std::optional<PackageManifest> parse_stand_in_apk(std::span<const uint8_t> bytes,
                                                  std::string* error = nullptr);

namespace adbd {

struct InstalledPackage {
  PackageManifest manifest;
  std::string path;  // where the package manager keeps the APK
};

// The installed packages. Thread-safe; the APK files themselves live in the file system.
class PackageManager {
 public:
  void reset();
  void add(InstalledPackage package);
  bool remove(const std::string& name);
  std::optional<InstalledPackage> find(const std::string& name) const;
  std::vector<InstalledPackage> list() const;  // sorted by name

 private:
  mutable std::mutex mu_;  // guards packages_
  std::map<std::string, InstalledPackage> packages_;
};

}  // namespace adbd
}  // namespace phonesim
