/*
 * Turns script text into a Script tree in two passes, without expanding or running anything. The
 * lexer cuts the whole text into word and operator tokens first, so an unclosed quote anywhere
 * rejects the script before parsing starts. The parser then descends from list to pipeline to
 * command, moving words out of their tokens into the tree. In both classes i_ marks the next
 * unread item and only moves forward, so an instance serves for one run. The first error ends the
 * work.
 */
#include "phonesim/adbd_shell_parse.h"

#include <cctype>

namespace phonesim::adbd {

namespace {

// op stays empty for a word, so the parser can compare op with an operator without checking kind
// first.
struct Token {
  enum class Kind { kWord, kOperator };
  Kind kind;
  Word word;  // kWord
  std::string
      op;  // kOperator: ";", "&&", "||", "&", "|", "\n", ">", ">>", "<", "2>", "2>>", "2>&1", ">&2"
};

// The cast matters: isalpha and isalnum are undefined for a negative char, which bytes above 127
// can be.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_operator_char(char c) { return c == ';' || c == '&' || c == '|' || c == '<' || c == '>'; }

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  bool run(std::vector<Token>* out, std::string* error) {
    while (true) {
      while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
      if (i_ >= s_.size()) return true;
      const char c = s_[i_];
      // Only a '#' where a token would start opens a comment; read_word keeps it, so a#b is one
      // word. The newline is left unread and still ends the command.
      if (c == '#') {  // a comment to the end of the line
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (c == '\n') {
        out->push_back({Token::Kind::kOperator, {}, "\n"});
        ++i_;
        continue;
      }
      // Operators are tried before words, otherwise the 2 of "2>" would be read as an argument.
      if (std::string op = read_operator(); !op.empty()) {
        out->push_back({Token::Kind::kOperator, {}, std::move(op)});
        continue;
      }
      Word word;
      if (!read_word(&word, error)) return false;
      out->push_back({Token::Kind::kWord, std::move(word), {}});
    }
  }

 private:
  std::string read_operator() {
    const std::string_view rest = s_.substr(i_);
    // Longer spellings must come before their own prefixes: with ">" first, ">>" would become two
    // redirections. A digit counts only at the start of a token, so in "a2>f" the word is a2 and
    // the operator is a plain ">".
    for (std::string_view op : {"2>&1", "1>&2", ">&2", "2>>", "2>", "1>>", "1>", "&&", "||", ">>",
                                ">", "<", "&", "|", ";"}) {
      if (rest.substr(0, op.size()) == op) {
        i_ += op.size();
        // Dropping the 1 leaves the parser one spelling for each redirection: "1>>" becomes ">>".
        if (op[0] == '1') return std::string(op.substr(1));
        return std::string(op);
      }
    }
    return {};
  }

  void add_text(Word* w, char c, bool quoted) {
    // Characters join the last part only if it is text with the same quoting. For a\*b this gives
    // three parts, a, a quoted * and b, so the star stays literal text and is not a wildcard.
    if (!w->parts.empty() && w->parts.back().kind == WordPart::Kind::kText &&
        w->parts.back().quoted == quoted) {
      w->parts.back().text += c;
    } else {
      w->parts.push_back({WordPart::Kind::kText, std::string(1, c), quoted});
    }
  }

  // After a '$': a variable, or a literal '$'.
  void read_variable(Word* w, bool quoted) {
    // These names are one character long: $12 is the variable 1 followed by the text 2.
    if (i_ < s_.size() && (s_[i_] == '?' || s_[i_] == '$' || s_[i_] == '#' ||
                           std::isdigit(static_cast<unsigned char>(s_[i_])))) {
      w->parts.push_back({WordPart::Kind::kVariable, std::string(1, s_[i_++]), quoted});
      return;
    }
    if (i_ < s_.size() && s_[i_] == '{') {
      // Whatever stands between the braces becomes the name, unchecked. Without a closing brace
      // the '$' is literal, and the '{' is read next as ordinary text.
      const size_t close = s_.find('}', i_);
      if (close != std::string_view::npos) {
        w->parts.push_back(
            {WordPart::Kind::kVariable, std::string(s_.substr(i_ + 1, close - i_ - 1)), quoted});
        i_ = close + 1;
        return;
      }
    }
    if (i_ < s_.size() && is_name_start(s_[i_])) {
      const size_t start = i_;
      while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
      w->parts.push_back(
          {WordPart::Kind::kVariable, std::string(s_.substr(start, i_ - start)), quoted});
      return;
    }
    add_text(w, '$', quoted);
  }

  // Gathers adjoining pieces into one word until a blank, newline or operator: a'b'$c gives text
  // a, quoted text b and variable c. The caller has ruled out those characters at the start, so at
  // least one character is consumed and the lexer's loop moves on.
  bool read_word(Word* w, std::string* error) {
    bool have = false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || is_operator_char(c)) break;
      have = true;
      ++i_;
      if (c == '\\') {
        if (i_ < s_.size()) {
          if (s_[i_] != '\n') add_text(w, s_[i_], true);
          ++i_;
        }
      } else if (c == '\'') {
        // Nothing is special inside single quotes, not even a backslash, so the next quote always
        // closes.
        const size_t close = s_.find('\'', i_);
        if (close == std::string_view::npos) return fail(error, "unterminated quoted string");
        w->parts.push_back({WordPart::Kind::kText, std::string(s_.substr(i_, close - i_)), true});
        i_ = close + 1;
      } else if (c == '"') {
        if (!read_double_quoted(w, error)) return false;
      } else if (c == '$') {
        read_variable(w, false);
      } else if (c == '*') {
        w->parts.push_back({WordPart::Kind::kWildcard, "*", false});
      } else {
        add_text(w, c, false);
      }
    }
    if (have && w->parts.empty()) w->parts.push_back({WordPart::Kind::kText, "", true});
    return true;
  }

