// The phone's small shell: runs a script parsed by adbd_shell_parse.h with the phone's
// commands (adbd_commands.h), stand-in helper programs found in the file system, and
// shell scripts. Pipelines run one stage after another, each stage's output the next
// one's input; a background job ("&") runs on a thread of its own and the script waits
// for it at its end, as a shell whose output a job holds open does not end before it.
// A job runs in a subshell of its own: what it sets, changes or ends stays there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "phonesim/adbd_process.h"
#include "phonesim/adbd_shell_parse.h"
#include "phonesim/adbd_system.h"

namespace phonesim::adbd {

// Where a command's output goes. write() returns false once the reader is gone.
class Output {
 public:
  virtual ~Output() = default;
  virtual bool write(std::string_view text) = 0;
};

class StringOutput : public Output {
 public:
  bool write(std::string_view text) override;
  std::string take();

 private:
  std::mutex mu_;  // guards text_ (background jobs write beside the script)
  std::string text_;
};

class NullOutput : public Output {
 public:
  bool write(std::string_view) override { return true; }
};

// A command's input. read() gives the next piece; false at the end.
class Input {
 public:
  virtual ~Input() = default;
  virtual bool read(std::string* piece) = 0;
  // Everything up to the end, at most `limit` bytes (the rest is left unread).
  std::string read_all(size_t limit = 64u << 20);
};

class StringInput : public Input {
 public:
  explicit StringInput(std::string text) : text_(std::move(text)) {}
  bool read(std::string* piece) override;

 private:
  std::string text_;
  bool done_ = false;
};

class Shell;

// One run of a command.
struct Invocation {
  AdbdSystem& system;
  Shell& shell;
  Process& process;
  std::vector<std::string> args;  // args[0] is the name it was called by
  Input& in;
  Output& out;
  Output& err;

  // "name: text\n" on the error output.
  void error(std::string_view text) const;
  // A path taken from the shell's working folder.
  std::string path(std::string_view arg) const;
};

class Shell {
 public:
  // owner: the connection; its end kills the processes of this shell.
  Shell(AdbdSystem& system, uint64_t owner);
  ~Shell();  // waits for background jobs

  // Runs a script and waits for its background jobs; returns the exit status.
  int run(std::string_view script, Input& in, Output& out, Output& err);
  // Runs one command given as words (xargs, exec, busybox use it).
  int run_argv(std::vector<std::string> args, Input& in, Output& out, Output& err);

  std::string cwd() const;
  void set_cwd(std::string dir);
  std::string variable(const std::string& name) const;
  void set_variable(const std::string& name, const std::string& value);
  void unset_variable(const std::string& name);
  // Tells whether the host hung up; every process the shell starts afterwards is killed
  // at once (the connection kills those already running).
  void set_hang_up_check(std::function<bool()> hung_up) { hung_up_ = std::move(hung_up); }
  // Ends the script after the current command (exit, exec).
  void request_exit(int status);

 private:
  int run_script(const Script& script, Input& in, Output& out, Output& err);
  int run_pipeline(const Pipeline& pipeline, Input& in, Output& out, Output& err);
  int run_command(const SimpleCommand& command, Input& in, Output& out, Output& err);
  int run_file(const std::string& path, std::vector<std::string> args, Input& in, Output& out,
               Output& err);
  // Runs fn as a process named after the file part of `path`.
  int run_process(const std::string& path, const ToolFunction& fn, std::vector<std::string> args,
                  Input& in, Output& out, Output& err);
  // Words after expansion of variables and wildcards.
  std::vector<std::string> expand(const std::vector<Word>& words);
  std::vector<std::string> expand_word(const Word& word);
  void join_background();

  AdbdSystem& system_;
  const uint64_t owner_;
  std::function<bool()> hung_up_;  // set before run()

  mutable std::mutex mu_;  // guards env_, cwd_, exit_ and background_
  std::map<std::string, std::string> env_;
  std::string cwd_ = "/";
  std::atomic<int> last_status_{0};
  bool exit_ = false;
  int exit_status_ = 0;
  std::vector<std::thread> background_;  // started and joined by the script's thread
  std::atomic<int> depth_{0};  // nested scripts (sh -c, script files)
};

}  // namespace phonesim::adbd
