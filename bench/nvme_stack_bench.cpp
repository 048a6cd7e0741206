// One 4096-byte vendor read round trip through each of the four stacks, tool and lab
// together: DiskBase::read_vendor, the command set, the transport driver, the transport, the
// lab's kernel and drive. The lab's logs are off; its counters run. Goal: well under the tens
// of microseconds a real drive takes per command (under 10 microseconds per 4 KiB command).
#include <benchmark/benchmark.h>

#include "bench/stack_fixture.hpp"

namespace ssd {
namespace {

constexpr std::uint64_t kNvmeLba = 0x123456789ABC;

void vendor_read_round_trip(benchmark::State& state, bool windows, lab::Attach attach) {
    lab::DriveSpec d;
    d.attach = attach;
    d.vendor_table.push_back({0xE0, 0x01, kNvmeLba, Bytes(4096, 0x5A), 0});
    bench::StackDrive drive(d, windows);
    drive.time_reads(
        state, 4096, 0x5A,
        [](DiskBase& disk, Buf buf) { disk.read_vendor(0xE0, 0x01, kNvmeLba, buf); },
        [&] { return drive.lab().drive(0).counters().nvme_by_opcode[0xF2]; });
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
