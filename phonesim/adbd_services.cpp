#include "phonesim/adbd_services.h"

#include "phonesim/adbd_shell.h"
#include "phonesim/adbd_sync.h"

namespace phonesim::adbd {

namespace {

// Output to the host on the stream.
class StreamOutput : public Output {
 public:
  explicit StreamOutput(Stream& stream) : stream_(stream) {}
  bool write(std::string_view text) override { return text.empty() || stream_.write(text); }

 private:
  Stream& stream_;
};

// Input from the host on the stream.
class StreamInput : public Input {
 public:
  explicit StreamInput(Stream& stream) : stream_(stream) {}
  bool read(std::string* piece) override {
    std::vector<uint8_t> chunk;
    if (!stream_.read(&chunk)) return false;
    piece->assign(chunk.begin(), chunk.end());
    return true;
  }

 private:
  Stream& stream_;
};

// A line of an interactive shell is no longer than this.
constexpr size_t kMaxLine = 65536;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// "shell:" without a command: lines from the host, each run as it ends.
void run_interactive(Shell& shell, Stream& stream, StreamOutput& out) {
  StreamInput in(stream);
  std::string pending, piece;
  while (in.read(&piece)) {
    pending += piece;
    if (pending.size() > kMaxLine && pending.find('\n') == std::string::npos) {
      out.write("/system/bin/sh: line too long\n");
      return;
    }
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      StringInput none("");
      shell.run(pending.substr(0, nl), none, out, out);
      pending.erase(0, nl + 1);
    }
  }
}

}  // namespace

bool is_known_service(std::string_view service) {
  return starts_with(service, "shell:") || starts_with(service, "exec:") || service == "sync:";
}

void run_service(AdbdSystem& system, Stream& stream, const std::string& service, uint64_t owner) {
  if (service == "sync:") {
    run_sync(system, stream);
    return;
  }
  const bool exec = starts_with(service, "exec:");
  const std::string command = service.substr(exec ? 5 : 6);
  StreamOutput out(stream);
  Shell shell(system, owner);
  shell.set_hang_up_check([&stream] { return stream.finished(); });
  if (command.empty() && !exec) {
    run_interactive(shell, stream, out);
    return;
  }
  system.record_shell_command(command);
  if (stream.vanish_at("shell:" + command)) return;
  StreamInput stream_in(stream);
  StringInput none("");
  // A legacy shell has no separate error stream: both go to the host.
  shell.run(command, exec ? static_cast<Input&>(stream_in) : none, out, out);
}

}  // namespace phonesim::adbd
