/*
 * Builds a scenario's drives and the two kernels over them, optionally restarting from a saved
 * state. Construction runs in a fixed order: saved device names go onto the raw specs, defaults
 * are filled in, the drives are placed and their relocations checked, the drives are built, and
 * only then are saved identity and firmware restored and each drive powered on. The kernels come
 * last and share the one LabCore. The later calls that read or change lab state take the core's
 * mutex, the same lock the kernels' entry points take.
 */
#include "lab/lab.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/regular_file.hpp"
#include "lab/kernel/lab_linux_kernel.hpp"
#include "lab/kernel/lab_windows_stack.hpp"
#include "lab/lab_state.hpp"
#include "lab/scenario_json.hpp"

namespace ssd::lab {

namespace {

std::optional<Json> read_state(const std::filesystem::path& file) {
    // An empty path, a missing file or a failed existence check all mean a first start.
    if (file.empty()) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    std::string text;
    try {
        text = read_regular_file(file, MAX_SCENARIO_FILE_BYTES, "lab state file");
    } catch (const file_error& e) {
        throw scenario_error(e.what());
    }
    return parse_json(text, file.string());
}

}  // namespace

Lab::Lab(Scenario scenario) : Lab(std::move(scenario), std::filesystem::path{}) {}

Lab::Lab(Scenario scenario, const std::filesystem::path& state_file)
    : core_(std::make_shared<LabCore>()) {
    // Names go onto the raw specs before defaults and placement, so a drive is placed where it sat
    // when saved; an empty id still matches the saved drive<i>.
    const std::optional<Json> saved = read_state(state_file);
    if (saved) apply_state_names(scenario, *saved, state_file.string());
    for (std::size_t i = 0; i < scenario.drives.size(); ++i)
        scenario.drives[i] = with_defaults(std::move(scenario.drives[i]), i);
    const std::vector<Placement> placements = place_drives(scenario.drives);
    check_relocations(scenario.drives, placements);
    // The drives are built from the core's copy of the specs, not from the moved-from local.
    core_->scenario = std::move(scenario);
    try {
        for (std::size_t i = 0; i < placements.size(); ++i)
            core_->drives.push_back(
                std::make_unique<LabDrive>(core_->scenario.drives[i], placements[i]));
    } catch (const std::out_of_range& e) {
        throw std::invalid_argument(e.what());
    }
    if (saved) {
        // Identity and firmware are restored before the power cycle, so each drive starts from
        // what was saved.
        apply_state(*core_, *saved, state_file.string());
        // A restart is a power cycle.
        for (auto& d : core_->drives)
            d->start(true);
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

void Lab::save_state(const std::filesystem::path& file) const {
    std::lock_guard lock(core_->mutex);
    // Settling first takes off the bus any drive that asked to leave, so it is saved at its
    // relocated names.
    settle_bus(*core_);
    write_state_file(*core_, file);
}

void Lab::set_cut_state_file(std::filesystem::path file) {
    std::lock_guard lock(core_->mutex);
    core_->cut_state_file = std::move(file);
}

std::string Lab::cut_state_error() const {
    std::lock_guard lock(core_->mutex);
    return core_->cut_state_error;
}

void Lab::on_cut(std::function<void(const LabDrive&, FaultKind)> hook) {
    std::lock_guard lock(core_->mutex);
    core_->on_cut = std::move(hook);
}

bool Lab::host_dead() const {
    std::lock_guard lock(core_->mutex);
    return core_->host_dead;
}

void Lab::host_restart() {
    std::lock_guard lock(core_->mutex);
    core_->host_dead = false;
    for (auto& d : core_->drives)
        d->host_boot();
    // A new value makes each kernel lay its device names out again.
    ++core_->layout_generation;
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
