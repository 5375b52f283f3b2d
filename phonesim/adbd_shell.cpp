/*
 * Runs command lines for the phone's shell. run() parses the text and hands the script down
 * through run_script(), run_pipeline() and run_command(), which expands words and sets up
 * redirections, to run_argv(), which picks a command function, a tool or a script file. A script
 * file goes back into run() on the same Shell, so it shares variables and folder. Statuses travel
 * back up, and last_status_ carries them from one list item to the next. Background jobs borrow
 * the parsed script and the outputs of run(), which therefore joins them before it returns.
 */
#include "phonesim/adbd_shell.h"

#include <algorithm>
#include <utility>

#include "phonesim/adbd_commands.h"

namespace phonesim::adbd {

namespace {

// As in POSIX shells, 127 says that nothing of that name was found and 126 that it was found but
// could not be executed.
constexpr int kStatusNotFound = 127;
constexpr int kStatusCannotRun = 126;
// 128 plus 15, the number of SIGTERM.
constexpr int kStatusKilled = 143;
// Nested scripts (sh -c, script files calling scripts) go no deeper than this.
constexpr int kMaxDepth = 16;
// First line of a stand-in helper program.
constexpr std::string_view kToolMagic = "#!phonesim-tool ";

// wild holds the marks of the whole word and offset is where pattern starts in it, so a quoted '*'
// matches only itself. On a mismatch the last wildcard takes one more character and matching
// resumes behind it. With "aab" and "*ab", the first try matches 'a' and fails at the second 'a';
// mark moves to 1, and "ab" then matches to the end.
bool glob_match(std::string_view name, std::string_view pattern, const std::vector<bool>& wild,
                size_t offset) {
  // Classic wildcard match with backtracking over the last '*'.
  size_t n = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && wild[offset + p]) {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && wild[offset + p]) ++p;
  return p == pattern.size();
}

// Words of `text` split at blanks, tabs and newlines.
std::vector<std::string> split_fields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// True for "A1=x" and "_a=", false for "1A=x", "=x" and "a-b=x": the name must be letters, digits
// or '_' and not start with a digit.
bool is_assignment(const std::string& word) {
  const size_t eq = word.find('=');
  if (eq == 0 || eq == std::string::npos) return false;
  return std::all_of(
             word.begin(), word.begin() + eq,
             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }) &&
         !std::isdigit(static_cast<unsigned char>(word[0]));
}

// Writes to another stream (the target of "2>&1" or ">&2").
class Forward : public Output {
 public:
  explicit Forward(Output& out) : out_(out) {}
  bool write(std::string_view text) override { return out_.write(text); }

 private:
  Output& out_;
};

}  // namespace

bool StringOutput::write(std::string_view text) {
  // Background jobs may write to the same output while the foreground command does.
  std::lock_guard lock(mu_);
  text_ += text;
  return true;
}

std::string StringOutput::take() {
  std::lock_guard lock(mu_);
  return std::move(text_);
}

// Stops reading once limit is reached and cuts off what the last piece brought too much: with a
// limit of 10 and pieces of 6 bytes, it reads two and returns 10 bytes. Later input stays unread.
std::string Input::read_all(size_t limit) {
  std::string all, piece;
  while (all.size() < limit && read(&piece)) all += piece;
  if (all.size() > limit) all.resize(limit);
  return all;
}

// Gives the whole text as one piece and then reports the end. An empty text still yields one empty
// piece first.
bool StringInput::read(std::string* piece) {
  if (done_) return false;
  done_ = true;
  *piece = std::move(text_);
  return true;
}

void Invocation::error(std::string_view text) const {
  err.write(args.empty() ? std::string(text) + "\n" : args[0] + ": " + std::string(text) + "\n");
}

std::string Invocation::path(std::string_view arg) const {
  return FileSystem::normalize(arg, shell.cwd());
}

Shell::Shell(AdbdSystem& system, uint64_t owner) : system_(system), owner_(owner) {
  env_ = {{"PATH", "/sbin:/system/sbin:/system/bin:/system/xbin"},
          {"HOME", "/"},
          {"USER", "shell"},
          {"ANDROID_DATA", "/data"},
          {"TMPDIR", "/data/local/tmp"}};
}

