// The shipped udev rule, evaluated for a table of devices: which ones a user without root
// may open. A small evaluator covers the keys the rule uses, with udev's matching (shell
// globs, "|" between alternatives, an unset property is ""); a key it does not know fails
// the test, so the rule cannot grow past what is checked here.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct UsbDevice {
  std::string vendor, product;  // idVendor, idProduct as sysfs shows them
  std::string interfaces;       // ID_USB_INTERFACES, e.g. ":ffff00:ff4201:"
  std::string names;            // interface names, one a line, as the rule's program reads them
};

struct Outcome {
  std::string mode, group, tags;
};

struct Key {
  std::string name, attr, op, value;
};

bool glob_match(const std::string& value, const std::string& text) {
  std::stringstream alternatives(value);
  for (std::string alt; std::getline(alternatives, alt, '|');) {
    if (::fnmatch(alt.c_str(), text.c_str(), 0) == 0) return true;
  }
  return false;
}

// Splits `KEY{attr}=="value", ...` into keys; nullopt for a line it cannot read.
std::optional<std::vector<Key>> parse_line(const std::string& line) {
  std::vector<Key> keys;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == ',')) ++pos;
    if (pos == line.size()) break;
    Key key;
    const std::size_t op = line.find_first_of("=!+:", pos);
    if (op == std::string::npos) return std::nullopt;
    key.name = line.substr(pos, op - pos);
    if (const std::size_t brace = key.name.find('{'); brace != std::string::npos) {
      key.attr = key.name.substr(brace + 1, key.name.size() - brace - 2);
      key.name.resize(brace);
    }
    const std::size_t quote = line.find('"', op);
    if (quote == std::string::npos) return std::nullopt;
    key.op = line.substr(op, quote - op);
    const std::size_t end = line.find('"', quote + 1);
    if (end == std::string::npos) return std::nullopt;
    key.value = line.substr(quote + 1, end - quote - 1);
    keys.push_back(key);
    pos = end + 1;
  }
  return keys;
}

// Runs the rule file for the event of one USB device node.
Outcome evaluate(const std::string& rules, const std::string& action, const UsbDevice& device) {
  std::vector<std::vector<Key>> lines;
  std::stringstream in(rules);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto keys = parse_line(line);
    if (!keys) {
      ADD_FAILURE() << "cannot read: " << line;
      return {};
    }
    lines.push_back(*keys);
  }
  std::map<std::string, std::string> env = {{"DEVTYPE", "usb_device"}};
  Outcome out;
  std::string result;
  std::string go_to;
  for (const auto& keys : lines) {
    if (!go_to.empty()) {
      if (keys[0].name == "LABEL" && keys[0].value == go_to) go_to.clear();
      continue;
    }
    // Keys are taken in order: a program runs where it stands, before the RESULT after it.
    bool matched = true;
    std::vector<const Key*> assignments;
    for (const Key& k : keys) {
      if (!matched) break;
      if (k.name == "PROGRAM") {
        if (k.value != "/bin/sh -c 'cat /sys$devpath/*:*/interface'") {
          ADD_FAILURE() << "unknown program " << k.value;
        }
        result = device.names;
        matched = !result.empty();  // cat fails when no interface has a name
        continue;
      }
      if (k.op != "==" && k.op != "!=") {
        assignments.push_back(&k);
        continue;
      }
      std::string text;
      if (k.name == "ACTION") {
        text = action;
      } else if (k.name == "SUBSYSTEM") {
        text = "usb";
      } else if (k.name == "ENV") {
        text = env[k.attr];
      } else if (k.name == "ATTR" && k.attr == "idVendor") {
        text = device.vendor;
      } else if (k.name == "ATTR" && k.attr == "idProduct") {
        text = device.product;
      } else if (k.name == "RESULT") {
        text = result;
      } else {
        ADD_FAILURE() << "unknown match key " << k.name;
      }
      matched = glob_match(k.value, text) == (k.op == "==");
    }
    if (!matched) continue;
    for (const Key* k : assignments) {
      if (k->name == "IMPORT" && k->attr == "builtin" && k->value == "usb_id") {
        env["ID_USB_INTERFACES"] = device.interfaces;
      } else if (k->name == "ENV") {
        env[k->attr] = k->value;
      } else if (k->name == "MODE") {
        out.mode = k->value;
      } else if (k->name == "GROUP") {
        out.group = k->value;
      } else if (k->name == "TAG" && k->op == "+=") {
        out.tags += k->value + " ";
      } else if (k->name == "GOTO") {
        go_to = k->value;
      } else if (k->name != "LABEL") {
        ADD_FAILURE() << "unknown key " << k->name << k->op << k->value;
      }
    }
  }
  return out;
}

std::string read_rules() {
  std::ifstream in(KSLINK_SOURCE_DIR "/udev/70-kslink.rules");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool granted(const Outcome& o) {
  return o.mode == "0660" && o.group == "plugdev" && o.tags.find("uaccess") != std::string::npos;
}

TEST(UdevRule, AndroidPhonesInEveryModeAndNothingElse) {
  const std::string rules = read_rules();
  ASSERT_FALSE(rules.empty());
  struct Case {
    const char* what;
    UsbDevice device;
    bool granted;
  } cases[] = {
      // 2c7a is a made-up vendor: these phones are told by their interfaces alone.
      {"MTP and ADB", {"2c7a", "0a01", ":ffff00:ff4201:", "MTP\nADB Interface"}, true},
      {"MTP only, vendor interface", {"2c7a", "0a02", ":ffff00:", "MTP"}, true},
      {"MTP only, still-image interface", {"2c7a", "0a02", ":060101:", "MTP"}, true},
      {"PTP only", {"2c7a", "0a03", ":060101:", ""}, true},
      {"accessory", {"18d1", "2d01", ":ffff00:ff4201:", ""}, true},
      {"accessory with audio", {"18d1", "2d04", ":ffff00:010100:010200:", ""}, true},
      {"charging only, phone maker", {"04e8", "6860", ":ffff00:", ""}, true},
      {"tethering, phone maker", {"2717", "ff88", ":e00103:0a0000:", "RNDIS"}, true},
      {"MIDI, phone maker", {"18d1", "4ee8", ":010100:010300:", ""}, true},
      // Vendors of the head unit's USB driver table, with the same exclusions.
      {"charging only, driver table vendor", {"0e8d", "2008", ":ffff00:", ""}, true},
      {"driver table vendor's last entry", {"0525", "a4a2", ":020600:0a0000:", ""}, true},
      {"driver table vendor's storage", {"0e8d", "0002", ":080650:", ""}, false},
      {"serial adapter", {"2c7a", "6001", ":ffffff:", ""}, false},
      {"unnamed vendor interface", {"2c7a", "0b00", ":ffff00:", "Data"}, false},
      {"keyboard", {"2c7a", "0c00", ":030101:030000:", ""}, false},
      {"phone maker's storage", {"04e8", "4001", ":080650:", ""}, false},
      {"phone maker's headset", {"0bb4", "0309", ":030000:ffffff:", ""}, false},
      {"phone maker's hub", {"12d1", "0001", ":090000:", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(granted(evaluate(rules, "add", c.device)), c.granted);
    EXPECT_EQ(granted(evaluate(rules, "bind", c.device)), c.granted);
    EXPECT_FALSE(granted(evaluate(rules, "remove", c.device)));
  }
}

}  // namespace
