// Text commands of the phone's shell: echo, printf, grep, sort, xargs, head, tail, wc.
#include <algorithm>
#include <cstdlib>
#include <regex>

#include "phonesim/adbd_commands.h"
#include "phonesim/adbd_shell.h"

namespace phonesim::adbd {

namespace {

// A final newline ends the last line and does not begin another: "a\nb\n" and "a\nb" both give two
// lines. Empty lines in between are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// "\n", "\t", "\\" and "\0NNN" as echo -e and printf read them.
std::string unescape(std::string_view s, bool* stop = nullptr) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An ordinary character, or a backslash at the very end with nothing to escape, is copied as
    // it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case 'c':
        // The text before "\c" is kept and the rest dropped; stop tells the caller to add nothing
        // more.
        if (stop) *stop = true;
        return out;
      default:
        out += '\\';
        out += c;
        break;
    }
  }
  return out;
}

int cmd_echo(Invocation& call) {
  size_t i = 1;
  bool newline = true, escapes = false;
  // Options end at the first other word, so "echo a -n" prints "a -n".
  for (; i < call.args.size(); ++i) {
    const std::string& a = call.args[i];
    if (a == "-n")
      newline = false;
    else if (a == "-e")
      escapes = true;
    else if (a == "-E")
      escapes = false;
    else
      break;
  }
  std::string text;
  bool stop = false;
  // Once "\c" was met, the remaining words and the newline are left out: with -e, the words 'a\c'
  // and 'b' print just "a".
  for (size_t j = i; j < call.args.size() && !stop; ++j) {
    if (j > i) text += ' ';
    text += escapes ? unescape(call.args[j], &stop) : call.args[j];
  }
  if (newline && !stop) text += '\n';
  return call.out.write(text) ? 0 : 1;
}

int cmd_printf(Invocation& call) {
  if (call.args.size() < 2) {
    call.error("Needs 1 argument");
    return 1;
  }
  // Escapes are resolved in the format before the % signs are looked at. The arguments are not
  // unescaped, so a "\n" within a %s value prints as two characters.
  const std::string format = unescape(call.args[1]);
  std::string out;
  size_t arg = 2;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    const char c = format[++i];
    // A missing argument counts as empty: %s then prints nothing and %d prints 0.
    const std::string value = arg < call.args.size() ? call.args[arg++] : "";
    if (c == 's')
      out += value;
    else if (c == 'd')
      out += std::to_string(std::strtoll(value.c_str(), nullptr, 10));
    else if (c == '%') {
      out += '%';
      --arg;
    } else {
      out += '%';
      out += c;
      --arg;
    }
  }
  return call.out.write(out) ? 0 : 1;
}

