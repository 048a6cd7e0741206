#pragma once
// The faults of one drive and how many matching requests each has seen.
#include <cstdint>
#include <optional>
#include <vector>

#include "lab/scenario.hpp"

namespace ssd::lab {

// What is known about a request where a fault can hit it.
struct RequestInfo {
    bool open = false;
    std::optional<std::uint8_t> nvme_opcode;
    std::optional<std::uint16_t> vendor_feature;
    std::optional<std::uint8_t> cdb_opcode;
    std::optional<std::uint8_t> bridge_step;
    std::optional<std::uint8_t> ata_command;
    std::optional<UsbPhase> usb_phase;
};

// The vendor feature word of an NVMe command, when it is a vendor command.
std::optional<std::uint16_t> vendor_feature_of(std::uint8_t opcode, std::uint32_t cdw12);

class FaultSet {
  public:
    explicit FaultSet(std::vector<Fault> faults = {});
    void add(const Fault& fault);
    // Every fault of `kind` that matches counts the request; the first one whose turn it is
    // hits and is returned. Null when none hits.
    const Fault* hit(FaultKind kind, const RequestInfo& request);
    // The power_cut or host_dies fault whose turn has come once the drive has taken `requests`
    // requests (its `after` is no more than that); null when none. Each fires once.
    const Fault* cut_due(std::uint64_t requests);
    bool empty() const { return entries_.empty(); }

  private:
    struct Entry {
        Fault fault;
        std::uint64_t seen = 0;
    };
    std::vector<Entry> entries_;
};

}  // namespace ssd::lab
