/*
 * Keeps the state of one simulated phone that its connections share, with files, packages and
 * processes in objects of their own and keys, properties, records and fault knobs under one mutex.
 * The getters here return copies made under that mutex, so a caller never holds a reference into
 * guarded data. Log sinks and vanish handlers are copied out and run after the lock is released,
 * so they may call back into this object. The mutex is not recursive: a method that uses the
 * locking getters, as install_apk does, must not hold it.
 */
#include "phonesim/adbd_system.h"

#include <algorithm>
#include <cstdlib>

namespace phonesim {

namespace {
// Records keep the newest entries only.
constexpr size_t kMaxRecords = 4096;

// The caller holds mu_. At 4096 entries the oldest is dropped before the new one goes in, so the
// list never grows past the limit.
void push_bounded(std::vector<std::string>& list, std::string value) {
  if (list.size() >= kMaxRecords) list.erase(list.begin());
  list.push_back(std::move(value));
}

}  // namespace

// Only "cmd" counts as implemented, and the flag picks which side of the split is returned:
// "cmd,shell_v2" gives "cmd" for true and "shell_v2" for false. Empty items are skipped.
std::string adbd_features(std::string_view list, bool implemented) {
  std::string out;
  while (!list.empty()) {
    // With no comma left, find returns npos; clipping it to the size takes the last item whole.
    const size_t comma = std::min(list.find(','), list.size());
    const std::string_view feature = list.substr(0, comma);
    if (!feature.empty() && (feature == "cmd") == implemented) {
      if (!out.empty()) out += ',';
      out += feature;
    }
    // After the last item comma + 1 is one past the end, which remove_prefix does not allow.
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return out;
}

// config_ is declared before fs_, so it is already built when the capacity is read from it; the
// parameter has been moved from by then.
AdbdSystem::AdbdSystem(AdbdConfig config) : config_(std::move(config)), fs_(config_.fs_capacity) {
  reset();
}

// Besides the registered tools, the vanish handler and the log sink also survive a reset.
void AdbdSystem::reset() {
  fs_.reset();
  packages_.reset();
  processes_.reset();
  // mu_ guards only the fields declared after it, so the three parts above are reset without it.
  std::lock_guard lock(mu_);
  decision_ = config_.key_decision;
  decision_delay_ms_ = config_.key_delay_ms;
  keys_.clear();
  // The whole map is replaced, so values from set_property are lost. The three names that banner()
  // looks up must stay in this list.
  properties_ = {
      {"ro.build.version.sdk", std::to_string(config_.sdk_level)},
      {"ro.build.version.release", config_.release},
      {"ro.product.manufacturer", config_.manufacturer},
      {"ro.product.model", config_.model},
      {"ro.product.name", config_.device},
      {"ro.product.device", config_.device},
      {"ro.product.brand", config_.manufacturer},
      {"ro.product.cpu.abi", "arm64-v8a"},
      {"ro.serialno", "SIM0000001"},
  };
  shell_commands_.clear();
  activity_starts_.clear();
  // For this budget, as for cut_pushes_ below, -1 means off, while 0 is a real value.
  vanish_budget_ = -1;
  vanish_step_.clear();
  stalled_ = false;
  answer_delay_ms_ = 0;
  oversized_writes_ = false;
  install_failure_.clear();
  cut_pushes_ = -1;
}

void AdbdSystem::set_install_failure(const std::string& reason) {
  std::lock_guard lock(mu_);
  install_failure_ = reason;
}

std::string AdbdSystem::install_failure() const {
  std::lock_guard lock(mu_);
  return install_failure_;
}

void AdbdSystem::set_cut_pushes(int64_t bytes) {
  std::lock_guard lock(mu_);
  cut_pushes_ = bytes;
}

int64_t AdbdSystem::cut_pushes() const {
  std::lock_guard lock(mu_);
  return cut_pushes_;
}

adbd::FsError AdbdSystem::write_file(const std::string& path, std::span<const uint8_t> data,
                                     uint32_t mode, uint32_t mtime) {
  return fs_.write(path, std::vector<uint8_t>(data.begin(), data.end()), mode, mtime);
}

// The bytes are copied out, so the result is the caller's own.
std::optional<std::vector<uint8_t>> AdbdSystem::read_file(const std::string& path) const {
  adbd::FileData data;
  if (fs_.read(path, &data) != adbd::FsError::kNone) return std::nullopt;
  return *data;
}

namespace {
// Install and uninstall both derive the folder from here and must agree on it, or an uninstall
// would leave the copy behind. The suffix is fixed, so an update goes to the same path.
std::string apk_folder(const std::string& package) { return "/data/app/" + package + "-1"; }
}  // namespace

// Every refusal comes before the first change to the file system, so a refused APK leaves the
// phone as it was. The text returned is the answer itself, in the package manager's form.
std::string AdbdSystem::install_apk(std::span<const uint8_t> apk, bool allow_downgrade) {
  // A configured failure wins before the APK is even parsed, so it applies to broken files too.
  if (const std::string reason = install_failure(); !reason.empty()) {
    return "Failure [" + reason + "]";
  }
  std::string why;
  const auto manifest = parse_stand_in_apk(apk, &why);
  if (!manifest) return "Failure [INSTALL_FAILED_INVALID_APK: " + why + "]";
  // Read from the property rather than from config_, so set_property can change the level. An
  // unset or non-numeric value becomes 0, which refuses an APK that needs any level above 0.
  const int sdk = std::atoi(property("ro.build.version.sdk").c_str());
  if (manifest->min_sdk > sdk) {
    return "Failure [INSTALL_FAILED_OLDER_SDK: Requires newer sdk version #" +
           std::to_string(manifest->min_sdk) + " (current version is #" + std::to_string(sdk) +
           ")]";
  }
  const auto old = packages_.find(manifest->package);
  // Only a strictly lower version is a downgrade: 4 over an installed 5 is refused, 5 over 5 goes
  // ahead.
  if (old && old->manifest.version_code > manifest->version_code && !allow_downgrade) {
    return "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]";
  }
  const std::string folder = apk_folder(manifest->package);
  const std::string path = folder + "/base.apk";
  adbd::FsError e = fs_.mkdir(folder, 0755, true);
  if (e == adbd::FsError::kNone) e = write_file(path, apk, 0644);
  if (e != adbd::FsError::kNone) return "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]";
  // The package is listed only once its copy is in place, so a failed write adds no entry.
  packages_.add({*manifest, path});
  return "Success";
}

// The package table decides the result; the outcome of deleting the folder is not reported.
bool AdbdSystem::uninstall_package(const std::string& name) {
  if (!packages_.remove(name)) return false;
  fs_.remove(apk_folder(name), true);
  return true;
}

void AdbdSystem::set_key_decision(KeyDecision decision, int delay_ms) {
  std::lock_guard lock(mu_);
  decision_ = decision;
  decision_delay_ms_ = std::max(delay_ms, 0);
}

// Decision and delay are read under one lock, so they belong to the same set_key_decision call. A
// null delay_ms is allowed.
KeyDecision AdbdSystem::key_decision(int* delay_ms) const {
  std::lock_guard lock(mu_);
  if (delay_ms) *delay_ms = decision_delay_ms_;
  return decision_;
}

// The structure is parsed before the lock is taken, and an unusable one never reaches the list.
bool AdbdSystem::register_key(std::span<const uint8_t> structure) {
  adbd::EvpKey key = adbd::evp_key_from_public_key(structure);
  if (!key) return false;
  std::lock_guard lock(mu_);
  // Registering a known key again succeeds without a second entry; the newly parsed copy is freed
  // on return.
  for (const Key& k : keys_) {
    if (std::equal(k.structure.begin(), k.structure.end(), structure.begin(), structure.end())) {
      return true;
    }
  }
  // Shared ownership lets verify_signature go on using a key after reset() has emptied the list.
  keys_.push_back({{structure.begin(), structure.end()},
                   std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free)});
  return true;
}

std::vector<std::vector<uint8_t>> AdbdSystem::registered_keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::vector<uint8_t>> out;
  for (const Key& k : keys_) out.push_back(k.structure);
  return out;
}

