#include "core/large_buffer.hpp"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ssd {

namespace {
// Below this a buffer comes from the ordinary allocator.
constexpr std::size_t MAPPED_FROM = 4u << 20;
}  // namespace

void LargeBuffer::Release::operator()(std::uint8_t* p) const {
#if defined(__linux__)
    if (mapped_size != 0) {
        munmap(p, mapped_size);
        return;
    }
#endif
    std::default_delete<std::uint8_t[]>()(p);
}

LargeBuffer::LargeBuffer(std::size_t size) : size_(size) {
#if defined(__linux__)
    if (size >= MAPPED_FROM) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Advice only: refused where transparent huge pages are off.
        madvise(p, size, MADV_HUGEPAGE);
        memory_ = {static_cast<std::uint8_t*>(p), Release{size}};
        return;
    }
#endif
    // Left uninitialised, as the mapped memory's contents are not promised either.
    memory_ = {std::make_unique_for_overwrite<std::uint8_t[]>(size == 0 ? 1 : size).release(),
               Release{0}};
}

}  // namespace ssd
