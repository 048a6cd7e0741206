#include "core/secure_wipe.hpp"

namespace ssd {

void secure_wipe(void* p, std::size_t n) noexcept {
    // Stores through a volatile pointer are observable behaviour, so they are never dropped as
    // dead stores.
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = 0;
}

}  // namespace ssd