Shell::~Shell() { join_background(); }

std::string Shell::cwd() const {
  std::lock_guard lock(mu_);
  return cwd_;
}

void Shell::set_cwd(std::string dir) {
  std::lock_guard lock(mu_);
  cwd_ = std::move(dir);
}

// "?", "$" and "#" are answered before the variables are searched, and the last two have fixed
// values. An unset name gives an empty string, not an error.
std::string Shell::variable(const std::string& name) const {
  if (name == "?") return std::to_string(last_status_.load());
  if (name == "$") return "4242";
  if (name == "#") return "0";
  std::lock_guard lock(mu_);
  const auto it = env_.find(name);
  return it == env_.end() ? std::string() : it->second;
}

void Shell::set_variable(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  env_[name] = value;
}

void Shell::unset_variable(const std::string& name) {
  std::lock_guard lock(mu_);
  env_.erase(name);
}

// Only leaves a note: run_script() looks at it before each list item, and run() then clears it and
// returns this status. What is left of the current pipeline still runs.
void Shell::request_exit(int status) {
  std::lock_guard lock(mu_);
  exit_ = true;
  exit_status_ = status;
}

void Shell::join_background() {
  std::vector<std::thread> jobs;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined without it, so that mu_ is not held for as long as a job
    // runs.
    jobs.swap(background_);
  }
  for (auto& job : jobs) job.join();
}

int Shell::run(std::string_view text, Input& in, Output& out, Output& err) {
  std::string error;
  const auto script = parse_script(text, &error);
  // Stays 2 when the text does not parse, and "$?" shows it afterwards.
  int status = 2;
  if (!script) {
    err.write("/system/bin/sh: " + error + "\n");
  } else {
    status = run_script(*script, in, out, err);
  }
  join_background();
  // exit and exec end this script only: "sh -c" runs one inside another.
  std::lock_guard lock(mu_);
  if (exit_) {
    exit_ = false;
    status = exit_status_;
  }
  last_status_ = status;
  return status;
}

int Shell::run_script(const Script& script, Input& in, Output& out, Output& err) {
  // Sixteen levels may be under way at once; a script file that calls itself is refused at the
  // seventeenth instead of using up the stack.
  if (depth_ >= kMaxDepth) {
    err.write("/system/bin/sh: too deeply nested\n");
    return 2;
  }
  ++depth_;
  Connector previous = Connector::kSequence;
  for (const ListItem& item : script.items) {
    {
      std::lock_guard lock(mu_);
      if (exit_) break;
    }
    // In "a && b || c" with a failing, last is 1: b is skipped after "&&", the status stays 1, and
    // the "||" that follows b lets c run. If a and b succeed, last is 0 and c is skipped.
    const int last = last_status_;
    const bool skip =
        (previous == Connector::kAnd && last != 0) || (previous == Connector::kOr && last == 0);
    // A skipped pipeline keeps the status for the connector after it ("a && b || c").
    if (!skip) {
      if (item.connector == Connector::kBackground) {
        // The job runs in a subshell (what it sets or ends stays its own) and reads no
        // input, as a job in a shell without a terminal.
        auto child = std::make_shared<Shell>(system_, owner_);
        // Lets commands of the job notice that the host has gone, as those of this shell do.
        child->hung_up_ = hung_up_;
        child->last_status_ = last_status_.load();
        std::lock_guard lock(mu_);
        child->env_ = env_;
        child->cwd_ = cwd_;
        // Points into the script held by run(), and out and err are borrowed as well. None of them
        // may go away before join_background() has returned.
        const Pipeline* pipeline = &item.pipeline;
        background_.emplace_back([child, pipeline, &out, &err] {
          StringInput none("");
          child->run_pipeline(*pipeline, none, out, err);
        });
        // Starting a job counts as success; the job's own status is not collected.
        last_status_ = 0;
      } else {
        last_status_ = run_pipeline(item.pipeline, in, out, err);
      }
    }
    previous = item.connector == Connector::kBackground ? Connector::kSequence : item.connector;
  }
  --depth_;
  return last_status_;
}

