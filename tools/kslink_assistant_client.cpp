// kslink-assistant-client: a local client of qivmain's assistant server. Registers under a
// name, sends the frames given on the command line, and prints every frame it receives,
// decoded, one line each. Frames are encoded and decoded here, independently of qivmain.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // no connection, or it broke before the frames were sent
constexpr int kExitUsage = 2;
constexpr uint32_t kMaxFrame = 64 * 1024 * 1024;  // larger declared totals end the client

const char kUsage[] =
    "usage: kslink-assistant-client --name NAME [--host H] [--port P]\n"
    "                               [--send MODULE COMMAND [TYPED]...]... [--seconds N]\n"
    "Registers at qivmain's assistant server (default 127.0.0.1:9053) under NAME, sends\n"
    "each --send frame, and prints every frame received as one line:\n"
    "  MODULE COMMAND [FIELD]...   (a field as LETTERS:VALUE, e.g. s:\"PYRSE\" or i:1)\n"
    "TYPED: s:TEXT (string), i:N (32-bit integer), y:N (8-bit integer), d:X (double),\n"
    "       j:JSON (a typed value's JSON text as it is, e.g. for tuples).\n"
    "--seconds N: leave N seconds after sending (default: when the server closes, or on\n"
    "             Ctrl-C). Exit status: 0 done, 1 no connection or lost while sending,\n"
    "             2 bad arguments.\n";

// The handler does nothing but set this flag, which is all a signal handler needs here; the
// receive loop in main tests it on each round.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct FrameArg {
  std::string module, command;
  std::vector<std::string> fields;  // JSON texts
};

struct Options {
  std::string name, host = "127.0.0.1";
  int port = 9053;
  // A negative value means no time limit; parse_options refuses negative input, so only the
  // default has this meaning.
  double seconds = -1;
  std::vector<FrameArg> frames;
};

// Each byte enters at the top of the register and is shifted out bit by bit. For the single byte
// 0x01 the register starts at 0x0100, reaches 0x8000 after seven shifts, and the eighth gives
// 0x1021. The casts drop the bits above 16.
uint16_t crc16_xmodem(std::string_view bytes) {
  uint16_t crc = 0;
  for (unsigned char c : bytes) {
    crc = static_cast<uint16_t>(crc ^ (c << 8));
    for (int i = 0; i < 8; ++i) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// The digits are a minimum width, so callers must keep the value within it: hex(26, 8) is
// "0000001a", but 256 in two digits would come out as "100" and shift everything after it.
std::string hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

std::string encode(const FrameArg& f) {
  // The fixed 24 characters are 6 for "A6A600", 8 for the total, 2 each for the module length,
  // command length and field count, and 4 for the checksum. Module "A" with command "B" and no
  // fields totals 26, giving "A6A6000000001a01A01B00" and the checksum.
  size_t total = 24 + f.module.size() + f.command.size();
  for (const auto& field : f.fields) total += 8 + field.size();
  std::string out = "A6A600" + hex(static_cast<uint32_t>(total), 8) +
                    hex(static_cast<uint32_t>(f.module.size()), 2) + f.module +
                    hex(static_cast<uint32_t>(f.command.size()), 2) + f.command +
                    hex(static_cast<uint32_t>(f.fields.size()), 2);
  for (const auto& field : f.fields) out += hex(static_cast<uint32_t>(field.size()), 8) + field;
  // The checksum covers everything before it, including the magic and the total.
  return out + hex(crc16_xmodem(out), 4);
}

// The JSON text of a typed value from "LETTER:VALUE"; "" when it cannot be made.
std::string typed_json(const std::string& arg) {
  if (arg.size() < 2 || arg[1] != ':') return "";
  const std::string value = arg.substr(2);
  // The text after "j:" is passed on unparsed, so its correctness is up to the user; an empty one
  // counts as an error for the caller.
  if (arg[0] == 'j') return value;
  cJSON* v = nullptr;
  char* end = nullptr;
  switch (arg[0]) {
    case 's':
      v = cJSON_CreateString(value.c_str());
      break;
    case 'i':
    case 'y': {
      const long n = std::strtol(value.c_str(), &end, 10);
      const long low = arg[0] == 'i' ? INT32_MIN : -128, high = arg[0] == 'i' ? INT32_MAX : 127;
      // The end pointer catches trailing characters, and the range check keeps "y:200" from being
      // sent as an 8-bit value.
      if (value.empty() || *end != '\0' || n < low || n > high) return "";
      v = cJSON_CreateNumber(static_cast<double>(n));
      break;
    }
    case 'd': {
      const double d = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0') return "";
      v = cJSON_CreateNumber(d);
      break;
    }
    default:
      return "";
  }
  // The value is wrapped with its letter: "i:5" becomes {"D":0,"T":"i","V":5}.
  cJSON* typed = cJSON_CreateObject();
  cJSON_AddNumberToObject(typed, "D", 0);
  const char letter[2] = {arg[0], '\0'};
  cJSON_AddStringToObject(typed, "T", letter);
  // The object now owns v, so deleting typed at the end frees both.
  cJSON_AddItemToObject(typed, "V", v);
  char* text = cJSON_PrintUnformatted(typed);
  std::string out = text != nullptr ? text : "";
  cJSON_free(text);
  cJSON_Delete(typed);
  return out;
}

bool parse_options(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own i through the reference capture, so the option's value is not read
    // again as an argument.
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        *error = std::string(what) + " needs a value";
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--name") {
      const char* v = value("--name");
      if (v == nullptr) return false;
      o->name = v;
    } else if (a == "--host") {
      const char* v = value("--host");
      if (v == nullptr) return false;
      o->host = v;
    } else if (a == "--port") {
      const char* v = value("--port");
      if (v == nullptr) return false;
      char* end = nullptr;
      const long p = std::strtol(v, &end, 10);
      if (*end != '\0' || p < 1 || p > 65535) {
        *error = "bad port " + std::string(v);
        return false;
      }
      o->port = static_cast<int>(p);
    } else if (a == "--seconds") {
      const char* v = value("--seconds");
      if (v == nullptr) return false;
      char* end = nullptr;
      o->seconds = std::strtod(v, &end);
      if (*end != '\0' || o->seconds < 0) {
        *error = "bad seconds " + std::string(v);
        return false;
      }
    } else if (a == "--send") {
      if (i + 2 >= argc) {
        *error = "--send needs MODULE and COMMAND";
        return false;
      }
      FrameArg f{argv[i + 1], argv[i + 2], {}};
      i += 2;
      // Typed values run up to the next argument that starts with "--". A string that itself
      // starts with dashes is still accepted, because it is written as "s:--text".
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
        const std::string json = typed_json(argv[++i]);
        if (json.empty()) {
          *error = "bad typed value " + std::string(argv[i]);
          return false;
        }
        f.fields.push_back(json);
      }
      // These three numbers travel as two hex digits each, so 255 (ff) is the largest that encode
      // can write.
      if (f.module.size() > 255 || f.command.size() > 255 || f.fields.size() > 255) {
        *error = "a module or command above 255 bytes, or more than 255 fields";
        return false;
      }
      o->frames.push_back(std::move(f));
    } else {
      *error = "unknown argument " + a;
      return false;
    }
  }
  if (o->name.empty()) {
    *error = "--name is required";
    return false;
  }
  return true;
}

