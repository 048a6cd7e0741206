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

LargeBuffer::LargeBuffer(std::size_t size) : size_(size) {
#if defined(__linux__)
    if (size >= MAPPED_FROM) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Advice only: refused where transparent huge pages are off.
        madvise(p, size, MADV_HUGEPAGE);
        data_ = static_cast<std::uint8_t*>(p);
        mapped_ = true;
        return;
    }
#endif
    data_ = new std::uint8_t[size == 0 ? 1 : size];
}

LargeBuffer::~LargeBuffer() {
#if defined(__linux__)
    if (mapped_) {
        munmap(data_, size_);
        return;
    }
#endif
    delete[] data_;
}

}  // namespace ssd
