// Package commands of the phone's shell: pm (install, uninstall, list packages, path),
// cmd package (the same), am (start, force-stop) and dumpsys package.
#include <cstdlib>

#include "phonesim/adbd_commands.h"
#include "phonesim/adbd_shell.h"

namespace phonesim::adbd {

namespace {

// An APK streamed to "pm install -S" is no larger than this.
constexpr long long kMaxStreamedApk = 1ll << 30;

// Only the exact text "Success" from install_apk gives status 0. Whatever the result, it is
// printed as it came, so the host sees the reason for a failure.
int install_bytes(Invocation& call, std::span<const uint8_t> bytes, bool allow_downgrade) {
  const std::string result = call.system.install_apk(bytes, allow_downgrade);
  call.out.write(result + "\n");
  return result == "Success" ? 0 : 1;
}

int pm_install(Invocation& call, const std::vector<std::string>& args) {
  bool downgrade = false;
  // -1 stands for "no -S given". That keeps "-S 0" a streamed install of zero bytes instead of a
  // search for a path.
  long long streamed = -1;
  std::string path;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-d") {
      downgrade = true;
    } else if (a == "-S" && i + 1 < args.size()) {
      // The size is the next word, which ++i uses up so that it is not taken for the path. A -S
      // that ends the line has no size and falls through to the ignored options.
      streamed = std::atoll(args[++i].c_str());
    } else if ((a == "-i" || a == "--user" || a == "--install-reason" || a == "-p") &&
               i + 1 < args.size()) {
      // These options carry a value that must be skipped too: in "-i com.shop
      // /data/local/tmp/a.apk" only the last word may reach path. The test has to stand before the
      // general one for a leading '-'.
      ++i;
    } else if (!a.empty() && a[0] == '-') {
      // -r, -t, -g, -f, -l, -s: accepted, no effect here
    } else {
      path = a;
    }
  }
  std::vector<uint8_t> bytes;
  if (streamed >= 0) {
    // Checked before the read, so an oversized claim is refused without taking in the data.
    // Exactly 1 GiB still passes.
    if (streamed > kMaxStreamedApk) {
      call.out.write("Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n");
      return 1;
    }
    const std::string data = call.in.read_all(static_cast<size_t>(streamed));
    // Fewer bytes than announced means the input ended early; a partial APK must not reach
    // install_apk.
    if (data.size() != static_cast<size_t>(streamed)) {
      call.out.write("Failure [INSTALL_FAILED_INVALID_APK: short read]\n");
      return 1;
    }
    bytes.assign(data.begin(), data.end());
  } else {
    FileData data;
    // The empty test comes first, so nothing is read when no path was given. The message shows the
    // path as typed, not as call.path resolved it.
    if (path.empty() || call.system.fs().read(call.path(path), &data) != FsError::kNone) {
      call.out.write("Error: Unable to open file: " + path +
                     "\nConsider using a file under /data/local/tmp/\n");
      return 1;
    }
    return install_bytes(call, *data, downgrade);
  }
  return install_bytes(call, bytes, downgrade);
}

int pm_uninstall(Invocation& call, const std::vector<std::string>& args) {
  std::string package;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--user")
      ++i;
    else if (args[i][0] != '-')
      package = args[i];
  }
  // A missing name and a failed removal give the same answer; the empty test keeps
  // uninstall_package from being called without a name.
  if (package.empty() || !call.system.uninstall_package(package)) {
    call.out.write("Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
    return 1;
  }
  call.out.write("Success\n");
  return 0;
}

int pm_list_packages(Invocation& call, const std::vector<std::string>& args) {
  bool with_path = false;
  std::string filter;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-f")
      with_path = true;
    else if (args[i] == "--user")
      ++i;
    else if (args[i][0] != '-')
      filter = args[i];
  }
  std::string out;
  for (const InstalledPackage& p : call.system.packages().list()) {
    // The filter matches anywhere in the name, so "cam" finds "com.example.camera". An empty
    // filter is found at position 0 of every name and lets all packages through.
    if (p.manifest.package.find(filter) == std::string::npos) continue;
    out += "package:" + (with_path ? p.path + "=" : "") + p.manifest.package + "\n";
  }
  return call.out.write(out) ? 0 : 1;
}

int pm_path(Invocation& call, const std::vector<std::string>& args) {
  // Only the last word counts, so options before the name do no harm: "--user 0 com.x" looks up
  // com.x.
  const auto p = args.empty() ? std::nullopt : call.system.packages().find(args.back());
  if (!p) return 1;
  return call.out.write("package:" + p->path + "\n") ? 0 : 1;
}

