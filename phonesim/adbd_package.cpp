#include "phonesim/adbd_package.h"

#include <charconv>
#include <string_view>

namespace phonesim {

namespace {

constexpr std::string_view kMagic = "phonesim-apk 1";
// A manifest larger than this is not one.
constexpr size_t kMaxManifest = 16384;

bool parse_int(std::string_view text, int64_t* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

}  // namespace

std::vector<uint8_t> make_stand_in_apk(const PackageManifest& m, size_t body_size) {
  std::string text(kMagic);
  text += "\npackage=" + m.package + "\nversionCode=" + std::to_string(m.version_code) +
          "\nversionName=" + m.version_name + "\nminSdk=" + std::to_string(m.min_sdk) +
          "\naccessory.manufacturer=" + m.accessory_manufacturer +
          "\naccessory.model=" + m.accessory_model + "\naccessory.version=" + m.accessory_version +
          "\n\n";
  std::vector<uint8_t> out(text.begin(), text.end());
  for (size_t i = 0; i < body_size; ++i) out.push_back(static_cast<uint8_t>(i * 131 + 7));
  return out;
}

std::optional<PackageManifest> parse_stand_in_apk(std::span<const uint8_t> bytes,
                                                  std::string* error) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()),
                             std::min(bytes.size(), kMaxManifest));
  if (all.substr(0, kMagic.size()) != kMagic ||
      (all.size() > kMagic.size() && all[kMagic.size()] != '\n')) {
    fail(error, "not a package");
    return std::nullopt;
  }
  PackageManifest m;
  bool have_code = false;
  size_t pos = kMagic.size() + 1;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) break;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    int64_t number = 0;
    if (key == "package") {
      m.package = value;
    } else if (key == "versionCode") {
      if (!parse_int(value, &number)) {
        fail(error, "bad versionCode");
        return std::nullopt;
      }
      m.version_code = number;
      have_code = true;
    } else if (key == "versionName") {
      m.version_name = value;
    } else if (key == "minSdk") {
      if (!parse_int(value, &number) || number < 0 || number > 1000) {
        fail(error, "bad minSdk");
        return std::nullopt;
      }
      m.min_sdk = static_cast<int>(number);
    } else if (key == "accessory.manufacturer") {
      m.accessory_manufacturer = value;
    } else if (key == "accessory.model") {
      m.accessory_model = value;
    } else if (key == "accessory.version") {
      m.accessory_version = value;
    }
  }
  if (m.package.empty() || !have_code) {
    fail(error, "package or versionCode missing");
    return std::nullopt;
  }
  return m;
}

namespace adbd {

void PackageManager::reset() {
  std::lock_guard lock(mu_);
  packages_.clear();
}

void PackageManager::add(InstalledPackage package) {
  std::lock_guard lock(mu_);
  packages_[package.manifest.package] = std::move(package);
}

bool PackageManager::remove(const std::string& name) {
  std::lock_guard lock(mu_);
  return packages_.erase(name) > 0;
}

std::optional<InstalledPackage> PackageManager::find(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = packages_.find(name);
  if (it == packages_.end()) return std::nullopt;
  return it->second;
}

std::vector<InstalledPackage> PackageManager::list() const {
  std::lock_guard lock(mu_);
  std::vector<InstalledPackage> out;
  for (const auto& [name, p] : packages_) out.push_back(p);
  return out;
}

}  // namespace adbd
}  // namespace phonesim
