// One 4096-byte vendor read round trip through each of the four stacks, tool and lab
// together: DiskBase::read_vendor, the command set, the transport driver, the transport, the
// lab's kernel and drive. The lab's logs are off; its counters run. Goal: well under the tens
// of microseconds a real drive takes per command (under 10 microseconds per 4 KiB command).
#include <benchmark/benchmark.h>

#include <memory>

#include "core/clock.hpp"
#include "disk/disk_base.hpp"
#include "disk/platform/linux/linux_platform.hpp"
#include "disk/platform/windows/windows_platform.hpp"
#include "lab/lab.hpp"

namespace ssd {
namespace {

constexpr std::uint64_t kLba = 0x123456789ABC;

void vendor_read_round_trip(benchmark::State& state, bool windows, lab::Attach attach) {
    lab::Scenario s;
    lab::DriveSpec d;
    d.attach = attach;
    d.vendor_table.push_back({0xE0, 0x01, kLba, Bytes(4096, 0x5A), 0});
    s.drives.push_back(d);
    lab::Lab lab(s);
    lab.set_logging(false);
    InstantClock instant;
    ClockOverride use_clock(instant);
    PlatformOverride use(windows ? windows::make_modules(lab.windows_io(), lab.windows_services(),
                                                         [](std::string_view) {})
                                 : linux_platform::make_modules(lab.linux_kernel()));
    const auto& p = lab.drive(0).placement();
    DiskBase disk(windows ? "\\\\.\\PHYSICALDRIVE" + std::to_string(p.disk) : p.node);

    Bytes buf(4096);
    for (auto _ : state) {
        disk.read_vendor(0xE0, 0x01, kLba, buf);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    if (buf[4095] != 0x5A || lab.drive(0).counters().nvme_by_opcode[0xF2] !=
                                 static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("the drive did not answer every read");
    state.SetBytesProcessed(state.iterations() * 4096);
}

void BM_StackVendorRead_LinuxNative(benchmark::State& state) {
    vendor_read_round_trip(state, false, lab::Attach::nvme);
}
void BM_StackVendorRead_LinuxAsm236x(benchmark::State& state) {
    vendor_read_round_trip(state, false, lab::Attach::asm236x);
}
void BM_StackVendorRead_WindowsNative(benchmark::State& state) {
    vendor_read_round_trip(state, true, lab::Attach::nvme);
}
void BM_StackVendorRead_WindowsAsm236x(benchmark::State& state) {
    vendor_read_round_trip(state, true, lab::Attach::asm236x);
}
BENCHMARK(BM_StackVendorRead_LinuxNative);
BENCHMARK(BM_StackVendorRead_LinuxAsm236x);
BENCHMARK(BM_StackVendorRead_WindowsNative);
BENCHMARK(BM_StackVendorRead_WindowsAsm236x);

}  // namespace
}  // namespace ssd
