// The commands the phone's shell knows by name, as one table.
#pragma once

#include <span>
#include <string_view>

namespace phonesim::adbd {

struct Invocation;
using CommandFunction = int (*)(Invocation&);

struct CommandEntry {
  std::string_view name;
  CommandFunction fn;
};
// The entry named `name` of a part's table, or nullptr.
CommandFunction find_in(std::span<const CommandEntry> table, std::string_view name);

// nullptr when there is no such command.
CommandFunction find_command(std::string_view name);

// The parts of the table, one file each.
CommandFunction find_file_command(std::string_view name);     // adbd_cmd_files.cpp
CommandFunction find_text_command(std::string_view name);     // adbd_cmd_text.cpp
CommandFunction find_system_command(std::string_view name);   // adbd_cmd_system.cpp
CommandFunction find_package_command(std::string_view name);  // adbd_cmd_package.cpp

}  // namespace phonesim::adbd

#include <map>
#include <set>
#include <string>
#include <vector>

namespace phonesim::adbd {

// Options of a command line: single-letter flags that may be grouped ("-rf", "-nk 2"),
// letters in `with_value` take a value (attached, "-t.", or the next word), "--" ends
// them. An unknown letter prints "name: unknown option -x" and gives false.
struct Options {
  std::set<char> flags;
  std::map<char, std::string> values;
  std::vector<std::string> operands;
  bool has(char c) const { return flags.count(c) > 0; }
};
bool parse_options(Invocation& call, std::string_view known_flags, std::string_view with_value,
                   Options* out);

// The whole input or the named files' contents, as cat reads them; false after printing
// an error for a file that cannot be read.
bool read_inputs(Invocation& call, const std::vector<std::string>& files, std::string* out);

// The words with one blank between each two.
std::string join_words(const std::vector<std::string>& words);

}  // namespace phonesim::adbd
