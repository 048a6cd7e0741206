#pragma once
// The state of one NVMe drive that its controller and its firmware share: what Identify and
// the health log report, and the firmware images it received.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "lab/scenario.hpp"

namespace ssd::lab {

struct FirmwareSegment {
    std::uint64_t offset = 0;  // bytes
    std::uint64_t size = 0;
};

// One Firmware Commit the controller received.
struct FirmwareCommitRecord {
    std::vector<FirmwareSegment> segments;  // the download it committed, in arrival order
    Bytes image;
    unsigned slot = 0;
    unsigned action = 0;
    std::uint16_t status = 0;
};

struct DriveState {
    NvmeIdentity identity;
    NamespaceSpec ns;
    SmartSpec smart;

    // The download in progress since the last commit.
    Bytes download;
    std::vector<FirmwareSegment> segments;

    std::vector<FirmwareCommitRecord> commits;
    // An image committed for activation at the next controller reset.
    std::optional<Bytes> pending_image;
    // The image that runs (the last one activated); empty until one is.
    Bytes running_image;
    unsigned activations = 0;

    // Set by the firmware when the drive drops off the bus (an activation, a reboot); the lab
    // takes the drive away after the command that caused it and applies its relocation rules.
    bool leave_bus = false;
};

}  // namespace ssd::lab
