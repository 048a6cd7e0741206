// One 4096-byte vendor read round trip through each ATA stack, tool and lab together:
// DiskBase::read_vendor, the ATA command set, the transport driver, the SAT or the direct ATA
// transport, the lab's kernel, its SAT layer and ATA drive. The lab's logs are off; its
// counters run. Goal: under 10 microseconds per 4 KiB command.
#include <benchmark/benchmark.h>

#include "bench/stack_fixture.hpp"

namespace ssd {
namespace {

constexpr std::uint64_t kLba = 0x123456789ABC;

void ata_vendor_read(benchmark::State& state, bool windows, lab::Attach attach) {
    lab::DriveSpec d;
    d.attach = attach;
    lab::AtaSpec a;
    a.vendor_table.push_back({0x28, 0x01, kLba, Bytes(4096, 0x5A)});
    d.ata = a;
    bench::StackDrive drive(d, windows);
    drive.time_reads(
        state, 4096, 0x5A, [](DiskBase& disk, Buf buf) { disk.read_vendor(0x28, 0x01, kLba, buf); },
        [&] { return drive.lab().drive(0).counters().ata_by_command[0xFF]; });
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