// Stages run one after the other, not side by side: each one's whole output is gathered and
// becomes the next one's input, so a stage that never ends keeps the later ones from starting.
// Only the first stage reads `in`, error output goes straight to err, and the status is that of
// the last stage.
int Shell::run_pipeline(const Pipeline& pipeline, Input& in, Output& out, Output& err) {
  std::string carried;
  int status = 0;
  for (size_t i = 0; i < pipeline.commands.size(); ++i) {
    const bool last = i + 1 == pipeline.commands.size();
    StringInput piped(std::exchange(carried, {}));
    Input& stage_in = i == 0 ? in : piped;
    if (last) {
      status = run_command(pipeline.commands[i], stage_in, out, err);
    } else {
      StringOutput stage_out;
      run_command(pipeline.commands[i], stage_in, stage_out, err);
      carried = stage_out.take();
    }
  }
  return status;
}

// Expands the words, applies leading assignments, sets up redirections from left to right, runs
// what is left and then writes the gathered output to its files. A failed redirection returns 1
// without running the command. With no command left, as in ">f", the file is still created and the
// status is 0.
int Shell::run_command(const SimpleCommand& command, Input& in, Output& out, Output& err) {
  std::vector<std::string> args = expand(command.words);
  // Leading NAME=VALUE words set variables.
  size_t first = 0;
  while (first < args.size() && is_assignment(args[first])) {
    const size_t eq = args[first].find('=');
    // Set in the shell itself, so the value is still there after this command.
    set_variable(args[first].substr(0, eq), args[first].substr(eq + 1));
    ++first;
  }
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first));

  // Redirections: output is gathered and written when the command ends.
  struct FileSink {
    std::string path;
    StringOutput text;
  };
  // Held by pointer because cmd_out and cmd_err keep addresses into the sinks while the vector
  // grows.
  std::vector<std::unique_ptr<FileSink>> sinks;
  Output* cmd_out = &out;
  Output* cmd_err = &err;
  std::unique_ptr<StringInput> file_in;
  NullOutput null;
  // "2>&1" and ">&2" take the other stream as it is at that point of the line.
  std::unique_ptr<Forward> err_to_out, out_to_err;
  Input* cmd_in = &in;
  for (const Redirect& r : command.redirects) {
    if (r.kind == Redirect::Kind::kErrToOut) {
      // Binds to where output goes now. In ">f 2>&1" cmd_out is already the file, so both streams
      // end there; in "2>&1 >f" errors keep going to the former output and only output goes to the
      // file.
      err_to_out = std::make_unique<Forward>(*cmd_out);
      cmd_err = err_to_out.get();
      continue;
    }
    if (r.kind == Redirect::Kind::kOutToErr) {
      out_to_err = std::make_unique<Forward>(*cmd_err);
      cmd_out = out_to_err.get();
      continue;
    }
    const auto targets = expand_word(r.target);
    if (targets.size() != 1) {
      // Redirection errors go to the shell's own err, not to cmd_err, which an earlier "2>" may
      // have turned away.
      err.write("/system/bin/sh: ambiguous redirect\n");
      return 1;
    }
    const std::string path = FileSystem::normalize(targets[0], cwd());
    if (r.kind == Redirect::Kind::kIn) {
      if (path == "/dev/null") {
        file_in = std::make_unique<StringInput>("");
        cmd_in = file_in.get();
        continue;
      }
      FileData data;
      if (const FsError e = system_.fs().read(path, &data); e != FsError::kNone) {
        err.write("/system/bin/sh: can't open '" + targets[0] + "': " + to_string(e) + "\n");
        return 1;
      }
      file_in = std::make_unique<StringInput>(std::string(data->begin(), data->end()));
      cmd_in = file_in.get();
      continue;
    }
    Output** slot = r.fd == 2 ? &cmd_err : &cmd_out;
    if (path == "/dev/null") {
      *slot = &null;
      continue;
    }
    // Created (or emptied) before the command runs, as a shell does.
    const bool append = r.kind == Redirect::Kind::kAppend;
    // This also finds a path that can't be written before the command has had any effect.
    const FsError e = append ? system_.fs().append(path, "") : system_.fs().write(path, {}, 0644);
    if (e != FsError::kNone) {
      err.write("/system/bin/sh: can't create " + targets[0] + ": " + to_string(e) + "\n");
      return 1;
    }
    sinks.push_back(std::make_unique<FileSink>());
    sinks.back()->path = path;
    *slot = &sinks.back()->text;
  }

  int status = 0;
  if (!args.empty()) status = run_argv(std::move(args), *cmd_in, *cmd_out, *cmd_err);
  for (auto& sink : sinks) {
    const std::string text = sink->text.take();
    // Appending suits both kinds: the file was already emptied for ">" and must keep its contents
    // for ">>". With ">f 2>f" all gathered output comes first and then all errors, in the order of
    // the redirections.
    const FsError e = system_.fs().append(sink->path, text);
    if (e != FsError::kNone) {
      err.write("/system/bin/sh: write error: " + std::string(to_string(e)) + "\n");
      status = 1;
    }
  }
  return status;
}

