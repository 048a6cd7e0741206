#pragma once
#include <string>

#include "core/bytes.hpp"

namespace ssd {

// The SHA-256 digest of `bytes` in lower-case hexadecimal.
std::string sha256_hex(CBuf bytes);

}  // namespace ssd
