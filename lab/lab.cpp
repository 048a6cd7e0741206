#include "lab/lab.hpp"

#include <stdexcept>

#include "lab/kernel/lab_linux_kernel.hpp"
#include "lab/kernel/lab_windows_stack.hpp"

namespace ssd::lab {

Lab::Lab(Scenario scenario) : core_(std::make_shared<LabCore>()) {
    for (std::size_t i = 0; i < scenario.drives.size(); ++i)
        scenario.drives[i] = with_defaults(std::move(scenario.drives[i]), i);
    const std::vector<Placement> placements = place_drives(scenario.drives);
    core_->scenario = std::move(scenario);
    try {
        for (std::size_t i = 0; i < placements.size(); ++i)
            core_->drives.push_back(
                std::make_unique<LabDrive>(core_->scenario.drives[i], placements[i]));
    } catch (const std::out_of_range& e) {
        throw std::invalid_argument(e.what());
    }
    linux_ = std::make_shared<LabLinuxKernel>(core_);
    windows_ = std::make_shared<LabWindowsStack>(core_);
}

Lab::~Lab() = default;

std::shared_ptr<linux_kernel::Kernel> Lab::linux_kernel() {
    return linux_;
}
std::shared_ptr<windows::DeviceIo> Lab::windows_io() {
    return windows_;
}
std::shared_ptr<windows::Services> Lab::windows_services() {
    return windows_;
}

LabDrive& Lab::drive(std::size_t index) {
    return *core_->drives.at(index);
}

LabDrive& Lab::drive(std::string_view id) {
    for (auto& d : core_->drives)
        if (d->id() == id) return *d;
    throw std::out_of_range("no lab drive " + std::string(id));
}

void Lab::set_logging(bool on) {
    std::lock_guard lock(core_->mutex);
    for (auto& d : core_->drives) {
        d->wire().enabled = on;
        if (auto* t = d->table_firmware()) t->recording = on;
    }
}

void Lab::clear_logs() {
    std::lock_guard lock(core_->mutex);
    for (auto& d : core_->drives) {
        d->wire().clear();
        if (auto* t = d->table_firmware()) t->clear_received();
    }
}

}  // namespace ssd::lab