// Only the pointers are copied under the lock, so the signature checks do not hold up other
// threads. With no key registered the result is false.
bool AdbdSystem::verify_signature(std::span<const uint8_t> token,
                                  std::span<const uint8_t> signature) const {
  std::vector<std::shared_ptr<EVP_PKEY>> keys;
  {
    std::lock_guard lock(mu_);
    for (const Key& k : keys_) keys.push_back(k.evp);
  }
  return std::any_of(keys.begin(), keys.end(), [&](const auto& key) {
    return adbd::verify_token_signature(key.get(), token, signature);
  });
}

// An unset property and one set to empty text look the same to the caller.
std::string AdbdSystem::property(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = properties_.find(name);
  return it == properties_.end() ? std::string() : it->second;
}

void AdbdSystem::set_property(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  properties_[name] = value;
}

std::map<std::string, std::string> AdbdSystem::properties() const {
  std::lock_guard lock(mu_);
  return properties_;
}

// The at() calls rely on reset() having set all three names; set_property can overwrite entries
// but not remove them. The default configuration gives
// "device::ro.product.name=simphone;ro.product.model=SimPhone;ro.product.device=simphone;features=".
std::string AdbdSystem::banner() const {
  std::lock_guard lock(mu_);
  std::string text = "device::";
  for (const char* name : {"ro.product.name", "ro.product.model", "ro.product.device"}) {
    text += std::string(name) + "=" + properties_.at(name) + ";";
  }
  return text + "features=" + adbd_features(config_.features, true);
}

