#pragma once
// Small pieces shared by the report's two text writers.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/value.hpp"

namespace ssd {

// Appends `value` as `digits` lowercase hexadecimal digits.
void append_hex(std::string& out, std::uint32_t value, int digits);
// Appends the integer in decimal, with a leading '-' when negative.
void append_decimal(std::string& out, const Integer& value);
// The bytes of a text, for the UTF-8 decoder.
inline CBuf text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace ssd
