#pragma once
// The power-cut sweep: an upgrade run in process over a lab drive whose power is cut (or whose
// host dies) right after its k-th request, then the recovery route a field engineer follows,
// then the checks that nothing the drive knew about itself was lost. One configuration is a
// bus, a path (plain, extended keeping or clearing the table), a system and a kind of cut.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lab/scenario.hpp"

namespace ssd::test {

enum class SweepPath { plain, extended_keep, extended_clear };
enum class SweepBus { nvme, asm236x, sata, cypress };

struct SweepConfig {
    SweepBus bus = SweepBus::nvme;
    SweepPath path = SweepPath::plain;
    bool windows = false;
    lab::FaultKind cut = lab::FaultKind::power_cut;
    std::string name() const;
};

// Every configuration the sweep covers.
std::vector<SweepConfig> sweep_configs();

// How one cut ended.
struct CutOutcome {
    std::uint64_t k = 0;
    bool recovered = false;        // every check held after the recovery route
    bool through_service = false;  // the route went through the service images
    unsigned reruns = 0;           // upgrade runs after the cut run
    std::string problem;           // what did not hold, when not recovered
};

struct SweepResult {
    std::uint64_t requests = 0;          // of the uncut run
    std::set<std::uint64_t> boundaries;  // the request counts where a step of the upgrade began
    std::vector<CutOutcome> cuts;
};

// Runs the configuration once without a cut, then once per k: every k from 1 to the uncut
// run's request count, or (`every_k` false) the step boundaries only.
SweepResult run_sweep(const SweepConfig& config, bool every_k);

}  // namespace ssd::test