// pm's subcommands; args[0] is the subcommand.
int run_pm(Invocation& call, std::vector<std::string> args) {
  if (args.empty()) {
    call.err.write("usage: pm path|install|uninstall|list packages ...\n");
    return 1;
  }
  // A copy, since the erase below moves the next word into args[0]. The subcommands then see only
  // their own arguments.
  const std::string sub = args[0];
  args.erase(args.begin());
  if (sub == "install") return pm_install(call, args);
  if (sub == "uninstall") return pm_uninstall(call, args);
  if (sub == "path") return pm_path(call, args);
  if (sub == "list" && !args.empty() && args[0] == "packages") {
    return pm_list_packages(call, {args.begin() + 1, args.end()});
  }
  call.err.write("Error: unknown command '" + sub + "'\n");
  return 1;
}

int cmd_pm(Invocation& call) { return run_pm(call, {call.args.begin() + 1, call.args.end()}); }

int cmd_cmd(Invocation& call) {
  if (call.args.size() >= 2 && call.args[1] == "package") {
    // Both "cmd" and "package" are dropped, so run_pm finds the subcommand first, just as it does
    // from cmd_pm.
    return run_pm(call, {call.args.begin() + 2, call.args.end()});
  }
  call.err.write("cmd: Can't find service: " + (call.args.size() > 1 ? call.args[1] : "") + "\n");
  return 20;
}

int cmd_am(Invocation& call) {
  if (call.args.size() < 2) {
    call.err.write("usage: am start|force-stop ...\n");
    return 1;
  }
  const std::string& sub = call.args[1];
  if (sub == "force-stop") {
    // Stops go into the same record as starts, told apart by the "force-stop " prefix. Without a
    // package nothing is recorded.
    if (call.args.size() > 2) call.system.record_activity_start("force-stop " + call.args[2]);
    return 0;
  }
  if (sub != "start") {
    call.err.write("Error: unknown command '" + sub + "'\n");
    return 1;
  }
  std::string component, action;
  // The bound i + 1 leaves a value behind each option, so the ++i below stays in range and a
  // trailing -n or -a is ignored.
  for (size_t i = 2; i + 1 < call.args.size(); ++i) {
    if (call.args[i] == "-n")
      component = call.args[++i];
    else if (call.args[i] == "-a")
      action = call.args[++i];
  }
  const std::string what = component.empty() ? "act=" + action : "cmp=" + component;
  call.out.write("Starting: Intent { " + what + " }\n");
  // "com.x/.Main" gives "com.x". Without a slash find returns npos, and substr then takes the
  // whole component.
  const std::string package = component.substr(0, component.find('/'));
  // The package must be installed, while the activity name is not looked up. The "Starting" line
  // is already out by now, so a failed start prints both.
  if (component.empty() || !call.system.packages().find(package)) {
    call.out.write("Error type 3\nError: Activity class {" + component + "} does not exist.\n");
    return 1;
  }
  call.system.record_activity_start(component);
  return 0;
}

int cmd_dumpsys(Invocation& call) {
  if (call.args.size() < 2 || call.args[1] != "package") {
    call.out.write("Can't find service: " + (call.args.size() > 1 ? call.args[1] : "") + "\n");
    return 0;
  }
  if (call.args.size() < 3) return 0;
  const auto p = call.system.packages().find(call.args[2]);
  if (!p) return 0;
  const auto& m = p->manifest;
  // The user id and the hash are fixed text. codePath is the directory of the APK: "/a/b/base.apk"
  // shows as "/a/b".
  call.out.write("Packages:\n  Package [" + m.package + "] (5f3a1b2):\n    userId=10123\n" +
                 "    codePath=" + FileSystem::dirname(p->path) + "\n    versionCode=" +
                 std::to_string(m.version_code) + " minSdk=" + std::to_string(m.min_sdk) +
                 " targetSdk=" + std::to_string(m.min_sdk) + "\n    versionName=" + m.version_name +
                 "\n");
  return 0;
}

constexpr CommandEntry kCommands[] = {
    {"pm", cmd_pm},
    {"cmd", cmd_cmd},
    {"am", cmd_am},
    {"dumpsys", cmd_dumpsys},
};

}  // namespace

CommandFunction find_package_command(std::string_view name) { return find_in(kCommands, name); }

}  // namespace phonesim::adbd
