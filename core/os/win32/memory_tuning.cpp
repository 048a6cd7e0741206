#include "core/memory_tuning.hpp"

namespace ssd {

void tune_memory_for_short_run() {
    // The Windows heap needs no tuning for a short run.
}

}  // namespace ssd