int connect_to(const Options& o) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &found);
  if (rc != 0) {
    std::fprintf(stderr, "kslink-assistant-client: %s: %s\n", o.host.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  // Tries each address the name resolves to and stops at the first that connects; a failed socket
  // is closed and fd reset so that the loop goes on.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    std::fprintf(stderr, "kslink-assistant-client: cannot connect to %s:%d: %s\n", o.host.c_str(),
                 o.port, std::strerror(errno));
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return; otherwise SIGPIPE would end the program before it could
    // report the loss.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads exactly the given number of digits in either case, ignoring what follows. On failure the
// output is left as it was, which is why callers start it at 0.
bool read_hex(std::string_view text, size_t digits, uint32_t* out) {
  if (text.size() < digits) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// One field as LETTERS:VALUE when it is a typed value, else as its text.
std::string field_text(std::string_view field) {
  // Text that is not JSON gives a null pointer, which the cJSON lookups and cJSON_Delete accept,
  // so it ends up in the "raw:" branch.
  cJSON* json = cJSON_ParseWithLength(field.data(), field.size());
  const cJSON* t = cJSON_GetObjectItem(json, "T");
  const cJSON* v = cJSON_GetObjectItem(json, "V");
  std::string out;
  if (cJSON_IsString(t) && v != nullptr) {
    char* value = cJSON_PrintUnformatted(v);
    out = std::string(t->valuestring) + ":" + (value != nullptr ? value : "");
    cJSON_free(value);
  } else {
    out = "raw:" + std::string(field);
  }
  cJSON_Delete(json);
  return out;
}

// The decoded line of a whole frame, or a note that it could not be read.
std::string decode(std::string_view frame) {
  // Skips the 6 characters of magic and the 8 of the total, which print_frames has already read.
  size_t at = 14;
  std::vector<std::string> parts;
  auto part = [&](size_t digits) {
    uint32_t n = 0;
    if (!read_hex(frame.substr(std::min(at, frame.size())), digits, &n)) return false;
    at += digits;
    // The last 4 characters are the checksum and may not be claimed by a part. In a frame of 26
    // with at at 16, a part may have at most 6 characters. Subtracting instead of adding keeps a
    // huge declared length from wrapping round.
    if (n > frame.size() - 4 - std::min(at, frame.size() - 4)) return false;
    parts.emplace_back(frame.substr(at, n));
    at += n;
    return true;
  };
  uint32_t count = 0;
  if (!part(2) || !part(2) || !read_hex(frame.substr(std::min(at, frame.size())), 2, &count)) {
    return "(unreadable frame of " + std::to_string(frame.size()) + " bytes)";
  }
  at += 2;
  // Built in steps (g++ 12 at -O2 misreads a chain of + on strings as overlapping copies).
  std::string line = parts[0];
  line += ' ';
  line += parts[1];
  for (uint32_t i = 0; i < count; ++i) {
    // The fields decoded so far are kept in the line, so a damaged frame still shows its readable
    // beginning.
    if (!part(8)) {
      line += " (fields past the frame's end)";
      return line;
    }
    line += ' ';
    line += field_text(parts.back());
  }
  return line;
}

// Where "A6A6" (either case) first starts in text, or npos.
size_t find_magic(std::string_view text) {
  for (size_t i = 0; i + 4 <= text.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < 4 && match; ++k) {
      // The cast is needed because toupper is undefined for negative char values, which received
      // bytes can produce.
      match = std::toupper(static_cast<unsigned char>(text[i + k])) == "A6A6"[k];
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

// Prints every whole frame in buffer and drops it; false on a total that cannot be.
bool print_frames(std::string* buffer) {
  for (;;) {
    const size_t start = find_magic(*buffer);
    if (start == std::string::npos) {
      // The last three bytes stay, since they may be the start of a magic whose end arrives with
      // the next read, such as "A6A".
      buffer->erase(0, buffer->size() > 3 ? buffer->size() - 3 : 0);
      return true;
    }
    buffer->erase(0, start);
    uint32_t total = 0;
    // The total ends at offset 14; until then the frame is left in the buffer for the next call.
    if (buffer->size() < 14) return true;
    // 24 is the size of a frame with empty module, empty command and no fields. The upper limit
    // bounds how much the buffer may grow while waiting for the rest of a frame.
    if (!read_hex(std::string_view(*buffer).substr(6), 8, &total) || total < 24 ||
        total > kMaxFrame) {
      std::fprintf(stderr, "kslink-assistant-client: frame total %u cannot be; leaving\n", total);
      return false;
    }
    if (buffer->size() < total) return true;
    std::printf("%s\n", decode(std::string_view(*buffer).substr(0, total)).c_str());
    std::fflush(stdout);
    buffer->erase(0, total);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for before parsing, so it is printed even when other arguments are missing or
  // wrong.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
  }
  Options options;
  std::string error;
  if (!parse_options(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kslink-assistant-client: %s\n%s", error.c_str(), kUsage);
    return kExitUsage;
  }
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  const int fd = connect_to(options);
  if (fd < 0) return kExitFailed;
  // The name with its terminating zero, then the frames.
  std::string out(options.name.c_str(), options.name.size() + 1);
  for (const FrameArg& f : options.frames) out += encode(f);
  if (!send_all(fd, out)) {
    std::fprintf(stderr, "kslink-assistant-client: connection lost while sending\n");
    ::close(fd);
    return kExitFailed;
  }
  // With the default of -1 this lies in the past, but the loop reads it only when seconds is not
  // negative.
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int64_t>(options.seconds * 1000));
  std::string buffer;
  char chunk[65536];
  while (g_stop == 0) {
    // Waits last at most 200 ms, so a stop request is noticed soon even if the signal arrives just
    // before poll. With 50 ms left the wait shrinks to 50.
    int wait = 200;
    if (options.seconds >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      wait = static_cast<int>(std::min<int64_t>(left, 200));
    }
    pollfd p{fd, POLLIN, 0};
    // Covers both a time-out and an interrupting signal; either way the loop goes back to test the
    // flag and the deadline.
    if (::poll(&p, 1, wait) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed
    buffer.append(chunk, static_cast<size_t>(n));
    // A read may hold part of a frame or several, so the buffer lives across rounds and
    // print_frames takes out only whole ones. An impossible total ends the loop, yet the exit
    // status remains 0 because the sending was done.
    if (!print_frames(&buffer)) break;
  }
  ::close(fd);
  return kExitOk;
}
