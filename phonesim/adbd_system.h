// The simulated phone's system side that its adbd serves: the file system, the package
// manager, the process table, system properties, the host keys the user allowed, and the
// stand-in helper programs its shell can run. One object per phone, shared by every adbd
// connection (USB and TCP); it outlives re-enumerations. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "phonesim/adbd_fs.h"
#include "phonesim/adbd_keys.h"
#include "phonesim/adbd_package.h"
#include "phonesim/adbd_process.h"

namespace phonesim {

namespace adbd {
struct Invocation;  // adbd_shell.h
}

// What the simulated user answers when a host offers an unknown key.
enum class KeyDecision { kAccept, kAcceptAfterDelay, kRefuse };

struct AdbdConfig {
  // The largest payload the phone accepts (arg1 of its CNXN).
  size_t max_payload = 256 * 1024;
  bool auth_required = true;
  KeyDecision key_decision = KeyDecision::kAccept;
  int key_delay_ms = 0;  // for kAcceptAfterDelay
  int sdk_level = 28;
  std::string release = "9";
  std::string manufacturer = "Simulated", model = "SimPhone", device = "simphone";
  // Features announced in the CNXN banner, comma-separated; only those the adbd
  // implements (adbd_feature_implemented) are announced. Empty: none, so that a
  // standard client installs by push and "pm install").
  std::string features;
  uint64_t fs_capacity = 1ull << 30;
};

// Of a comma-separated list of banner features, those the adbd implements ("cmd"), or
// those it does not (the shell protocol, for example), comma-separated.
std::string adbd_features(std::string_view list, bool implemented);

// A stand-in helper program: a file whose first line is "#!phonesim-tool NAME" runs the
// tool registered as NAME; the rest of that line is for the tool (e.g. SDK levels).
using ToolFunction = std::function<int(adbd::Invocation&)>;

class AdbdSystem {
 public:
  explicit AdbdSystem(AdbdConfig config = {});
  AdbdSystem(const AdbdSystem&) = delete;
  AdbdSystem& operator=(const AdbdSystem&) = delete;

  const AdbdConfig& config() const { return config_; }
  // Files, packages, processes, keys, properties, records and knobs back to the start.
  // Registered tools stay.
  void reset();

  adbd::FileSystem& fs() { return fs_; }
  adbd::PackageManager& packages() { return packages_; }
  adbd::ProcessTable& processes() { return processes_; }

  // Convenience for tests: a whole file, its mode and time.
  adbd::FsError write_file(const std::string& path, std::span<const uint8_t> data,
                           uint32_t mode = 0644, uint32_t mtime = 0);
  std::optional<std::vector<uint8_t>> read_file(const std::string& path) const;
  std::optional<adbd::FileInfo> stat(const std::string& path) const { return fs_.stat(path); }

  // Installs a stand-in APK as the package manager does (its copy kept under
  // /data/app/PACKAGE-1/base.apk): "Success", or "Failure [REASON...]".
  std::string install_apk(std::span<const uint8_t> apk, bool allow_downgrade = false);
  // Removes an installed package and its copy; false when it was not installed.
  bool uninstall_package(const std::string& name);

  // Host keys.
  void set_key_decision(KeyDecision decision, int delay_ms = 0);
  KeyDecision key_decision(int* delay_ms = nullptr) const;
  // Registers a 524-byte public key structure; false when it is not a usable key.
  bool register_key(std::span<const uint8_t> structure);
  std::vector<std::vector<uint8_t>> registered_keys() const;
  // True when a registered key verifies the signature of the token.
  bool verify_signature(std::span<const uint8_t> token, std::span<const uint8_t> signature) const;

  std::string property(const std::string& name) const;  // empty when unset
  void set_property(const std::string& name, const std::string& value);
  std::map<std::string, std::string> properties() const;
  // "device::ro.product.name=...;ro.product.model=...;ro.product.device=...;features=..."
  std::string banner() const;

  void register_tool(const std::string& name, ToolFunction tool);
  ToolFunction tool(const std::string& name) const;

  // Records.
  void record_shell_command(const std::string& line);
  std::vector<std::string> shell_commands() const;  // every command line run, in order
  void record_activity_start(const std::string& component);
  std::vector<std::string> activity_starts() const;  // "package/activity" of `am start`

  // Fault knobs (reset() clears them). Stalled: the adbd reads nothing from the host (so it answers
  // nothing new and, on USB, the host's writes time out once the endpoint's buffer is full) until
  // set false. Answer delay: each message from the host is handled this much later.
  void set_stalled(bool stalled);
  bool stalled() const;
  void set_answer_delay_ms(int ms);
  int answer_delay_ms() const;
  // Oversized writes: streams opened from now on send WRTE payloads up to the phone's own
  // largest payload, whatever smaller one the host asked for in its CNXN.
  void set_oversized_writes(bool on);
  bool oversized_writes() const;

  // Phone preparation faults. Install failure: `pm install` answers "Failure [REASON]"
  // (empty: off). Cut pushes: a pushed file keeps only its first `bytes` bytes, though the
  // push is answered OKAY (-1: off).
  void set_install_failure(const std::string& reason);
  std::string install_failure() const;
  void set_cut_pushes(int64_t bytes);
  int64_t cut_pushes() const;

  // Where the adbd reports what happens (connections, handshakes, refused services,
  // protocol faults), one line each; nowhere by default.
  void set_log(std::function<void(const std::string&)> log);
  void log(const std::string& line) const;

  // Vanish during a stream: once `bytes` more stream payload bytes have moved, the
  // connection drops (and the vanish handler runs, which a Phone sets to leave the bus).
  // -1: off.
  void set_vanish_after_bytes(int64_t bytes);
  void set_vanish_handler(std::function<void()> handler);
  // Counts stream bytes; true when the connection must drop now.
  bool count_stream_bytes(size_t n);
  // Vanish at a step: the first step whose text contains `text` is not carried out; the
  // connection drops instead (and the vanish handler runs). Steps are "shell:COMMAND" for
  // a shell command line (recorded before) and "push:PATH" for a file pushed. Empty: off.
  void set_vanish_at(const std::string& text);
  // A step arrives; true when the connection must drop now (the knob is then off).
  bool vanish_at(std::string_view step);

 private:
  const AdbdConfig config_;
  adbd::FileSystem fs_;
  adbd::PackageManager packages_;
  adbd::ProcessTable processes_;

  struct Key {
    std::vector<uint8_t> structure;
    std::shared_ptr<EVP_PKEY> evp;
  };

  mutable std::mutex mu_;  // guards every field below
  KeyDecision decision_;
  int decision_delay_ms_;
  std::vector<Key> keys_;
  std::map<std::string, std::string> properties_;
  std::map<std::string, ToolFunction> tools_;
  std::vector<std::string> shell_commands_;
  std::vector<std::string> activity_starts_;
  int64_t vanish_budget_ = -1;
  std::string vanish_step_;
  bool stalled_ = false;
  int answer_delay_ms_ = 0;
  bool oversized_writes_ = false;
  std::string install_failure_;
  int64_t cut_pushes_ = -1;
  std::function<void()> vanish_handler_;
  std::function<void(const std::string&)> log_;
};

}  // namespace phonesim
