#pragma once
// The virtual drive lab: builds the drives of a scenario and the two kernels over them.
//
//   lab::Scenario s;
//   lab::DriveSpec d;                    // a native NVMe drive, /dev/nvme0, disk 0
//   d.vendor_table.push_back({0xE0, 0x01, 0, bytes});
//   s.drives.push_back(d);
//   lab::Lab lab(s);
//   auto kernel = lab.linux_kernel();     // ssd::linux_kernel::Kernel
//   auto io = lab.windows_io();           // ssd::windows::DeviceIo
//   auto services = lab.windows_services();
//   ... drive the kernels ...
//   lab.drive(0).nvme_log();              // what the drive received
//   lab.drive(0).counters();              // commands by opcode/CDB, bytes each way
//
// Keeping drives between runs (ssdlab --state FILE):
//   lab::Lab lab(scenario, "state.json");  // a restart: the drives as last saved, if saved
//   ... upgrade ...
//   lab.save_state("state.json");
#include <filesystem>
#include <memory>
#include <string_view>

#include "disk/platform/linux/kernel.hpp"
#include "disk/platform/windows/device_io.hpp"
#include "lab/drive.hpp"
#include "lab/lab_core.hpp"
#include "lab/scenario.hpp"

namespace ssd::lab {

class LabLinuxKernel;
class LabWindowsStack;

class Lab {
  public:
    // Throws std::invalid_argument for a scenario whose names clash or whose records do not
    // fit (a patch past a record's end, more than 64 LBA formats).
    explicit Lab(Scenario scenario);
    // The lab restarted with the drives as `state_file` saved them: identity, firmware
    // versions, tables, switches and where each drive sits after a relocation. Restarting is a
    // power cycle: every drive is on the bus, locked, and a committed image runs. A missing
    // file (or an empty path) is a first start. scenario_error when the file is not a state
    // of this scenario.
    Lab(Scenario scenario, const std::filesystem::path& state_file);
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // The kernels stay valid after the Lab is gone; each call returns the same object.
    std::shared_ptr<linux_kernel::Kernel> linux_kernel();
    std::shared_ptr<windows::DeviceIo> windows_io();
    std::shared_ptr<windows::Services> windows_services();

    std::size_t drive_count() const { return core_->drives.size(); }
    LabDrive& drive(std::size_t index);
    // By the scenario id; throws std::out_of_range naming it.
    LabDrive& drive(std::string_view id);

    const LabCounters& counters() const { return core_->counters; }
    const Scenario& scenario() const { return core_->scenario; }

    // Writes what the drives hold now (a temporary file renamed over `file`, so an
    // interrupted save leaves the previous state). Grown bad blocks marked without a flush
    // are not kept: a restart loses them, as a power cycle does.
    void save_state(const std::filesystem::path& file) const;

    // Logs cost memory per command; benchmarks switch them off. Counters always run.
    void set_logging(bool on);
    void clear_logs();

  private:
    std::shared_ptr<LabCore> core_;
    std::shared_ptr<LabLinuxKernel> linux_;
    std::shared_ptr<LabWindowsStack> windows_;
};

}  // namespace ssd::lab
