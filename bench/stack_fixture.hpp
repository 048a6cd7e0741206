#pragma once
// One lab drive reached through the tool's own platform modules of one system, with an instant
// clock and the lab's logs off (its counters run): what the stack benchmarks time a command
// through, tool and lab together.
#include <benchmark/benchmark.h>

#include <string>

#include "core/clock.hpp"
#include "disk/disk_base.hpp"
#include "disk/platform/linux/linux_platform.hpp"
#include "disk/platform/windows/windows_platform.hpp"
#include "lab/lab.hpp"

namespace ssd::bench {

inline lab::Scenario one_drive(lab::DriveSpec drive) {
    lab::Scenario s;
    s.drives.push_back(std::move(drive));
    return s;
}

class StackDrive {
  public:
    StackDrive(lab::DriveSpec drive, bool windows)
        : lab_(one_drive(std::move(drive))),
          use_clock_(instant_),
          use_(windows ? windows::make_modules(lab_.windows_io(), lab_.windows_services(),
                                               [](std::string_view) {})
                       : linux_platform::make_modules(lab_.linux_kernel())),
          disk_(quiet_name(windows)) {}

    lab::Lab& lab() { return lab_; }
    DiskBase& disk() { return disk_; }

    // Times `read(disk, buf)` into a buffer of `size` bytes; the benchmark fails unless the
    // last byte came back as `last` and the drive counted every command (`counted()`).
    template <typename Read, typename Counted>
    void time_reads(benchmark::State& state, std::size_t size, std::uint8_t last, Read read,
                    Counted counted) {
        Bytes buf(size);
        for (auto _ : state) {
            read(disk_, buf);
            benchmark::DoNotOptimize(buf.data());
            benchmark::ClobberMemory();
        }
        if (buf[size - 1] != last || counted() != static_cast<std::uint64_t>(state.iterations()))
            state.SkipWithError("the drive did not answer every read");
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    }

  private:
    // The drive's name on that system; the logs go off first, so that not even the opening
    // commands are kept.
    std::string quiet_name(bool windows) {
        lab_.set_logging(false);
        const auto& p = lab_.drive(0).placement();
        return windows ? "\\\\.\\PHYSICALDRIVE" + std::to_string(p.disk) : p.node;
    }

    lab::Lab lab_;
    InstantClock instant_;
    ClockOverride use_clock_;
    PlatformOverride use_;
    DiskBase disk_;
};

}  // namespace ssd::bench
