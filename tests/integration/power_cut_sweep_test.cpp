// The upgrade loses nothing whatever happens to the drive or the host: the drive's power is cut
// (or the host dies) right after each step boundary of an upgrade, on every bus, path and
// system; the recovery route then finishes it with nothing lost. With SSDFIELD_POWERCUT_EVERY_K=1
// (scripts/powercut.sh) every request of the upgrade is a cut, and each configuration prints one
// row: cuts, recovered by rerun, recovered through the service images, lost, time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "tests/integration/power_cut_sweep.hpp"

namespace ssd::test {
namespace {

class PowerCutSweep : public ::testing::TestWithParam<SweepConfig> {};

bool every_k() {
    const char* v = std::getenv("SSDFIELD_POWERCUT_EVERY_K");
    return v && std::strcmp(v, "1") == 0;
}

TEST_P(PowerCutSweep, NothingIsLostAtAnyCut) {
    const auto start = std::chrono::steady_clock::now();
    const SweepResult r = run_sweep(GetParam(), every_k());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(r.cuts.empty());
    std::size_t rerun = 0, service = 0, lost = 0;
    for (const CutOutcome& c : r.cuts) {
        if (!c.recovered) {
            ++lost;
            ADD_FAILURE() << "k=" << c.k << " of " << r.requests << ": " << c.problem;
        } else if (c.through_service) {
            ++service;
        } else {
            ++rerun;
        }
    }
    if (every_k())
        std::cout << fmt::format("| {} | {} | {} | {} | {} | {:.1f} s |\n", GetParam().name(),
                                 r.cuts.size(), rerun, service, lost, seconds);
}

INSTANTIATE_TEST_SUITE_P(Configurations, PowerCutSweep, ::testing::ValuesIn(sweep_configs()),
                         [](const auto& info) {
                             std::string n = info.param.name();
                             for (char& c : n)
                                 if (c == '/' || c == '-') c = '_';
                             return n;
                         });

}  // namespace
}  // namespace ssd::test