int Shell::run_argv(std::vector<std::string> args, Input& in, Output& out, Output& err) {
  if (args.empty()) return 0;
  // A copy, because args is moved into the calls below that still need the name.
  const std::string name = args[0];
  if (name.find('/') != std::string::npos) return run_file(name, std::move(args), in, out, err);
  CommandFunction fn = find_command(name);
  if (!fn) {
    // A stand-in program in the system's folder.
    const std::string sys_path = "/system/bin/" + name;
    if (system_.fs().stat(sys_path)) return run_file(sys_path, std::move(args), in, out, err);
    err.write("/system/bin/sh: " + name + ": not found\n");
    return kStatusNotFound;
  }
  return run_process(name, fn, std::move(args), in, out, err);
}

int Shell::run_process(const std::string& path, const ToolFunction& fn,
                       std::vector<std::string> args, Input& in, Output& out, Output& err) {
  // Must be listed before the hang-up check. The other way round, a hang-up between the two steps
  // would find no process to kill and go unnoticed.
  auto process = system_.processes().start(FileSystem::basename(path), owner_);
  // A hang-up that came before the process was listed still ends it.
  if (hung_up_ && hung_up_()) process->kill();
  Invocation call{system_, *this, *process, std::move(args), in, out, err};
  int status = fn(call);
  // A kill overrides whatever fn returned, so a command that stopped waiting and ended normally
  // still reports 143.
  if (process->killed()) status = kStatusKilled;
  system_.processes().finish(process->pid());
  return status;
}

int Shell::run_file(const std::string& name, std::vector<std::string> args, Input& in, Output& out,
                    Output& err) {
  const std::string path = FileSystem::normalize(name, cwd());
  const auto info = system_.fs().stat(path);
  if (!info) {
    err.write("/system/bin/sh: " + name + ": not found\n");
    return kStatusNotFound;
  }
  if (info->is_directory()) {
    err.write("/system/bin/sh: " + name + ": can't execute: Is a directory\n");
    return kStatusCannotRun;
  }
  // Any of the three execute bits is enough: 0755 passes, 0644 does not.
  if ((info->mode & 0111) == 0) {
    err.write("/system/bin/sh: " + name + ": can't execute: Permission denied\n");
    return kStatusCannotRun;
  }
  FileData data;
  system_.fs().read(path, &data);
  const std::string_view content(reinterpret_cast<const char*>(data->data()), data->size());
  const std::string_view first_line = content.substr(0, content.find('\n'));
  if (first_line.substr(0, kToolMagic.size()) == kToolMagic) {
    const auto words = split_fields(first_line.substr(kToolMagic.size()));
    ToolFunction tool = words.empty() ? ToolFunction() : system_.tool(words[0]);
    if (!tool) {
      err.write("/system/bin/sh: " + name + ": can't execute: Exec format error\n");
      return kStatusCannotRun;
    }
    return run_process(path, tool, std::move(args), in, out, err);
  }
  if (first_line.substr(0, 2) == "#!" && first_line.find("sh") != std::string_view::npos) {
    // content is a view into data, which has to stay alive until run() returns. The text passed on
    // starts at the newline after the "#!" line.
    return run(content.substr(first_line.size()), in, out, err);
  }
  err.write("/system/bin/sh: " + name + ": can't execute: Exec format error\n");
  return kStatusCannotRun;
}

std::vector<std::string> Shell::expand(const std::vector<Word>& words) {
  std::vector<std::string> out;
  for (const Word& w : words) {
    auto fields = expand_word(w);
    out.insert(out.end(), std::make_move_iterator(fields.begin()),
               std::make_move_iterator(fields.end()));
  }
  return out;
}

