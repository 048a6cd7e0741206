#pragma once
// What the lab's kernels share: the drives and the lab-wide counters, behind one lock that
// every kernel entry point takes, so the kernels stay valid while any of them is held.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lab/drive.hpp"
#include "lab/scenario.hpp"

namespace ssd::lab {

struct LabCounters {
    std::uint64_t linux_rescans = 0;           // writes to rescan/scan files
    std::uint64_t windows_reenumerations = 0;  // CM_Reenumerate_DevNode of the root
    std::uint64_t wmi_queries = 0;
};

struct LabCore {
    Scenario scenario;
    std::vector<std::unique_ptr<LabDrive>> drives;
    LabCounters counters;
    std::mutex mutex;
};

// Assigns every drive its Linux and Windows names; throws std::invalid_argument for names
// that clash or do not fit the drive's attach.
std::vector<Placement> place_drives(const std::vector<DriveSpec>& drives);

// sda, sdb, ..., sdz, sdaa, ...
std::string sd_name(int index);

}  // namespace ssd::lab
