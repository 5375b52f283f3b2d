/*
 * Finds a command's function by name and gives the commands their shared helpers. A lookup asks
 * each part's table in turn. The function found usually lets parse_options split its words, then
 * hands the operands to read_inputs as file names. Both helpers print their own errors, so callers
 * only choose a status.
 */
#include "phonesim/adbd_commands.h"

#include "phonesim/adbd_shell.h"

namespace phonesim::adbd {

CommandFunction find_command(std::string_view name) {
  // The first part that knows the name wins.
  for (auto part :
       {find_file_command, find_text_command, find_system_command, find_package_command}) {
    if (CommandFunction fn = part(name)) return fn;
  }
  return nullptr;
}

CommandFunction find_in(std::span<const CommandEntry> table, std::string_view name) {
  for (const CommandEntry& e : table) {
    if (e.name == name) return e.fn;
  }
  return nullptr;
}

bool parse_options(Invocation& call, std::string_view known_flags, std::string_view with_value,
                   Options* out) {
  size_t i = 1;
  for (; i < call.args.size(); ++i) {
    const std::string& a = call.args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // A lone "-" is an operand, which read_inputs takes as the input.
    if (a.size() < 2 || a[0] != '-') break;
    for (size_t j = 1; j < a.size(); ++j) {
      const char c = a[j];
      if (with_value.find(c) != std::string_view::npos) {
        if (j + 1 < a.size()) {
          out->values[c] = a.substr(j + 1);
        } else if (i + 1 < call.args.size()) {
          out->values[c] = call.args[++i];
        } else {
          call.error(std::string("option requires an argument -- ") + c);
          return false;
        }
        // The value used up the rest of the word: "-nk2" is flag n and k = "2".
        break;
      }
      if (known_flags.find(c) == std::string_view::npos) {
        call.error(std::string("unknown option -") + c);
        return false;
      }
      out->flags.insert(c);
    }
  }
  out->operands.assign(call.args.begin() + static_cast<std::ptrdiff_t>(i), call.args.end());
  return true;
}

bool read_inputs(Invocation& call, const std::vector<std::string>& files, std::string* out) {
  if (files.empty()) {
    *out = call.in.read_all();
    return true;
  }
  bool ok = true;
  for (const std::string& f : files) {
    if (f == "-") {
      *out += call.in.read_all();
      continue;
    }
    FileData data;
    const FsError e = call.system.fs().read(call.path(f), &data);
    if (e != FsError::kNone) {
      call.error(f + ": " + to_string(e));
      ok = false;
      // Later files are still read, so the caller gets partial text along with false.
      continue;
    }
    out->append(data->begin(), data->end());
  }
  return ok;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

}  // namespace phonesim::adbd