// Turns one word into zero or more arguments. With X holding "a b", the word p$X"q" starts as "p",
// becomes "pa", opens a second field "b" and ends as "pa" and "bq". An unquoted variable that is
// empty yields no argument, a quoted one yields an empty argument.
std::vector<std::string> Shell::expand_word(const Word& word) {
  // Fields with a mark per character: true where an unquoted '*' stands.
  struct Field {
    std::string text;
    // Must stay as long as text, so every addition to text adds as many marks; glob_match()
    // indexes it by character position.
    std::vector<bool> wild;
    bool has_wild = false;
  };
  std::vector<Field> fields(1);
  bool anything = false;  // a quoted empty string still makes a field
  for (const WordPart& part : word.parts) {
    switch (part.kind) {
      case WordPart::Kind::kText:
        fields.back().text += part.text;
        fields.back().wild.insert(fields.back().wild.end(), part.text.size(), false);
        anything = anything || part.quoted || !part.text.empty();
        break;
      case WordPart::Kind::kWildcard:
        fields.back().text += '*';
        fields.back().wild.push_back(true);
        fields.back().has_wild = true;
        anything = true;
        break;
      case WordPart::Kind::kVariable: {
        // Characters of a value are marked false, so a '*' that comes from a variable starts no
        // file name match.
        const std::string value = variable(part.text);
        if (part.quoted) {
          fields.back().text += value;
          fields.back().wild.insert(fields.back().wild.end(), value.size(), false);
          anything = true;
          break;
        }
        // Unquoted: split into words at blanks.
        const auto pieces = split_fields(value);
        const bool leading = !value.empty() && std::isspace(static_cast<unsigned char>(value[0]));
        for (size_t i = 0; i < pieces.size(); ++i) {
          // A blank in the value ends the field before it, but only if there is one: with X
          // holding " a", p$X gives "p" and "a", while $X alone gives just "a", without an empty
          // field in front.
          if ((i > 0 || leading) && (!fields.back().text.empty() || anything))
            fields.emplace_back();
          fields.back().text += pieces[i];
          fields.back().wild.insert(fields.back().wild.end(), pieces[i].size(), false);
          anything = true;
        }
        break;
      }
    }
  }
  std::vector<std::string> out;
  for (Field& f : fields) {
    if (f.text.empty() && !anything) continue;
    if (!f.has_wild) {
      out.push_back(std::move(f.text));
      continue;
    }
    // Wildcards match names in one folder: the part after the last '/'.
    const size_t slash = f.text.rfind('/');
    // For "/data/a*.txt" this is "/data/" and the pattern "a*.txt", whose marks begin at offset 6.
    // The folder text is put back in front of each match as it was written, so a relative word
    // gives relative names.
    const std::string dir_text = slash == std::string::npos ? "" : f.text.substr(0, slash + 1);
    // A wildcard in the folder part is not searched for: nothing matches and the word stays as it
    // is.
    const bool dir_wild =
        std::find(f.wild.begin(), f.wild.begin() + static_cast<std::ptrdiff_t>(dir_text.size()),
                  true) != f.wild.begin() + static_cast<std::ptrdiff_t>(dir_text.size());
    const std::string_view pattern = std::string_view(f.text).substr(dir_text.size());
    std::vector<DirEntry> entries;
    std::vector<std::string> matches;
    if (!dir_wild &&
        system_.fs().list(FileSystem::normalize(dir_text.empty() ? "." : dir_text, cwd()),
                          &entries) == FsError::kNone) {
      for (const DirEntry& e : entries) {
        // Names that begin with '.' are matched only by a pattern that begins with one.
        if (e.name[0] == '.' && (pattern.empty() || pattern[0] != '.')) continue;
        if (glob_match(e.name, pattern, f.wild, dir_text.size()))
          matches.push_back(dir_text + e.name);
      }
    }
    if (matches.empty()) {
      out.push_back(std::move(f.text));  // no match: the word stays as written
    } else {
      out.insert(out.end(), matches.begin(), matches.end());
    }
  }
  return out;
}

}  // namespace phonesim::adbd
