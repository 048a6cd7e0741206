#include "core/memory_tuning.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

// Under AddressSanitizer the allocator is the sanitizer's own.
#if defined(__SANITIZE_ADDRESS__)
#define SSD_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SSD_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace ssd {

void tune_memory_for_short_run() {
#if defined(__GLIBC__) && !defined(SSD_SANITIZED_ALLOCATOR)
    constexpr int MiB = 1 << 20;
    // Buffers up to 32 MiB come from the heap, which keeps freed memory for the next one.
    mallopt(M_MMAP_THRESHOLD, 32 * MiB);
    mallopt(M_TRIM_THRESHOLD, 512 * MiB);
    // The heap grows in steps of 64 MiB of address space (pages are taken only when touched).
    mallopt(M_TOP_PAD, 64 * MiB);
    // Grow the heap now, so that the advice below covers the memory later buffers come from:
    // a block just under the mapping threshold takes the heap past it by the top pad, and the
    // freed block stays in the heap (the trim threshold is far above it).
    void* block = std::malloc(31 * MiB);
    if (!block) return;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    std::free(block);
    const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    constexpr std::uintptr_t huge_page = 2 * MiB;
    const std::uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
    // Let the kernel back the heap with huge pages where it can: one fault per 2 MiB instead
    // of one per 4 KiB. Refused (no transparent huge pages, a heap not made by brk): no harm.
    if (end > aligned)
        madvise(reinterpret_cast<void*>(aligned), static_cast<std::size_t>(end - aligned),
                MADV_HUGEPAGE);
#endif
}

}  // namespace ssd