int cmd_grep(Invocation& call) {
  Options o;
  if (!parse_options(call, "vicqEFnlsw", "e", &o)) return 2;
  std::string pattern;
  // With -e every operand is a file. Otherwise the first operand is the pattern and has to be
  // removed, or read_inputs would try to open it.
  if (o.values.count('e')) {
    pattern = o.values['e'];
  } else if (!o.operands.empty()) {
    pattern = o.operands.front();
    o.operands.erase(o.operands.begin());
  } else {
    call.error("no pattern");
    return 2;
  }
  std::string text;
  // A file that cannot be read does not stop the search in the others; it is remembered for the
  // status at the end.
  const bool readable = read_inputs(call, o.operands, &text);
  std::regex re;
  const bool fixed = o.has('F');
  try {
    // With -F no regex is built, so a pattern such as "a[" is searched for literally instead of
    // being refused.
    if (!fixed) {
      // The grammar decides what is special: "a+" means one or more a's with -E, but the two
      // characters themselves without it.
      auto flags = o.has('E') ? std::regex::extended : std::regex::basic;
      if (o.has('i')) flags |= std::regex::icase;
      re = std::regex(pattern, flags);
    }
  } catch (const std::regex_error&) {
    call.error("bad regex '" + pattern + "'");
    return 2;
  }
  auto lower = [](std::string s) {
    // tolower needs a value in the range of unsigned char; a negative char from non-ASCII text
    // would be undefined behaviour.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  size_t count = 0;
  std::string out;
  for (const std::string& line : lines_of(text)) {
    bool hit = fixed ? (o.has('i') ? lower(line).find(lower(pattern)) : line.find(pattern)) !=
                           std::string::npos
                     : std::regex_search(line, re);
    // Inverted before counting, so -c together with -v gives the number of lines that do not
    // match.
    if (o.has('v')) hit = !hit;
    if (!hit) continue;
    ++count;
    if (!o.has('c') && !o.has('q')) out += line + "\n";
  }
  if (o.has('c')) out = std::to_string(count) + "\n";
  if (!o.has('q')) call.out.write(out);
  // An unreadable file outranks the matches: the lines found are printed, yet the status is 2.
  if (!readable) return 2;
  return count ? 0 : 1;
}

// The key of a line for sort: field k (1-based) to the end, fields split at `sep`
// (blank runs when sep is 0).
std::string sort_key(const std::string& line, int k, char sep) {
  // k comes from atoi, so a value that is not a number gives 0 and also means the whole line.
  if (k <= 1) return line;
  size_t pos = 0;
  // Each round moves past one field. For "a:b:c" with k = 3 and ':' pos goes 0, 2, 4 and the key
  // is "c". In the blank case the key keeps its leading blank: field 2 of "ab cd" is " cd".
  for (int field = 1; field < k; ++field) {
    if (sep) {
      pos = line.find(sep, pos);
      if (pos == std::string::npos) return {};
      ++pos;
    } else {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      while (pos < line.size() && line[pos] != ' ') ++pos;
      if (pos >= line.size()) return {};
    }
  }
  return line.substr(pos);
}

int cmd_sort(Invocation& call) {
  Options o;
  if (!parse_options(call, "nruf", "kt", &o)) return 1;
  const int k = o.values.count('k') ? std::atoi(o.values['k'].c_str()) : 1;
  const char sep = o.values.count('t') && !o.values['t'].empty() ? o.values['t'][0] : 0;
  std::string text;
  const bool ok = read_inputs(call, o.operands, &text);
  std::vector<std::string> lines = lines_of(text);
  const bool numeric = o.has('n');
  auto key_less = [&](const std::string& a, const std::string& b) {
    const std::string ka = sort_key(a, k, sep), kb = sort_key(b, k, sep);
    if (numeric) {
      // strtod takes the leading number and gives 0 for text without one, so "9" sorts before
      // "10", which plain text order would reverse.
      const double na = std::strtod(ka.c_str(), nullptr), nb = std::strtod(kb.c_str(), nullptr);
      if (na != nb) return na < nb;
    } else if (ka != kb) {
      return ka < kb;
    }
    return a < b;  // the whole line breaks ties
  };
  std::stable_sort(lines.begin(), lines.end(), key_less);
  if (o.has('r')) std::reverse(lines.begin(), lines.end());
  // unique drops only neighbours. Equal lines are neighbours because the comparison ends with the
  // whole line, and the reversal above keeps them together.
  if (o.has('u')) lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  call.out.write(out);
  return ok ? 0 : 2;
}

int cmd_xargs(Invocation& call) {
  std::vector<std::string> args(call.args.begin() + 1, call.args.end());
  if (args.empty()) args.push_back("echo");
  std::string text = call.in.read_all();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Blanks at the end of the input leave i equal to start; the test keeps them from adding an
    // empty word.
    if (i > start) args.push_back(text.substr(start, i - start));
  }
  StringInput none("");
  // All words go to a single run of the command, which takes place even if the input held none.
  // Its own input is empty, as xargs has used up the real one.
  const int status = call.shell.run_argv(std::move(args), none, call.out, call.err);
  // 0 and statuses from 126 up pass through, so "not found" (127) stays visible. Any other failure
  // becomes 123: a grep without a match, status 1, ends as 123.
  return status == 0 ? 0 : status >= 126 ? status : 123;
}

int head_or_tail(Invocation& call, bool head) {
  Options o;
  if (!parse_options(call, "", "nc", &o)) return 1;
  const long n = o.values.count('n') ? std::labs(std::atol(o.values['n'].c_str())) : 10;
  std::string text;
  const bool ok = read_inputs(call, o.operands, &text);
  const auto lines = lines_of(text);
  const size_t count = std::min(lines.size(), static_cast<size_t>(n));
  // For 12 lines and the default of 10, tail starts at index 2 and head at 0. count is capped at
  // the number of lines, so the subtraction cannot go below zero.
  const size_t first = head ? 0 : lines.size() - count;
  std::string out;
  for (size_t i = first; i < first + count; ++i) out += lines[i] + "\n";
  call.out.write(out);
  return ok ? 0 : 1;
}

int cmd_head(Invocation& call) { return head_or_tail(call, true); }
int cmd_tail(Invocation& call) { return head_or_tail(call, false); }

int cmd_wc(Invocation& call) {
  Options o;
  if (!parse_options(call, "lwc", "", &o)) return 1;
  std::string text;
  const bool ok = read_inputs(call, o.operands, &text);
  // Newlines are counted, not lines as lines_of sees them: "a\nb" has one.
  const size_t lines = std::count(text.begin(), text.end(), '\n');
  size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = std::isspace(static_cast<unsigned char>(c));
    // A word is counted at its first character, where a non-blank follows a blank or the start, so
    // runs of blanks add nothing.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  std::vector<std::string> counts;
  // Without a flag all three counts are shown. Their order is fixed, whatever the order of the
  // flags.
  const bool all = !o.has('l') && !o.has('w') && !o.has('c');
  if (all || o.has('l')) counts.push_back(std::to_string(lines));
  if (all || o.has('w')) counts.push_back(std::to_string(words));
  if (all || o.has('c')) counts.push_back(std::to_string(text.size()));
  call.out.write(join_words(counts) + "\n");
  return ok ? 0 : 1;
}

constexpr CommandEntry kCommands[] = {
    {"echo", cmd_echo},   {"printf", cmd_printf}, {"grep", cmd_grep}, {"sort", cmd_sort},
    {"xargs", cmd_xargs}, {"head", cmd_head},     {"tail", cmd_tail}, {"wc", cmd_wc},
};

}  // namespace

CommandFunction find_text_command(std::string_view name) { return find_in(kCommands, name); }

}  // namespace phonesim::adbd
