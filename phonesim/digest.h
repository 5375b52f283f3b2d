// MD5 of bytes as hexadecimal text, for the phone's tools and its package checks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace phonesim {

std::string md5_hex(std::span<const uint8_t> data, bool upper_case = false);

}  // namespace phonesim
