#pragma once
// The lab's saved state as JSON: for each drive of the scenario (by id) where it sits, its
// identity, and what its NVMe-family firmware changed.
#include <filesystem>
#include <string>

#include "lab/json_in.hpp"
#include "lab/lab_core.hpp"

namespace ssd::lab {

Json state_json(const LabCore& core);
// Writes state_json to `file` (a temporary file renamed over it, so an interrupted write leaves
// the previous state); std::runtime_error when it cannot.
void write_state_file(const LabCore& core, const std::filesystem::path& file);
// Checks that `state` belongs to `scenario` and lays the saved device names over its drives.
void apply_state_names(Scenario& scenario, const Json& state, const std::string& source);
// Lays the saved identity and firmware state over the built drives (the caller then powers
// them on: LabDrive::start).
void apply_state(LabCore& core, const Json& state, const std::string& source);

}  // namespace ssd::lab
