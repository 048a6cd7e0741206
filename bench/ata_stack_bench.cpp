// One 4096-byte vendor read round trip through each ATA stack, tool and lab together:
// DiskBase::read_vendor, the ATA command set, the transport driver, the SAT or the direct ATA
// transport, the lab's kernel, its SAT layer and ATA drive. The lab's logs are off; its
// counters run. Goal: under 10 microseconds per 4 KiB command.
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

void ata_vendor_read(benchmark::State& state, bool windows, lab::Attach attach) {
    lab::Scenario s;
    lab::DriveSpec d;
    d.attach = attach;
    lab::AtaSpec a;
    a.vendor_table.push_back({0x28, 0x01, kLba, Bytes(4096, 0x5A)});
    d.ata = a;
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
        disk.read_vendor(0x28, 0x01, kLba, buf);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    if (buf[4095] != 0x5A || lab.drive(0).counters().ata_by_command[0xFF] !=
                                 static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("the drive did not answer every read");
    state.SetBytesProcessed(state.iterations() * 4096);
}

void BM_AtaVendorRead_LinuxSatSata(benchmark::State& state) {
    ata_vendor_read(state, false, lab::Attach::sata);
}
void BM_AtaVendorRead_LinuxSatUsbBridge(benchmark::State& state) {
    ata_vendor_read(state, false, lab::Attach::usb);
}
void BM_AtaVendorRead_WindowsSatUsbBridge(benchmark::State& state) {
    ata_vendor_read(state, true, lab::Attach::usb);
}
void BM_AtaVendorRead_WindowsAtaIde(benchmark::State& state) {
    ata_vendor_read(state, true, lab::Attach::ide);
}
BENCHMARK(BM_AtaVendorRead_LinuxSatSata);
BENCHMARK(BM_AtaVendorRead_LinuxSatUsbBridge);
BENCHMARK(BM_AtaVendorRead_WindowsSatUsbBridge);
BENCHMARK(BM_AtaVendorRead_WindowsAtaIde);

}  // namespace
}  // namespace ssd
