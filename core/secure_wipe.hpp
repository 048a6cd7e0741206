#pragma once
#include <cstddef>

namespace ssd {

// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps even when the memory is
// about to be freed: for keys and other secrets.
void secure_wipe(void* p, std::size_t n) noexcept;

}  // namespace ssd
