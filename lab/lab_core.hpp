#pragma once
// What the lab's kernels share: the drives and the lab-wide counters, behind one lock that
// every kernel entry point takes, so the kernels stay valid while any of them is held.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
    // Changes whenever a drive leaves or joins the bus; each kernel lays its device names out
    // again when it sees a new value.
    std::uint64_t layout_generation = 0;

    // A host_dies fault fired and Lab::host_restart has not come yet.
    bool host_dead = false;
    // Where a power cut writes the lab's state (empty: nowhere), what went wrong when it could
    // not, and the hook called at a cut (under the lock: it must not call the lab).
    std::filesystem::path cut_state_file;
    std::string cut_state_error;
    std::function<void(const LabDrive&, FaultKind)> on_cut;
};

// Takes off the bus every drive whose firmware asked to leave. The kernels call it after each
// request, so the request that caused it completes first.
void settle_bus(LabCore& core);
// One rescan reached the host: each drive waiting to come back counts it, and the one whose
// count is reached comes back under its relocation names.
void count_rescan(LabCore& core);

// Whether a request from the host may go on to drive `d`: false while the host is dead. A
// power_cut or host_dies fault set to fire before the drive's first request fires here. Opens
// are no requests: they check `host_dead` alone.
bool host_reaches(LabCore& core, LabDrive& d);
// After a request to drive `d` has completed and the bus settled: the power_cut or host_dies
// fault whose turn has come fires (the drive goes dark and the state is written, or the host
// dies) and the hook is called.
void after_request(LabCore& core, LabDrive& d);

// Checks the drives' relocation names (std::invalid_argument when a name does not fit the
// attach or belongs to another drive).
void check_relocations(const std::vector<DriveSpec>& drives,
                       const std::vector<Placement>& placements);
// Where drive `index` shows up when it comes back: its relocation names, a new SCSI host.
Placement relocated_placement(const LabCore& core, std::size_t index);

// Assigns every drive its Linux and Windows names; throws std::invalid_argument for names
// that clash or do not fit the drive's attach.
std::vector<Placement> place_drives(const std::vector<DriveSpec>& drives);

// sda, sdb, ..., sdz, sdaa, ...
std::string sd_name(int index);

// "\\?\" + a USB device id with '\' turned into '#' + the Cypress USB driver's interface class:
// the name the CyUSB driver's device goes by.
std::string cyusb_interface_path(const std::string& usb_device_id);
// The name the Windows tool opens the drive by: \\.\PHYSICALDRIVE<n>, or the interface path
// of a Cypress bridge.
std::string windows_device_name(const DriveSpec& drive, const Placement& placement);

}  // namespace ssd::lab
