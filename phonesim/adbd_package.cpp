#include "phonesim/adbd_package.h"

#include <charconv>
#include <string>
#include <string_view>

#include "phonesim/digest.h"

namespace phonesim {

namespace {

constexpr std::string_view kMagic = "phonesim-apk 1";
// A manifest larger than this is not one.
constexpr size_t kMaxManifest = 16384;

// Accepts the text only if the number takes up all of it: "40" passes, while "40x", "+40", an
// empty text and a value beyond int64_t fail.
bool parse_int(std::string_view text, int64_t* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

}  // namespace

// The body is made first because its MD5 is part of the manifest before it. Values are written as
// they stand, so they must hold no newline.
std::vector<uint8_t> make_stand_in_apk(const PackageManifest& m, size_t body_size) {
  std::vector<uint8_t> body(body_size);
  // Starts 7, 138, 13. Without the i / 4093 term the bytes would repeat every 256, and two swapped
  // 4096-byte parts would leave the MD5 unchanged.
  for (size_t i = 0; i < body_size; ++i) body[i] = static_cast<uint8_t>(i * 131 + 7 + i / 4093);
  std::string text(kMagic);
  text += "\npackage=" + m.package + "\nversionCode=" + std::to_string(m.version_code) +
          "\nversionName=" + m.version_name + "\nminSdk=" + std::to_string(m.min_sdk) +
          "\naccessory.manufacturer=" + m.accessory_manufacturer +
          "\naccessory.model=" + m.accessory_model + "\naccessory.version=" + m.accessory_version +
          (m.capture_mode >= 0 ? "\ncaptureMode=" + std::to_string(m.capture_mode) : "") +
          "\nbody.size=" + std::to_string(body_size) + "\nbody.md5=" + md5_hex(body) + "\n\n";
  std::vector<uint8_t> out(text.begin(), text.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<PackageManifest> parse_stand_in_apk(std::span<const uint8_t> bytes,
                                                  std::string* error) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()),
                             std::min(bytes.size(), kMaxManifest));
  // The first line must end right after the magic, so "phonesim-apk 10" is refused.
  if (all.substr(0, kMagic.size()) != kMagic ||
      (all.size() > kMagic.size() && all[kMagic.size()] != '\n')) {
    fail(error, "not a package");
    return std::nullopt;
  }
  PackageManifest m;
  bool have_code = false;
  std::string body_md5;
  // -1 means not given and skips the length check; a negative value in the file is refused below,
  // so it can't pass for this.
  int64_t body_size = -1;
  size_t pos = kMagic.size() + 1;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(pos, end - pos);
    // If no newline ends the last line, this is one past the end, so the body offset is clamped
    // before subspan(), which must not start beyond the data.
    pos = end + 1;
    if (line.empty()) break;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Split at the first '=', so a value may itself contain one. When a key is repeated, the last
    // line wins.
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
    } else if (key == "captureMode") {
      if (!parse_int(value, &number) || number < 0 || number > 0xFFFFFFFFll) {
        fail(error, "bad captureMode");
        return std::nullopt;
      }
      m.capture_mode = static_cast<int>(number);
    } else if (key == "body.size") {
      if (!parse_int(value, &number) || number < 0) {
        fail(error, "bad body.size");
        return std::nullopt;
      }
      body_size = number;
    } else if (key == "body.md5") {
      body_md5 = value;
    }
  }
  if (m.package.empty() || !have_code) {
    fail(error, "package or versionCode missing");
    return std::nullopt;
  }
  // The body follows the empty line that ends the manifest.
  const size_t body_at = std::min(pos, bytes.size());
  const auto body = bytes.subspan(body_at);
  if ((body_size >= 0 && static_cast<uint64_t>(body_size) != body.size()) ||
      (!body_md5.empty() && md5_hex(body) != body_md5)) {
    fail(error, "the package's contents do not match its manifest");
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
  // Replaces an entry of the same name. std::move() is only a cast here: operator[] reads the key
  // before the assignment moves the package away.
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
  // A copy, so it stays valid after the lock is released, even if the package is then removed.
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
