// Loading and searching the text of an INI-style configuration file.
#include "libkslink_utils/src/kslink_cfg_text.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "libkslink_utils/src/kslink_util_cfg.h"
#include "libkslink_utils/src/kslink_util_report.h"

namespace kslink::utils {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A section header is a "[" at the start of the text or right after a line break.
bool is_header_at(std::string_view text, std::size_t pos) {
  return text[pos] == '[' && (pos == 0 || is_line_break(text[pos - 1]));
}

std::size_t next_header(std::string_view text, std::size_t from) {
  for (std::size_t pos = from; pos < text.size(); ++pos) {
    if (is_header_at(text, pos)) return pos;
  }
  return std::string_view::npos;
}

// Looks for `key` in the body that starts at `body`. On a match fills the key and value
// positions and returns true; otherwise *body_end receives where the section ends.
bool find_in_body(std::string_view text, std::size_t body, std::string_view key,
                  CfgPositions& positions, std::size_t* body_end) {
  const std::size_t n = text.size();
  std::size_t line = body;
  while (line < n && !is_header_at(text, line)) {
    std::size_t end = text.find_first_of("\r\n", line);
    if (end == std::string_view::npos) end = n;
    if (text[line] != ';') {
      const std::size_t eq = text.find('=', line);
      if (eq != std::string_view::npos && eq < end && text.substr(line, eq - line) == key) {
        positions.key_start = static_cast<int>(line);
        positions.key_end = static_cast<int>(eq) - 1;
        positions.value_start = static_cast<int>(eq) + 1;
        positions.value_end = static_cast<int>(end);
        return true;
      }
    }
    line = end < n ? end + 1 : n;
  }
  *body_end = line;
  return false;
}

}  // namespace

CfgLoad load_cfg_text(const char* file, std::string& text) {
  text.clear();
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file, "re"));
  if (!f) return (errno == ENOENT || errno == ENOTDIR) ? CfgLoad::kMissing : CfgLoad::kUnreadable;

  // One byte more than fits tells a file of MAX_FILE_SIZE characters or more.
  constexpr std::size_t MAX_FILE_SIZE = KSLINK_CFG_MAX_FILE_SIZE;
  text.resize(MAX_FILE_SIZE);
  const std::size_t i = std::fread(text.data(), 1, MAX_FILE_SIZE, f.get());
  if (std::ferror(f.get()) != 0) {
    text.clear();
    return CfgLoad::kUnreadable;
  }
  if (i >= MAX_FILE_SIZE) {
    text.resize(MAX_FILE_SIZE - 1);
    return CfgLoad::kTooBig;
  }
  text.resize(i);
  return CfgLoad::kOk;
}

void report_oversized_once(const char* file) {
  if (!first_report(std::string("oversized:") + file)) return;
  report_failed_condition("i < MAX_FILE_SIZE", __FILE__, __LINE__);
  std::fprintf(stderr,
               "kslink: configuration file %s holds %d characters or more; only the first %d "
               "are read (said once for this file)\n",
               file, KSLINK_CFG_MAX_FILE_SIZE, KSLINK_CFG_MAX_FILE_SIZE - 1);
}

bool find_cfg_key(std::string_view text, std::string_view section, std::string_view key,
                  CfgPositions& positions) {
  positions = CfgPositions{};
  const std::size_t n = text.size();
  CfgPositions first_section;
  std::size_t header = next_header(text, 0);
  while (header != std::string_view::npos) {
    const std::size_t name_begin = header + 1;
    const std::size_t close = text.find(']', name_begin);
    const std::size_t name_end = close == std::string_view::npos ? n : close;
    if (text.substr(name_begin, name_end - name_begin) != section) {
      header = next_header(text, name_begin);
      continue;
    }
    // The body starts after the blanks that follow "]": text after "]" on the header line is
    // the body's first line. When the blanks run over line ends, the body starts at the
    // beginning of the first line that is not blank, so that blanks leading that line stay
    // part of its key (and a key written there goes in front of the line, not into it).
    const std::size_t after_header = close == std::string_view::npos ? n : close + 1;
    std::size_t body = after_header;
    std::size_t line_start = after_header;
    while (body < n && is_blank(text[body])) {
      if (is_line_break(text[body])) line_start = body + 1;
      ++body;
    }
    if (line_start != after_header) body = line_start;
    if (first_section.section_start < 0) {
      first_section.section_start = static_cast<int>(name_begin);
      first_section.section_end = static_cast<int>(body);
    }
    std::size_t body_end = n;
    if (find_in_body(text, body, key, positions, &body_end)) {
      positions.section_start = static_cast<int>(name_begin);
      positions.section_end = static_cast<int>(body);
      return true;
    }
    header = next_header(text, body_end);
  }
  positions = first_section;
  return false;
}

}  // namespace kslink::utils
