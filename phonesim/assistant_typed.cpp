/*
 * Builds typed values as JSON text and reads them back strictly. The readers parse a field into a
 * tree that they own, check its keys, dimension and type letter, and copy the value out before the
 * tree is freed. Text that fails a check gives nullopt, never a partial value. The writers put the
 * text together by hand, without cJSON.
 */
#include "phonesim/assistant_typed.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace phonesim::assistant {

namespace {

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// The JSON value of the whole text (white space around it allowed), or nullptr.
Json parse(std::string_view text) {
  const char* end = nullptr;
  Json json(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false));
  if (!json || end == nullptr) return nullptr;
  // cJSON is told not to insist on the end of the text, so it stops after the first value; this
  // loop refuses what follows, as in "{} x".
  for (const char* p = end; p < text.data() + text.size(); ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return nullptr;
  }
  return json;
}

// The "V" of an object {"D":d,"T":type,"V":...} with exactly these three keys, or nullptr.
const cJSON* typed_value_of(const cJSON* json, int d, std::string_view type) {
  // Three entries do not prove that the third is "V": with another key in its place the lookup
  // below gives nullptr, which the callers' type checks refuse. The result belongs to the tree and
  // is valid only as long as it.
  if (!cJSON_IsObject(json) || cJSON_GetArraySize(json) != 3) return nullptr;
  const cJSON* dims = cJSON_GetObjectItemCaseSensitive(json, "D");
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(json, "T");
  if (!cJSON_IsNumber(dims) || dims->valuedouble != d || !cJSON_IsString(t) ||
      std::string_view(t->valuestring) != type) {
    return nullptr;
  }
  return cJSON_GetObjectItemCaseSensitive(json, "V");
}

std::optional<std::string> string_of(const cJSON* json) {
  const cJSON* v = typed_value_of(json, 0, "s");
  if (!cJSON_IsString(v)) return std::nullopt;
  return std::string(v->valuestring);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string typed_int(int32_t value) {
  return "{\"D\":0,\"T\":\"i\",\"V\":" + std::to_string(value) + "}";
}

std::string typed_string(std::string_view text) {
  std::string out = "{\"D\":0,\"T\":\"s\",\"V\":";
  append_json_string(out, text);
  out += '}';
  return out;
}

std::optional<std::string> read_typed_string(std::string_view field) {
  const Json json = parse(field);
  return json ? string_of(json.get()) : std::nullopt;
}

std::optional<int32_t> read_typed_int(std::string_view field) {
  const Json json = parse(field);
  const cJSON* v = json ? typed_value_of(json.get(), 0, "i") : nullptr;
  if (!cJSON_IsNumber(v)) return std::nullopt;
  const double value = v->valuedouble;
  // 3.0 passes as 3, while 3.5 and 2147483648 are refused. The range is checked before the cast,
  // which is undefined for a double that does not fit.
  if (value != std::floor(value) || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<std::vector<std::string>> read_typed_strings(std::string_view field) {
  const Json json = parse(field);
  const cJSON* t = json ? cJSON_GetObjectItemCaseSensitive(json.get(), "T") : nullptr;
  if (!cJSON_IsString(t)) return std::nullopt;
  const std::string_view format = t->valuestring;
  // From index 1 on, the first character other than "s" must be the closing bracket: "(ss)"
  // passes, while "(si)" stops at the "i" and "(s)" is too short.
  if (format.size() < 4 || format.front() != '(' || format.back() != ')' ||
      format.find_first_not_of('s', 1) != format.size() - 1) {
    return std::nullopt;
  }
  const cJSON* v = typed_value_of(json.get(), 1, format);
  const size_t count = format.size() - 2;
  if (!cJSON_IsArray(v) || static_cast<size_t>(cJSON_GetArraySize(v)) != count) {
    return std::nullopt;
  }
  std::vector<std::string> values;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, v) {
    std::optional<std::string> text = string_of(item);
    // One item that is not itself a scalar typed string fails the whole tuple.
    if (!text) return std::nullopt;
    values.push_back(std::move(*text));
  }
  return values;
}

}  // namespace phonesim::assistant
