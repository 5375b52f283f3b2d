// Typed values on cJSON.
#include "host/assistant/typed_value.h"

#include <cstdarg>
#include <cstring>

namespace host {
namespace {

// Builds and reads typed values by walking a format's letters in step with the variable arguments.
// The format is checked before an argument is touched, and reading also needs the value's "T" text
// to equal it. The helpers take the va_list by pointer, so that each va_arg moves the caller's
// position on and the next letter meets its own argument.
bool scalar_letter(char c) { return c == 'd' || c == 'i' || c == 's' || c == 'y'; }

bool tuple_letter(char c) { return scalar_letter(c) || c == 'v'; }

bool is_tuple(const char* format) { return format[0] == '('; }

// A scalar typed value of one letter; null for a missing string.
cJSON* make_scalar(char letter, va_list* args) {
  cJSON* value = nullptr;
  switch (letter) {
    case 's': {
      const char* text = va_arg(*args, const char*);
      if (text == nullptr) return nullptr;
      value = cJSON_CreateString(text);
      break;
    }
    case 'i':
      value = cJSON_CreateNumber(va_arg(*args, int));
      break;
    case 'y':
      // A byte arrives as an int through the variable arguments. The cast keeps its low eight bits
      // as a signed number, so 200 is stored as -56.
      value = cJSON_CreateNumber(static_cast<signed char>(va_arg(*args, int)));
      break;
    case 'd':
      value = cJSON_CreateNumber(va_arg(*args, double));
      break;
    default:
      return nullptr;
  }
  if (value == nullptr) return nullptr;
  cJSON* typed = cJSON_CreateObject();
  const char format[2] = {letter, '\0'};
  if (typed == nullptr || cJSON_AddNumberToObject(typed, "D", 0) == nullptr ||
      cJSON_AddStringToObject(typed, "T", format) == nullptr) {
    // value is not yet part of typed, so each is deleted by itself. cJSON_Delete accepts the null
    // that a failed creation leaves.
    cJSON_Delete(typed);
    cJSON_Delete(value);
    return nullptr;
  }
  // From here typed owns value, and deleting typed frees both.
  cJSON_AddItemToObject(typed, "V", value);
  return typed;
}

// The callers have already compared "T" with the letter. An output argument is written only after
// the type of "V" is checked, so a part that fails leaves its variable as it was.
bool read_scalar(const cJSON* typed, char letter, va_list* args) {
  const cJSON* d = cJSON_GetObjectItem(typed, "D");
  const cJSON* v = cJSON_GetObjectItem(typed, "V");
  if (!cJSON_IsNumber(d) || d->valuedouble != 0 || v == nullptr) return false;
  switch (letter) {
    case 's':
      if (!cJSON_IsString(v)) return false;
      *va_arg(*args, const char**) = v->valuestring;
      return true;
    case 'i':
      // cJSON saturates valueint while parsing: 3000000000 is read as 2147483647, and 2.7 as 2.
      if (!cJSON_IsNumber(v)) return false;
      *va_arg(*args, int*) = v->valueint;
      return true;
    case 'y':
      // The int is narrowed to a byte without a range check, so 300 is read as 44.
      if (!cJSON_IsNumber(v)) return false;
      *va_arg(*args, signed char*) = static_cast<signed char>(v->valueint);
      return true;
    case 'd':
      if (!cJSON_IsNumber(v)) return false;
      *va_arg(*args, double*) = v->valuedouble;
      return true;
    default:
      return false;
  }
}

bool format_matches(const cJSON* typed, const char* format) {
  const cJSON* t = cJSON_GetObjectItem(typed, "T");
  return cJSON_IsString(t) && std::strcmp(t->valuestring, format) == 0;
}

}  // namespace

bool typed_format_valid(const char* format) {
  if (format == nullptr) return false;
  const size_t n = std::strlen(format);
  if (n == 1) return scalar_letter(format[0]);
  // Four characters are two brackets and two letters: for "(is)" the loop below checks indexes 1
  // and 2.
  if (n < 4 || format[0] != '(' || format[n - 1] != ')') return false;
  for (size_t i = 1; i + 1 < n; ++i) {
    if (!tuple_letter(format[i])) return false;
  }
  return true;
}

cJSON* PackTyped(const char* format, ...) {
  if (!typed_format_valid(format)) return nullptr;
  va_list args;
  va_start(args, format);
  cJSON* result = nullptr;
  if (!is_tuple(format)) {
    result = make_scalar(format[0], &args);
  } else {
    cJSON* typed = cJSON_CreateObject();
    cJSON* items = cJSON_CreateArray();
    bool ok = typed != nullptr && items != nullptr &&
              cJSON_AddNumberToObject(typed, "D", 1) != nullptr &&
              cJSON_AddStringToObject(typed, "T", format) != nullptr;
    for (const char* c = format + 1; ok && *c != ')'; ++c) {
      cJSON* item = nullptr;
      if (*c == 'v') {
        // A "v" item changes owner only when it is added to the array. In "(vsv)" with a null
        // string, the first item is freed with the array and the second is never fetched, so it
        // stays the caller's.
        item = va_arg(args, cJSON*);
      } else {
        item = make_scalar(*c, &args);
      }
      ok = item != nullptr;
      if (ok) cJSON_AddItemToArray(items, item);
    }
    if (ok) {
      // The array is attached last. On the failure path typed and items are therefore still
      // separate trees, and each is deleted once.
      cJSON_AddItemToObject(typed, "V", items);
      result = typed;
    } else {
      cJSON_Delete(typed);
      cJSON_Delete(items);
    }
  }
  va_end(args);
  return result;
}

int UnpackTyped(const cJSON* value, const char* format, ...) {
  // The format texts are compared letter by letter, so a value packed as "(si)" is not read as
  // "(is)".
  if (value == nullptr || !typed_format_valid(format) || !format_matches(value, format)) return 0;
  va_list args;
  va_start(args, format);
  bool ok = false;
  if (!is_tuple(format)) {
    ok = read_scalar(value, format[0], &args);
  } else {
    const cJSON* items = cJSON_GetObjectItem(value, "V");
    // The length without the two brackets: "(isv)" has five characters and three letters.
    const int letters = static_cast<int>(std::strlen(format)) - 2;
    // The array must hold exactly one item per letter, so the index below cannot run past its end.
    ok = cJSON_IsArray(items) && cJSON_GetArraySize(items) == letters;
    for (int i = 0; ok && i < letters; ++i) {
      const cJSON* item = cJSON_GetArrayItem(items, i);
      const char letter = format[1 + i];
      // The item is handed out without a look at its own format, which is left to a further
      // UnpackTyped by the caller.
      if (letter == 'v') {
        *va_arg(args, const cJSON**) = item;
      } else {
        const char scalar_format[2] = {letter, '\0'};
        // Each item carries its own "T", which must agree with its letter. A mismatch ends the
        // loop, and outputs stored before it keep their new values.
        ok = format_matches(item, scalar_format) && read_scalar(item, letter, &args);
      }
    }
  }
  va_end(args);
  return ok ? 1 : 0;
}

char* print_typed(const cJSON* value) {
  return value == nullptr ? nullptr : cJSON_PrintUnformatted(value);
}

}  // namespace host
