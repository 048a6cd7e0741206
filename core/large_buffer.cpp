#include "core/large_buffer.hpp"

#include "core/os.hpp"

namespace ssd {

namespace {
// Below this a buffer comes from the ordinary allocator.
constexpr std::size_t MAPPED_FROM = 4u << 20;
}  // namespace

void LargeBuffer::Release::operator()(std::uint8_t* p) const {
    if (mapped_size != 0) {
        os::unmap_large(p, mapped_size);
        return;
    }
    std::default_delete<std::uint8_t[]>()(p);
}

LargeBuffer::LargeBuffer(std::size_t size) : size_(size) {
    if (size >= MAPPED_FROM) {
        if (void* p = os::map_large(size)) {
            memory_ = {static_cast<std::uint8_t*>(p), Release{size}};
            return;
        }
    }
    // Left uninitialised, as the mapped memory's contents are not promised either.
    memory_ = {std::make_unique_for_overwrite<std::uint8_t[]>(size == 0 ? 1 : size).release(),
               Release{0}};
}

}  // namespace ssd
