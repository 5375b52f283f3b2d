// Typed values: the JSON text carried in one field of an assistant frame, built on cJSON.
// A scalar is {"D":0,"T":"<letter>","V":<value>}; a tuple is {"D":1,"T":"(<letters>)",
// "V":[<scalar typed values>]}. Letters: "s" string, "i" 32-bit integer, "y" 8-bit
// integer, "d" double, and inside a tuple "v" (an already built typed value, placed as is).
#pragma once

#include <cjson/cJSON.h>

namespace host {

// One of "d", "i", "s", "y", or "(...)" of at least four characters holding only the
// letters i, y, d, s, v between the brackets ("()" and "(s)" are not valid).
bool typed_format_valid(const char* format);

// A new typed value, or null (with what was built freed) for an invalid format or a
// missing string or "v" argument. Arguments by letter: s const char*, i int, y int (kept
// as a signed byte), d double, v cJSON* (taken over by the tuple; on failure the caller
// keeps the ones not yet placed).
cJSON* PackTyped(const char* format, ...);

// 1 when value is a typed value of exactly this format, with its parts stored through the
// output arguments; 0 otherwise (outputs may be partly written). Outputs by letter:
// s const char** (points into value, valid while value lives), i int*, y signed char*,
// d double*, v const cJSON** (the item itself).
int UnpackTyped(const cJSON* value, const char* format, ...);

// cJSON's unformatted print as a std::string-free C string owned by the caller
// (cJSON_free), null on failure.
char* print_typed(const cJSON* value);

}  // namespace host
