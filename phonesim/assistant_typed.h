// The companion app's reading and writing of typed values, the JSON texts in assistant
// frame fields: {"D":0,"T":letter,"V":value} for a scalar, {"D":1,"T":"(...)","V":[...]}
// for a tuple of scalars. The app checks the layout itself; cJSON only reads the JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim::assistant {

// {"D":0,"T":"i","V":value}
std::string typed_int(int32_t value);
// {"D":0,"T":"s","V":"text"}, the text escaped as JSON.
std::string typed_string(std::string_view text);

// The value of a scalar typed string; nullopt for any other text.
std::optional<std::string> read_typed_string(std::string_view field);
// The value of a scalar typed 32-bit integer; nullopt for any other text.
std::optional<int32_t> read_typed_int(std::string_view field);
// The values of a tuple of strings ("(ss...)" with one "s" per item, at least two); nullopt
// for any other text.
std::optional<std::vector<std::string>> read_typed_strings(std::string_view field);

}  // namespace phonesim::assistant
