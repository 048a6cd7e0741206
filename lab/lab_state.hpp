#pragma once
// The lab's saved state as JSON: for each drive of the scenario (by id) where it sits, its
// identity, and what its NVMe-family firmware changed.
#include <string>

#include "lab/json_in.hpp"
#include "lab/lab_core.hpp"

namespace ssd::lab {

Json state_json(const LabCore& core);
// Checks that `state` belongs to `scenario` and lays the saved device names over its drives.
void apply_state_names(Scenario& scenario, const Json& state, const std::string& source);
// Lays the saved identity and firmware state over the built drives and powers them on.
void apply_state(LabCore& core, const Json& state, const std::string& source);

}  // namespace ssd::lab