  bool read_double_quoted(Word* w, std::string* error) {
    // An empty pair still makes a word.
    w->parts.push_back({WordPart::Kind::kText, "", true});
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      // Inside double quotes a backslash escapes only these characters. Before another one it
      // stays: "\d" keeps both characters. Before a newline both vanish, which joins the lines.
      if (c == '\\' && i_ < s_.size() &&
          (s_[i_] == '$' || s_[i_] == '`' || s_[i_] == '"' || s_[i_] == '\\' || s_[i_] == '\n')) {
        if (s_[i_] != '\n') add_text(w, s_[i_], true);
        ++i_;
      } else if (c == '$') {
        read_variable(w, true);
      } else {
        add_text(w, c, true);
      }
    }
    return fail(error, "unterminated quoted string");
  }

  static bool fail(std::string* error, const std::string& text) {
    if (error) *error = "syntax error: " + text;
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  std::optional<Script> run(std::string* error) {
    Script script;
    while (true) {
      skip_newlines();
      // Empty text, or text of only blanks, comments and newlines, is a valid script with no
      // items.
      if (at_end()) return script;
      ListItem item;
      if (!pipeline(&item.pipeline, error)) return std::nullopt;
      if (!at_end()) {
        // Command parsing has consumed the words and redirections, so this token is a list
        // operator. ";" and a newline need no branch, because kSequence is the default.
        const std::string op = t_[i_].op;
        ++i_;
        if (op == "&&") {
          item.connector = Connector::kAnd;
        } else if (op == "||") {
          item.connector = Connector::kOr;
        } else if (op == "&") {
          item.connector = Connector::kBackground;
        }
        // "&&" and "||" need a right-hand side, which may start on a later line. After ";" or "&"
        // the script may simply end.
        if (item.connector == Connector::kAnd || item.connector == Connector::kOr) {
          skip_newlines();
          if (at_end()) return unexpected("end of file", error);
        }
      }
      script.items.push_back(std::move(item));
    }
  }

 private:
  bool at_end() const { return i_ >= t_.size(); }
  void skip_newlines() {
    while (!at_end() && t_[i_].kind == Token::Kind::kOperator && t_[i_].op == "\n") ++i_;
  }

  std::nullopt_t unexpected(const std::string& what, std::string* error) {
    if (error) *error = "syntax error: unexpected '" + what + "'";
    return std::nullopt;
  }

  bool pipeline(Pipeline* p, std::string* error) {
    while (true) {
      SimpleCommand cmd;
      if (!command(&cmd, error)) return false;
      p->commands.push_back(std::move(cmd));
      if (at_end() || t_[i_].op != "|") return true;
      ++i_;
      skip_newlines();
      if (at_end()) {
        unexpected("end of file", error);
        return false;
      }
    }
  }

  // Words and redirections may be mixed in any order, so "> f echo a" and "echo a > f" give the
  // same result. Redirections keep their written order.
  bool command(SimpleCommand* cmd, std::string* error) {
    while (!at_end()) {
      Token& tok = t_[i_];
      if (tok.kind == Token::Kind::kWord) {
        cmd->words.push_back(std::move(tok.word));
        ++i_;
        continue;
      }
      Redirect r;
      if (tok.op == "2>&1" || tok.op == ">&2") {
        r.kind = tok.op == ">&2" ? Redirect::Kind::kOutToErr : Redirect::Kind::kErrToOut;
        cmd->redirects.push_back(std::move(r));
        ++i_;
        continue;
      }
      if (tok.op == ">" || tok.op == ">>" || tok.op == "2>" || tok.op == "2>>" || tok.op == "<") {
        // For example, "2>>" ends with ">>" and starts with 2, so it gives kAppend with fd 2,
        // while "<" gives kIn with fd 0.
        r.kind = tok.op == "<"            ? Redirect::Kind::kIn
                 : tok.op.ends_with(">>") ? Redirect::Kind::kAppend
                                          : Redirect::Kind::kOut;
        r.fd = tok.op[0] == '2' ? 2 : tok.op == "<" ? 0 : 1;
        ++i_;
        if (at_end() || t_[i_].kind != Token::Kind::kWord) {
          unexpected(at_end() ? "end of file" : printable(t_[i_].op), error);
          return false;
        }
        r.target = std::move(t_[i_].word);
        ++i_;
        cmd->redirects.push_back(std::move(r));
        continue;
      }
      break;  // a list or pipe operator
    }
    // Redirections alone make a command, but nothing at all does not: "a ; ; b" fails at the
    // second ";".
    if (cmd->words.empty() && cmd->redirects.empty()) {
      unexpected(at_end() ? "end of file" : printable(t_[i_].op), error);
      return false;
    }
    return true;
  }

  static std::string printable(const std::string& op) { return op == "\n" ? "newline" : op; }

  std::vector<Token> t_;
  size_t i_ = 0;
};

}  // namespace

std::optional<Script> parse_script(std::string_view text, std::string* error) {
  std::vector<Token> tokens;
  if (!Lexer(text).run(&tokens, error)) return std::nullopt;
  return Parser(std::move(tokens)).run(error);
}

}  // namespace phonesim::adbd
