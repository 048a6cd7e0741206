#include "lab/lab_core.hpp"

namespace ssd::lab {

void settle_bus(LabCore& core) {
    for (auto& d : core.drives) {
        if (!d->state().leave_bus) continue;
        d->state().leave_bus = false;
        if (!d->present()) continue;
        d->leave_bus();
        ++core.layout_generation;
    }
}

void count_rescan(LabCore& core) {
    // The host has moved on: a bridge still holding back its drive's departure lets it go.
    for (auto& d : core.drives)
        if (auto* b = d->cypress()) b->end_exchange();
    settle_bus(core);
    for (std::size_t i = 0; i < core.drives.size(); ++i) {
        LabDrive& d = *core.drives[i];
        if (!d.count_rescan()) continue;
        d.come_back(relocated_placement(core, i));
        ++core.layout_generation;
    }
}

}  // namespace ssd::lab
