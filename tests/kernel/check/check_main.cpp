// The host-side checker of the real-kernel check: reads one guest's result port (and QEMU's
// NVMe trace), prints every check with the device and field it concerns, and fails when any
// check fails.
//   ssd_kernel_check --kernel <label> <results file> [<qemu trace file>]
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/kernel/host/lab_results.hpp"

int main(int argc, char** argv) {
    std::string label, results, trace;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--kernel" && i + 1 < argc)
            label = argv[++i];
        else if (results.empty())
            results = a;
        else
            trace = a;
    }
    std::ifstream in(results);
    if (!in) {
        std::cerr << "kernel-lab: cannot read " << results << "\n";
        return 2;
    }
    std::string trace_text;
    if (!trace.empty()) {
        std::ifstream t(trace);
        std::ostringstream ss;
        ss << t.rdbuf();
        trace_text = ss.str();
        if (trace_text.empty()) trace_text = "\n";  // kept but empty: every count is zero
    }
    const auto run = ssd::kernel_lab::parse_results(in);
    const auto checks = ssd::kernel_lab::check_run(run, trace_text);
    int passed = 0, failed = 0;
    for (const auto& c : checks) {
        std::cout << "[" << label << "] " << ssd::kernel_lab::describe(c) << "\n";
        (c.passed ? passed : failed)++;
    }
    if (failed > 0) {
        std::cout << "kernel " << label << ": the failed checks again\n";
        for (const auto& c : checks)
            if (!c.passed) std::cout << "  " << ssd::kernel_lab::describe(c) << "\n";
    }
    std::cout << "kernel " << label << ": " << passed << " passed, " << failed << " failed\n";
    return failed == 0 && passed > 0 ? 0 : 1;
}
