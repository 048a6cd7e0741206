#pragma once
// How much processor time the lab itself spends serving the tool: kernels that forward every
// call to the lab's kernels and add up the calling thread's processor time inside them. The
// rest of a run's processor time is the tool's own (and the process's start). Used by
// `ssdlab --cpu-report` and the benchmarks.
#include <memory>

#include "disk/platform/linux/kernel.hpp"
#include "disk/platform/windows/device_io.hpp"

namespace ssd::lab {

// The calling thread's processor time, in seconds.
double thread_cpu_seconds();
// The whole process's processor time (user and system, all threads), in seconds.
double process_cpu_seconds();

struct CpuMeter {
    double seconds = 0;  // inside the metered kernels
    unsigned long long calls = 0;
};

std::shared_ptr<linux_kernel::Kernel> metered(std::shared_ptr<linux_kernel::Kernel> kernel,
                                              std::shared_ptr<CpuMeter> meter);
std::shared_ptr<windows::DeviceIo> metered(std::shared_ptr<windows::DeviceIo> io,
                                           std::shared_ptr<CpuMeter> meter);
std::shared_ptr<windows::Services> metered(std::shared_ptr<windows::Services> services,
                                           std::shared_ptr<CpuMeter> meter);

}  // namespace ssd::lab
