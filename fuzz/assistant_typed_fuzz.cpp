// Typed values: the input's JSON text is read with every format (as the host reads the
// phone's fields); a string of the input packed, printed, parsed and read back is the same.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/assistant/typed_value.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void read_all_formats(const cJSON* value) {
  const char* s = nullptr;
  int i = 0;
  signed char y = 0;
  double d = 0;
  const cJSON* v = nullptr;
  const char* s2 = nullptr;
  host::UnpackTyped(value, "s", &s);
  host::UnpackTyped(value, "i", &i);
  host::UnpackTyped(value, "y", &y);
  host::UnpackTyped(value, "d", &d);
  host::UnpackTyped(value, "(is)", &i, &s);
  if (host::UnpackTyped(value, "(sv)", &s, &v) == 1) {
    check(s != nullptr && v != nullptr);
    host::UnpackTyped(v, "(sv)", &s2, &v);
  }
  const char* h[5] = {};
  if (host::UnpackTyped(value, "(sssss)", &h[0], &h[1], &h[2], &h[3], &h[4]) == 1) {
    for (const char* p : h) check(p != nullptr);
  }
  host::UnpackTyped(value, "(s)", &s);  // never valid
  host::UnpackTyped(value, "(iysdv)", &i, &y, &s, &d, &v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  cJSON* parsed = cJSON_ParseWithLength(text, size);
  read_all_formats(parsed);
  // Printed and parsed again, a value reads the same way.
  char* printed = host::print_typed(parsed);
  if (printed != nullptr) {
    cJSON* again = cJSON_Parse(printed);
    int a = 0, b = 0;
    if (host::UnpackTyped(parsed, "i", &a) == 1) {
      check(host::UnpackTyped(again, "i", &b) == 1 && a == b);
    }
    read_all_formats(again);
    cJSON_Delete(again);
    cJSON_free(printed);
  }
  cJSON_Delete(parsed);

  // The input (up to its first zero) as a string value, there and back.
  const std::string s(text, strnlen(text, size));
  cJSON* packed = host::PackTyped("(sv)", s.c_str(), host::PackTyped("s", s.c_str()));
  check(packed != nullptr);
  char* out = host::print_typed(packed);
  check(out != nullptr);
  cJSON* back = cJSON_Parse(out);
  const char* first = nullptr;
  const cJSON* inner = nullptr;
  const char* second = nullptr;
  check(host::UnpackTyped(back, "(sv)", &first, &inner) == 1 && first == s);
  check(host::UnpackTyped(inner, "s", &second) == 1 && second == s);
  cJSON_Delete(back);
  cJSON_free(out);
  cJSON_Delete(packed);
  return 0;
}
