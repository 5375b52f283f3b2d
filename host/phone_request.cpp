// Parsing of the phone control's request lines.
#include "host/phone_request.h"

#include <vector>

namespace host {

namespace {

// Turns one request line into a PhoneRequest, or into a complete "error ..." answer.
// parse_phone_request splits the line into words and picks the verb; parse_addresses handles the
// words that follow "plug normal". Refusals go through fail(), which writes the answer and returns
// false, so a caller can return its result directly. Nothing is kept between calls.
constexpr size_t kMaxQuoted = 64;
constexpr const char* kUsage =
    "(plug [normal [bt=ADDRESS] [car=ADDRESS] [app=none]|accessory|apple], plug again, unplug, "
    "status)";

// Text from the request for an answer line: cut, and only printable characters.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kMaxQuoted; ++i) {
    const char c = text[i];
    out += c >= 0x20 && c <= 0x7e ? c : '?';
  }
  if (text.size() > kMaxQuoted) out += "...";
  return out + "\"";
}

// Only spaces separate words, and a run of them yields no empty word: "plug  normal" gives two
// words. A tab stays inside its word.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = line.find(' ', at);
    const size_t stop = end == std::string::npos ? line.size() : end;
    if (stop > at) out.push_back(line.substr(at, stop - at));
    at = stop + 1;
  }
  return out;
}

bool address_ok(const std::string& address) {
  if (address.empty() || address.size() > kMaxAddressLength) return false;
  for (const char c : address) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    if (c <= 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool fail(std::string* error, const std::string& line) {
  *error = "error " + line;
  return false;
}

// The bt=, car= and app= words after "plug normal".
bool parse_addresses(const std::vector<std::string>& w, PhoneRequest* request, std::string* error) {
  // app_missing cannot show whether app= was seen, since app=installed leaves it false. The
  // addresses need no such flag: an accepted one is never empty.
  bool app_given = false;
  for (size_t i = 2; i < w.size(); ++i) {
    const size_t equals = w[i].find('=');
    // For a word without "=", equals is npos and the key becomes the whole word, which the error
    // then quotes.
    const std::string key = w[i].substr(0, equals);
    if (key == "app" && equals != std::string::npos) {
      if (app_given) return fail(error, "app= is given twice");
      app_given = true;
      const std::string value = w[i].substr(equals + 1);
      if (value != "none" && value != "installed") {
        return fail(error, "bad app= " + quoted(value) + ": none or installed");
      }
      request->app_missing = value == "none";
      continue;
    }
    std::string* target = key == "bt"    ? &request->bluetooth_address
                          : key == "car" ? &request->car_address
                                         : nullptr;
    if (equals == std::string::npos || target == nullptr) {
      return fail(error, "unknown key " + quoted(key) +
                             " (plug normal takes bt=ADDRESS, car=ADDRESS and "
                             "app=none)");
    }
    if (!target->empty()) return fail(error, key + "= is given twice");
    // Only the first "=" separates, so "bt=a=b" gives the address "a=b".
    const std::string value = w[i].substr(equals + 1);
    if (!address_ok(value)) {
      return fail(error, "bad " + key + "= address " + quoted(value) + ": 1 to " +
                             std::to_string(kMaxAddressLength) +
                             " printable characters without spaces");
    }
    *target = value;
  }
  return true;
}

}  // namespace

// The request is reset first and filled along the way, so after a failure it may hold a verb, a
// kind or one address. Use it only when the result is true. An empty line has no verb and is
// refused as unknown.
bool parse_phone_request(const std::string& line, PhoneRequest* request, std::string* error) {
  *request = {};
  const std::vector<std::string> w = words(line);
  const std::string verb = w.empty() ? "" : w[0];
  if (verb == "status" || verb == "unplug") {
    if (w.size() > 1) return fail(error, verb + " takes nothing after it");
    request->verb = verb == "status" ? PhoneRequest::Verb::kStatus : PhoneRequest::Verb::kUnplug;
    return true;
  }
  if (verb != "plug") return fail(error, "unknown request " + quoted(line) + " " + kUsage);
  request->verb = PhoneRequest::Verb::kPlug;
  // A bare "plug" keeps the defaults: a normal phone with empty addresses and its app installed.
  if (w.size() == 1) return true;
  if (w[1] == "again") {
    if (w.size() > 2) return fail(error, "plug again takes nothing after it");
    request->verb = PhoneRequest::Verb::kPlugAgain;
    return true;
  }
  request->kind = phone_kind_from(w[1]);
  // Refusing kNone here means that a successfully parsed plug request names a real kind.
  if (request->kind == PhoneKind::kNone) {
    return fail(error, "plug takes normal, accessory or apple, not " + quoted(w[1]));
  }
  if (w.size() > 2 && request->kind != PhoneKind::kNormal) {
    return fail(error, std::string("plug ") + to_string(request->kind) + " takes nothing after it");
  }
  // With no words after the kind, the loop there has nothing to read and returns true, which also
  // covers accessory and apple.
  return parse_addresses(w, request, error);
}

}  // namespace host
