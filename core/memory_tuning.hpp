#pragma once
// The allocator settings of a short run that handles texts of megabytes (an analysis report,
// a firmware image): the heap keeps what is freed instead of giving it back, big buffers come
// from the heap rather than fresh mappings, and the kernel may back the heap with huge pages.
// Each page the process touches for the first time costs a page fault; an analysis of a large
// drive otherwise spends a third of its processor time in them.
namespace ssd {

// Call once at the start of main(), before the first large allocation. Best effort: where the
// C library or the kernel offers none of this, nothing changes.
void tune_memory_for_short_run();

}  // namespace ssd
