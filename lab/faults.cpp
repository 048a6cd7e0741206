/*
 * Decides when a drive's injected faults fire. Each entry counts the requests that match its kind
 * and filter, and fires inside its after/times window. Power-cut and host-death faults are checked
 * against the drive's total request count instead, and fire once.
 */
#include "lab/faults.hpp"

namespace ssd::lab {

namespace {

// An unset wanted field matches any request; a set one needs the request to carry the same value.
template <typename T>
bool field_matches(const std::optional<T>& want, const std::optional<T>& have) {
    return !want || (have && *want == *have);
}

bool matches(const FaultMatch& m, const RequestInfo& r) {
    return m.open == r.open && field_matches(m.nvme_opcode, r.nvme_opcode) &&
           field_matches(m.vendor_feature, r.vendor_feature) &&
           field_matches(m.cdb_opcode, r.cdb_opcode) &&
           field_matches(m.bridge_step, r.bridge_step) &&
           field_matches(m.ata_command, r.ata_command) && field_matches(m.usb_phase, r.usb_phase);
}

}  // namespace

std::optional<std::uint16_t> vendor_feature_of(std::uint8_t opcode, std::uint32_t cdw12) {
    if (opcode < 0xF0 || opcode > 0xF2) return std::nullopt;
    return static_cast<std::uint16_t>(cdw12 >> 16);
}

FaultSet::FaultSet(std::vector<Fault> faults) {
    for (auto& f : faults)
        add(f);
}

void FaultSet::add(const Fault& fault) {
    entries_.push_back(Entry{fault, 0});
}

const Fault* FaultSet::hit(FaultKind kind, const RequestInfo& request) {
    const Fault* first = nullptr;
    for (auto& e : entries_) {
        if (e.fault.kind != kind || !matches(e.fault.match, request)) continue;
        // Every matching entry counts the request, even after an earlier one was chosen, so each
        // keeps its own tally.
        ++e.seen;
        // With after 2 and times 1, only the third matching request hits; with times 0, every
        // request from the third on hits.
        const bool due =
            e.seen > e.fault.after &&
            (e.fault.times == 0 || e.seen <= std::uint64_t{e.fault.after} + e.fault.times);
        if (due && !first) first = &e.fault;
    }
    return first;
}

const Fault* FaultSet::cut_due(std::uint64_t requests) {
    const Fault* first = nullptr;
    for (auto& e : entries_) {
        const bool cut =
            e.fault.kind == FaultKind::power_cut || e.fault.kind == FaultKind::host_dies;
        // Here seen only marks firing. The check compares after with the drive's total requests,
        // not with matched ones.
        if (!cut || e.seen || e.fault.after > requests) continue;
        e.seen = 1;  // fired
        if (!first) first = &e.fault;
    }
    return first;
}

}  // namespace ssd::lab
