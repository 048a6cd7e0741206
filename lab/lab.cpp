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
    const std::optional<Json> saved = read_state(state_file);
    if (saved) apply_state_names(scenario, *saved, state_file.string());
    for (std::size_t i = 0; i < scenario.drives.size(); ++i)
        scenario.drives[i] = with_defaults(std::move(scenario.drives[i]), i);
    const std::vector<Placement> placements = place_drives(scenario.drives);
    check_relocations(scenario.drives, placements);
    core_->scenario = std::move(scenario);
    try {
        for (std::size_t i = 0; i < placements.size(); ++i)
            core_->drives.push_back(
                std::make_unique<LabDrive>(core_->scenario.drives[i], placements[i]));
    } catch (const std::out_of_range& e) {
        throw std::invalid_argument(e.what());
    }
    if (saved) apply_state(*core_, *saved, state_file.string());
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
    std::string text;
    {
        std::lock_guard lock(core_->mutex);
        settle_bus(*core_);
        text = state_json(*core_).dump(1) + "\n";
    }
    std::filesystem::path tmp = file;
    tmp += ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) throw std::runtime_error("cannot write lab state file " + tmp.string());
        f << text;
        f.close();
        if (!f) throw std::runtime_error("cannot write lab state file " + tmp.string());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("cannot replace lab state file " + file.string());
    }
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