void AdbdSystem::register_tool(const std::string& name, ToolFunction tool) {
  std::lock_guard lock(mu_);
  tools_[name] = std::move(tool);
}

// An unknown name gives an empty function, which the caller must test for, since calling it
// throws.
ToolFunction AdbdSystem::tool(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = tools_.find(name);
  return it == tools_.end() ? ToolFunction() : it->second;
}

void AdbdSystem::record_shell_command(const std::string& line) {
  std::lock_guard lock(mu_);
  push_bounded(shell_commands_, line);
}

std::vector<std::string> AdbdSystem::shell_commands() const {
  std::lock_guard lock(mu_);
  return shell_commands_;
}

void AdbdSystem::record_activity_start(const std::string& component) {
  std::lock_guard lock(mu_);
  push_bounded(activity_starts_, component);
}

std::vector<std::string> AdbdSystem::activity_starts() const {
  std::lock_guard lock(mu_);
  return activity_starts_;
}

void AdbdSystem::set_stalled(bool stalled) {
  std::lock_guard lock(mu_);
  stalled_ = stalled;
}

bool AdbdSystem::stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

void AdbdSystem::set_answer_delay_ms(int ms) {
  std::lock_guard lock(mu_);
  answer_delay_ms_ = std::max(ms, 0);
}

int AdbdSystem::answer_delay_ms() const {
  std::lock_guard lock(mu_);
  return answer_delay_ms_;
}

void AdbdSystem::set_oversized_writes(bool on) {
  std::lock_guard lock(mu_);
  oversized_writes_ = on;
}

bool AdbdSystem::oversized_writes() const {
  std::lock_guard lock(mu_);
  return oversized_writes_;
}

void AdbdSystem::set_log(std::function<void(const std::string&)> log) {
  std::lock_guard lock(mu_);
  log_ = std::move(log);
}

void AdbdSystem::log(const std::string& line) const {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(mu_);
    sink = log_;
  }
  if (sink) sink(line);
}

void AdbdSystem::set_vanish_after_bytes(int64_t bytes) {
  std::lock_guard lock(mu_);
  // Every negative value is stored as -1. A budget of 0 stays armed and fires at the next count.
  vanish_budget_ = bytes < 0 ? -1 : bytes;
}

void AdbdSystem::set_vanish_handler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  vanish_handler_ = std::move(handler);
}

// With a budget of 100, a count of 60 leaves 40 and returns false; another 60 brings it to -20,
// runs the handler and returns true.
bool AdbdSystem::count_stream_bytes(size_t n) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (vanish_budget_ < 0) return false;
    // Clamping first keeps the cast from turning a huge size negative, which would add to the
    // budget.
    vanish_budget_ -= static_cast<int64_t>(std::min<size_t>(n, INT64_MAX));
    if (vanish_budget_ > 0) return false;
    // Switched off under the lock before the handler runs, so of several threads counting at once
    // only one sees true.
    vanish_budget_ = -1;
    handler = vanish_handler_;
  }
  if (handler) handler();
  return true;
}

void AdbdSystem::set_vanish_at(const std::string& text) {
  std::lock_guard lock(mu_);
  vanish_step_ = text;
}

bool AdbdSystem::vanish_at(std::string_view step) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    // The empty check is needed because an empty text would be found in every step. A text of
    // "push:/data" matches the step "push:/data/local/tmp/x".
    if (vanish_step_.empty() || step.find(vanish_step_) == std::string_view::npos) return false;
    vanish_step_.clear();
    handler = vanish_handler_;
  }
  if (handler) handler();
  return true;
}

}  // namespace phonesim
