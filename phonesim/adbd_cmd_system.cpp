// System commands of the phone's shell: getprop, setprop, ps, pidof, kill, sleep, test
// and [, true, false, id, whoami, pwd, cd, export, unset, exit, exec, busybox, sh, which,
// uname, date.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "phonesim/adbd_commands.h"
#include "phonesim/adbd_shell.h"

namespace phonesim::adbd {

namespace {

int cmd_getprop(Invocation& call) {
  if (call.args.size() >= 2) {
    std::string value = call.system.property(call.args[1]);
    // An empty value counts as missing, so the second argument serves as the default for a
    // property that is set but empty as well.
    if (value.empty() && call.args.size() >= 3) value = call.args[2];
    return call.out.write(value + "\n") ? 0 : 1;
  }
  std::string out;
  for (const auto& [k, v] : call.system.properties()) out += "[" + k + "]: [" + v + "]\n";
  return call.out.write(out) ? 0 : 1;
}

int cmd_setprop(Invocation& call) {
  // Three words are the command's own name, the property and its value; a value with blanks must
  // therefore arrive quoted as one word.
  if (call.args.size() != 3) {
    call.error("Needs 2 arguments");
    return 1;
  }
  call.system.set_property(call.args[1], call.args[2]);
  return 0;
}

int cmd_ps(Invocation& call) {
  std::vector<std::string> names;
  for (size_t i = 1; i < call.args.size(); ++i) {
    // Words with a leading '-' are dropped, so "ps -A" lists everything. The rest are process
    // names to keep.
    if (call.args[i][0] != '-') names.push_back(call.args[i]);
  }
  std::string out = "USER           PID  PPID     VSZ    RSS WCHAN            ADDR S NAME\n";
  for (const ProcessInfo& p : call.system.processes().list()) {
    // Names must match in full, and an empty list of names means no filter.
    if (!names.empty() && std::find(names.begin(), names.end(), p.name) == names.end()) continue;
    char line[160];
    // Only user, pid, parent and name come from the process; the sizes and the wait channel are
    // constants that fill the columns.
    std::snprintf(line, sizeof line, "%-10s %8d %5d %7d %6d %-16s %4d S %s\n", p.user.c_str(),
                  p.pid, p.ppid, 10000, 2000, "0", 0, p.name.c_str());
    out += line;
  }
  return call.out.write(out) ? 0 : 1;
}

int cmd_pidof(Invocation& call) {
  std::vector<std::string> pids;
  for (const ProcessInfo& p : call.system.processes().list()) {
    // The search starts after args[0], or a process named like the command itself would match. The
    // pids come out in the order of the process list, not of the arguments.
    if (std::find(call.args.begin() + 1, call.args.end(), p.name) != call.args.end()) {
      pids.push_back(std::to_string(p.pid));
    }
  }
  const std::string out = join_words(pids);
  if (out.empty()) return 1;
  return call.out.write(out + "\n") ? 0 : 1;
}

int cmd_kill(Invocation& call) {
  size_t i = 1;
  // The signal is skipped, not used: "-s TERM 12" and "-9 12" both end at 12. After a bare "-s" i
  // is past the end, which is why the check below uses >= rather than ==.
  if (i < call.args.size() && call.args[i] == "-s")
    i += 2;
  else if (i < call.args.size() && call.args[i].size() > 1 && call.args[i][0] == '-')
    ++i;
  if (i >= call.args.size()) {
    call.error("Needs 1 argument");
    return 1;
  }
  int status = 0;
  for (; i < call.args.size(); ++i) {
    char* end = nullptr;
    const long pid = std::strtol(call.args[i].c_str(), &end, 10);
    // The whole word must be a number, so "12x" is reported like an unknown process. The loop goes
    // on after a failure; the other pids are still killed and the status stays 1.
    if (!end || *end || !call.system.processes().kill(static_cast<int>(pid))) {
      call.error("pid " + call.args[i] + ": No such process");
      status = 1;
    }
  }
  return status;
}

int cmd_sleep(Invocation& call) {
  if (call.args.size() < 2) {
    call.error("Needs 1 argument");
    return 1;
  }
  char* end = nullptr;
  const double seconds = std::strtod(call.args[1].c_str(), &end);
  // Written as !(seconds >= 0) because strtod accepts "nan", for which seconds < 0 would be false.
  // The upper bound turns away "inf" and keeps the milliseconds within int64_t.
  if (!end || *end || !(seconds >= 0) || seconds > 1e6) {
    call.error("invalid number '" + call.args[1] + "'");
    return 1;
  }
  // "sleep 0.25" waits 250 ms; rounding keeps a fraction that is not exact in binary from losing a
  // millisecond.
  call.process.wait_ms(static_cast<int64_t>(std::llround(seconds * 1000)));
  return 0;
}

// True only if the whole string was read: "12" passes, "12a" and "" do not. *out is written in
// either case, so callers must look at the result first.
bool to_number(const std::string& s, long long* out) {
  char* end = nullptr;
  *out = std::strtoll(s.c_str(), &end, 10);
  return !s.empty() && end && *end == 0;
}

// test's expression: 0 true, 1 false, 2 error.
int evaluate_test(Invocation& call, std::vector<std::string> a) {
  bool negate = false;
  // Each "!" flips the outcome, so two cancel out. The last word is never taken as "!": "test !"
  // asks whether the string "!" is non-empty, which is true.
  while (!a.empty() && a[0] == "!" && a.size() > 1) {
    negate = !negate;
    a.erase(a.begin());
  }
  bool result = false;
  if (a.empty()) {
    result = false;
  } else if (a.size() == 1) {
    // A single word is a string test, even if it looks like an operator: "test -f" is true.
    result = !a[0].empty();
  } else if (a.size() == 2) {
    const std::string& op = a[0];
    // Looked up before the operator is known. -z and -n ignore it and judge the string itself.
    const auto info = call.system.fs().stat(call.path(a[1]));
    if (op == "-e" || op == "-r" || op == "-w")  // the shell user may read and write all
      result = info.has_value();
    else if (op == "-f")
      result = info && info->is_regular();
    else if (op == "-d")
      result = info && info->is_directory();
    else if (op == "-s")
      result = info && info->is_regular() && info->size > 0;
    else if (op == "-x")
      result = info && (info->mode & 0111) != 0;
    else if (op == "-z")
      result = a[1].empty();
    else if (op == "-n")
      result = !a[1].empty();
    else {
      call.error(op + ": unknown operand");
      return 2;
    }
  } else if (a.size() == 3) {
    const std::string& op = a[1];
    long long x = 0, y = 0;
    if (op == "=" || op == "==") {
      result = a[0] == a[2];
    } else if (op == "!=") {
      result = a[0] != a[2];
    } else if (op == "-eq" || op == "-ne" || op == "-lt" || op == "-gt" || op == "-le" ||
               op == "-ge") {
      if (!to_number(a[0], &x) || !to_number(a[2], &y)) {
        call.error("integer expression expected");
        return 2;
      }
      // The condition above admits six operators only, so the last arm can be nothing but -ge.
      result = op == "-eq"   ? x == y
               : op == "-ne" ? x != y
               : op == "-lt" ? x < y
               : op == "-gt" ? x > y
               : op == "-le" ? x <= y
                             : x >= y;
    } else {
      call.error(op + ": unknown operand");
      return 2;
    }
  } else {
    call.error("too many arguments");
    return 2;
  }
  // Negation is applied here alone, so the error status 2 returned earlier is never turned into
  // true or false.
  return (result != negate) ? 0 : 1;
}

int cmd_test(Invocation& call) {
  std::vector<std::string> a(call.args.begin() + 1, call.args.end());
  // Both names lead here and args[0] tells them apart. The closing "]" must go before the
  // evaluation, which picks its case by the number of words: "[ -f x ]" has to arrive as two.
  if (call.args[0] == "[") {
    if (a.empty() || a.back() != "]") {
      call.error("missing ]");
      return 2;
    }
    a.pop_back();
  }
  return evaluate_test(call, std::move(a));
}

int cmd_true(Invocation&) { return 0; }
int cmd_false(Invocation&) { return 1; }

int cmd_id(Invocation& call) {
  return call.out.write("uid=2000(shell) gid=2000(shell) groups=2000(shell) context=u:r:shell:s0\n")
             ? 0
             : 1;
}

int cmd_whoami(Invocation& call) { return call.out.write("shell\n") ? 0 : 1; }
int cmd_pwd(Invocation& call) { return call.out.write(call.shell.cwd() + "\n") ? 0 : 1; }

int cmd_cd(Invocation& call) {
  const std::string target = call.args.size() > 1 ? call.path(call.args[1]) : "/";
  const auto info = call.system.fs().stat(target);
  // Checked before set_cwd, so a failed cd leaves the shell where it was. Without an argument the
  // target is "/".
  if (!info || !info->is_directory()) {
    call.error("can't cd to " + (call.args.size() > 1 ? call.args[1] : "/"));
    return 2;
  }
  call.shell.set_cwd(target);
  return 0;
}

int cmd_export(Invocation& call) {
  for (size_t i = 1; i < call.args.size(); ++i) {
    const size_t eq = call.args[i].find('=');
    // Split at the first '=', so "A=b=c" sets A to "b=c". A word without '=' or with an empty name
    // is passed over, and the status is still 0.
    if (eq != std::string::npos && eq > 0) {
      call.shell.set_variable(call.args[i].substr(0, eq), call.args[i].substr(eq + 1));
    }
  }
  return 0;
}

int cmd_unset(Invocation& call) {
  for (size_t i = 1; i < call.args.size(); ++i) call.shell.unset_variable(call.args[i]);
  return 0;
}

int cmd_exit(Invocation& call) {
  // Only the low eight bits survive, as in a real exit status: 300 becomes 44 and -1 becomes 255.
  const int status = call.args.size() > 1 ? std::atoi(call.args[1].c_str()) & 0xFF : 0;
  call.shell.request_exit(status);
  return status;
}

int cmd_exec(Invocation& call) {
  if (call.args.size() < 2) return 0;
  // The command runs inside this shell, and the exit request with its status gives the effect of
  // having been replaced by it. Without a command the shell carries on.
  const int status =
      call.shell.run_argv({call.args.begin() + 1, call.args.end()}, call.in, call.out, call.err);
  call.shell.request_exit(status);
  return status;
}

int cmd_busybox(Invocation& call) {
  if (call.args.size() < 2) return call.out.write("BusyBox v1.0 (simulated)\n") ? 0 : 1;
  // The applet is run as a command in its own right, so "busybox ls /" does what "ls /" does.
  return call.shell.run_argv({call.args.begin() + 1, call.args.end()}, call.in, call.out, call.err);
}

int cmd_sh(Invocation& call) {
  if (call.args.size() >= 3 && call.args[1] == "-c") {
    // Only -c hands the caller's input on to the commands; a script from a file or from the input
    // itself runs with an empty one.
    return call.shell.run(call.args[2], call.in, call.out, call.err);
  }
  std::string script;
  if (call.args.size() >= 2) {
    // read_inputs has already printed the reason, so only the status is left to give.
    if (!read_inputs(call, {call.args[1]}, &script)) return 127;
  } else {
    script = call.in.read_all();
  }
  StringInput none("");
  return call.shell.run(script, none, call.out, call.err);
}

int cmd_which(Invocation& call) {
  int status = 0;
  for (size_t i = 1; i < call.args.size(); ++i) {
    // A built-in command is reported under /system/bin even if the file system has no such file.
    // One missing name makes the status 1, but the names after it are still looked up.
    if (find_command(call.args[i]) || call.system.fs().stat("/system/bin/" + call.args[i])) {
      call.out.write("/system/bin/" + call.args[i] + "\n");
    } else {
      status = 1;
    }
  }
  return status;
}

int cmd_uname(Invocation& call) {
  const bool all = call.args.size() > 1 && call.args[1] == "-a";
  return call.out.write(all ? "Linux localhost 4.14.0 #1 SMP PREEMPT aarch64\n" : "Linux\n") ? 0
                                                                                             : 1;
}

int cmd_date(Invocation& call) {
  const time_t now = std::time(nullptr);
  if (call.args.size() > 1 && call.args[1] == "+%s") {
    return call.out.write(std::to_string(now) + "\n") ? 0 : 1;
  }
  char text[64];
  tm parts{};
  // UTC rather than local time, to agree with the "UTC" written in the format. The text, such as
  // "Thu Jan  1 00:00:00 UTC 1970", fits the buffer easily.
  gmtime_r(&now, &parts);
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S UTC %Y\n", &parts);
  return call.out.write(text) ? 0 : 1;
}

constexpr CommandEntry kCommands[] = {
    {"getprop", cmd_getprop}, {"setprop", cmd_setprop}, {"ps", cmd_ps},
    {"pidof", cmd_pidof},     {"kill", cmd_kill},       {"sleep", cmd_sleep},
    {"test", cmd_test},       {"[", cmd_test},          {"true", cmd_true},
    {"false", cmd_false},     {"id", cmd_id},           {"whoami", cmd_whoami},
    {"pwd", cmd_pwd},         {"cd", cmd_cd},           {"export", cmd_export},
    {"unset", cmd_unset},     {"exit", cmd_exit},       {"exec", cmd_exec},
    {"busybox", cmd_busybox}, {"sh", cmd_sh},           {"which", cmd_which},
    {"uname", cmd_uname},     {"date", cmd_date},       {"toybox", cmd_busybox},
};

}  // namespace

CommandFunction find_system_command(std::string_view name) { return find_in(kCommands, name); }

}  // namespace phonesim::adbd
