// The grammar of the phone's small shell: lists of pipelines joined by ";", "&&", "||",
// "&" or a newline; pipelines of commands joined by "|"; a command's words and its
// redirections (">", ">>", "<", "2>", "2>>", "2>&1", ">&2"; "1>" is ">"). Words keep what quoting
// did to them: quoted text is literal, an unquoted "*" is a wildcard, "$NAME", "${NAME}" and
// "$?" are expanded outside single quotes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim::adbd {

// One piece of a word: literal text, a variable to expand, or a wildcard.
struct WordPart {
  enum class Kind { kText, kVariable, kWildcard };
  Kind kind = Kind::kText;
  std::string text;     // the text, or the variable's name
  bool quoted = false;  // inside double quotes (an expanded variable is not split)
};

struct Word {
  std::vector<WordPart> parts;
};

struct Redirect {
  enum class Kind { kOut, kAppend, kIn, kErrToOut, kOutToErr };
  Kind kind = Kind::kOut;
  int fd = 1;   // 1 or 2 for kOut and kAppend
  Word target;  // unused for kErrToOut and kOutToErr
};

struct SimpleCommand {
  std::vector<Word> words;
  std::vector<Redirect> redirects;
};

struct Pipeline {
  std::vector<SimpleCommand> commands;
};

// How a pipeline is joined to the next one.
enum class Connector { kSequence, kAnd, kOr, kBackground };

struct ListItem {
  Pipeline pipeline;
  Connector connector = Connector::kSequence;
};

struct Script {
  std::vector<ListItem> items;
};

// nullopt with a message in *error ("syntax error: ...") when the text is not a script.
std::optional<Script> parse_script(std::string_view text, std::string* error);

}  // namespace phonesim::adbd
