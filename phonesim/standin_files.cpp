/*
 * Fills a folder with generated programs and an app package, some of them also cut into parts, and
 * builds the configuration text that describes them. Each file goes through one helper that writes
 * it and notes its name, so the returned set lists the files in the order written. File names,
 * levels and part counts in the text come from the same options as the files, which keeps the two
 * in step. The text is returned in the set, not written to disk. A failure throws and leaves the
 * earlier files in place.
 */
#include "phonesim/standin_files.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "phonesim/digest.h"
#include "phonesim/standin_programs.h"

namespace phonesim {

namespace {

// The name is relative to the set's folder and may contain a subfolder, which is created here. An
// existing file is replaced, and the name is noted after the stream check.
void write(StandInSet& set, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::filesystem::path path = std::filesystem::path(set.folder) / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
  set.files.push_back(name);
}

// Writes `bytes` as `count` numbered parts "BASE.1".."BASE.count" of nearly equal size.
void write_parts(StandInSet& set, const std::string& base, const std::vector<uint8_t>& bytes,
                 int count) {
  // Rounds up so that the parts cover all bytes: 10 bytes in 3 parts give a step of 4 and sizes 4,
  // 4 and 2. The count must be at least 1.
  const size_t step = (bytes.size() + static_cast<size_t>(count) - 1) / static_cast<size_t>(count);
  for (int i = 0; i < count; ++i) {
    // Clamped because rounding up can run past the end: 4 bytes in 3 parts give 2, 2 and an empty
    // part, which is still written so the numbering stays complete.
    const size_t from = std::min(bytes.size(), step * static_cast<size_t>(i));
    const size_t to = std::min(bytes.size(), from + step);
    write(set, base + "." + std::to_string(i + 1),
          {bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to)});
  }
}

}  // namespace

// When this package is installed, the phone compares the manufacturer and model with
// identification strings 0 and 1. A capture mode of 0 or more overrides the phone's configured
// one.
PackageManifest StandInOptions::default_app() {
  PackageManifest m;
  m.package = "com.brevant.kslink";
  m.version_code = 40;
  m.version_name = "4.0";
  m.min_sdk = 19;
  m.accessory_manufacturer = "Brevant, Inc.";
  m.accessory_model = "KSLINK";
  m.capture_mode = 0;  // the head unit provisions the capture server over ADB
  return m;
}

StandInSet write_stand_in_files(const std::string& folder, const StandInOptions& o) {
  StandInSet set;
  set.folder = folder;
  std::filesystem::create_directories(folder);
  std::string postfixes;
  for (const auto& b : o.builds) {
    const std::string postfix = "_" + b.name;
    write(set, "getsdkver" + postfix,
          make_stand_in_program("getsdkver", b.min_sdk, b.max_sdk, o.tool_size / 2));
    write(set, "kslink_md5" + postfix,
          make_stand_in_program("kslink_md5", b.min_sdk, b.max_sdk, o.tool_size * 3 / 2));
    write(set, "findpids" + postfix,
          make_stand_in_program("findpids", b.min_sdk, b.max_sdk, o.tool_size));
    write(set, "omsm_check" + postfix,
          make_stand_in_program("omsm_check", b.min_sdk, b.max_sdk, o.tool_size));
    if (!postfixes.empty()) postfixes += ";";
    // Entries read NAME:MIN:MAX joined by semicolons, for example "a:28:MAX;b:MIN:27". The name
    // stands without the underscore that the file names carry.
    postfixes += b.name + ":" + (b.min_sdk <= 0 ? std::string("MIN") : std::to_string(b.min_sdk)) +
                 ":" + (b.max_sdk >= kAnyLevel ? std::string("MAX") : std::to_string(b.max_sdk));
  }
  // Both ends are included, so levels 26 to 28 give three servers and three monitors, each bound
  // to its one level.
  for (int level = o.min_level; level <= o.max_level; ++level) {
    const std::string n = std::to_string(level);
    write(set, "ooomserver" + n, make_stand_in_program("ooomserver", level, level, o.server_size));
    write(set, "oms_monitor" + n,
          make_stand_in_program("oms_monitor", level, level, o.monitor_size));
  }
  // The tools in parts for the app's install (a phone of level 28 or higher runs them).
  const auto& newest = o.builds.front();
  write_parts(set, "getsdkver/getsdkver",
              make_stand_in_program("getsdkver", newest.min_sdk, newest.max_sdk, o.tool_size / 2),
              2);
  write_parts(
      set, "kslink_md5/kslink_md5",
      make_stand_in_program("kslink_md5", newest.min_sdk, newest.max_sdk, o.tool_size * 3 / 2), 3);
  write(set, "Control.dex", make_stand_in_program("qivcontrol", 0, kAnyLevel, o.dex_size));

  // Taken off the requested size to leave room for the manifest; a size of 512 or less asks for 0
  // instead of wrapping below zero.
  const size_t manifest_guess = 512;
  const std::vector<uint8_t> apk =
      make_stand_in_apk(o.app, o.app_size > manifest_guess ? o.app_size - manifest_guess : 0);
  write(set, o.apk_name, apk);
  // Cut from the same bytes as the whole package, so the parts joined in number order match the
  // MD5 below.
  write_parts(set, "split_apk/" + o.split_name, apk, o.app_parts);
  set.apk_md5 = md5_hex(apk, true);

  // The values of apk_info and aoa_identify are names, the first being that of the section that
  // follows. package_count must equal the number of parts written above.
  set.config =
      "[files_path]\nservices_path=" + folder + "\n" + "[global_cfg]\ncmd_postfix=" + postfixes +
      "\nandroid_sdkver_min=" + std::to_string(o.min_level) +
      "\nandroid_sdkver_max=" + std::to_string(o.max_level) +
      "\n[accessory_apk]\napk_info=apk_package\n" + "[apk_package]\npackage=" + o.app.package +
      "\napk_versioncode=" + std::to_string(o.app.version_code) +
      "\nneed2install=1\naoa_identify=aoa_identify\n" + "apk_path=" + folder + "/" + o.apk_name +
      "\n" + "[check_phone_apk]\npackage_count=" + std::to_string(o.app_parts) +
      "\nsplit_package=" + o.split_name + "\nmd5_split_package=" + set.apk_md5 + "\n";
  return set;
}

}  // namespace phonesim
