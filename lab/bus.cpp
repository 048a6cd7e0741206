/*
 * Applies lab drives' scheduled faults and bus changes as the host issues requests and rescans.
 * After each request a due fault either cuts the drive's power or kills the host. `settle_bus` and
 * `count_rescan` carry out departures and returns. Each change to the bus layout increments
 * `layout_generation`.
 */
#include "lab/lab_core.hpp"

#include <exception>

#include "lab/lab_state.hpp"

namespace ssd::lab {

namespace {

// A power cut may write the state file; a failure there is stored as text instead of escaping. Any
// other fault kind marks the host dead. `on_cut` runs in both cases.
void cut(LabCore& core, LabDrive& d, FaultKind kind) {
    if (kind == FaultKind::power_cut) {
        d.cut_power();
        ++core.layout_generation;
        if (!core.cut_state_file.empty()) {
            try {
                write_state_file(core, core.cut_state_file);
            } catch (const std::exception& e) {
                core.cut_state_error = e.what();
            }
        }
    } else {
        core.host_dead = true;
    }
    if (core.on_cut) core.on_cut(d, kind);
}

}  // namespace

bool host_reaches(LabCore& core, LabDrive& d) {
    // A drive that has seen no request still gets its fault check, so a fault due at request 0
    // fires before the host reaches it.
    if (!core.host_dead && d.requests() == 0) after_request(core, d);
    return !core.host_dead;
}

void after_request(LabCore& core, LabDrive& d) {
    // A dark drive or a dead host receives no further faults.
    if (d.dark() || core.host_dead) return;
    if (const Fault* f = d.faults().cut_due(d.requests())) cut(core, d, f->kind);
}

void settle_bus(LabCore& core) {
    for (auto& d : core.drives) {
        if (d->dark()) continue;
        if (!d->state().leave_bus) continue;
        // The flag is cleared even when the drive is absent, so each request to leave is handled
        // once.
        d->state().leave_bus = false;
        if (!d->present()) continue;
        d->leave_bus();
        ++core.layout_generation;
    }
}

void count_rescan(LabCore& core) {
    // The host has moved on: a bridge still holding back its drive's departure lets it go.
    for (auto& d : core.drives)
        if (auto* b = d->cypress(); b && !d->dark()) b->end_exchange();
    settle_bus(core);
    for (std::size_t i = 0; i < core.drives.size(); ++i) {
        LabDrive& d = *core.drives[i];
        if (!d.count_rescan()) continue;
        // A drive whose rescan count is reached rejoins at a relocated placement.
        d.come_back(relocated_placement(core, i));
        ++core.layout_generation;
    }
}

}  // namespace ssd::lab
