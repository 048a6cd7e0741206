// The lab's own cost of one 4 KiB vendor read, per stack, with hand-built kernel requests
// (no product code): what a transport benchmark pays for the lab side of a round trip.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstring>

#include "lab/lab.hpp"

namespace ssd::lab {
namespace {

// kCdw12 and kCdw13 repeat the table entry's fields. 0xE0 and 0x01 sit in kCdw12's top two bytes
// and the LBA's high 16 bits (0x1234) below them. kCdw13 holds the LBA's low 32 bits (0x56789ABC).
// All three benchmarks send the same read.
constexpr std::uint32_t kCdw10 = 1024, kCdw12 = 0xE0011234, kCdw13 = 0x56789ABC;

Scenario bench_scenario() {
    Scenario s;
    DriveSpec nvme;
    nvme.id = "nvme";
    nvme.vendor_table.push_back({0xE0, 0x01, 0x123456789ABC, Bytes(4096, 0x5A), 0});
    s.drives.push_back(nvme);
    DriveSpec bridge = nvme;
    bridge.id = "bridge";
    bridge.attach = Attach::asm236x;
    s.drives.push_back(bridge);
    return s;
}

// Logging goes off before the device is opened, so not even the open is logged.
void BM_LabLinuxNativeVendorRead(benchmark::State& state) {
    Lab lab(bench_scenario());
    lab.set_logging(false);
    auto k = lab.linux_kernel();
    const int fd = k->open("/dev/nvme0", O_RDWR);
    Bytes buf(4096);
    for (auto _ : state) {
        // The command is rebuilt from zero each pass, so every call sends an identical request.
        nvme_admin_cmd c{};
        c.opcode = 0xF2;
        c.addr = reinterpret_cast<std::uintptr_t>(buf.data());
        c.data_len = 4096;
        c.cdw10 = kCdw10;
        c.cdw12 = kCdw12;
        c.cdw13 = kCdw13;
        // DoNotOptimize keeps the call's result, so the compiler cannot drop the call.
        benchmark::DoNotOptimize(k->nvme_admin(fd, c));
    }
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_LabLinuxNativeVendorRead);

// One bridged read takes three SG_IO round trips. The per-iteration time covers all three.
void BM_LabLinuxBridgeVendorRead(benchmark::State& state) {
    Lab lab(bench_scenario());
    lab.set_logging(false);
    auto k = lab.linux_kernel();
    const int fd = k->open("/dev/sda", O_RDWR);
    std::uint8_t sqe[64] = {0xF2};
    // Places the three command words at offsets 40, 48 and 52 of the 64-byte sqe buffer.
    std::memcpy(sqe + 40, &kCdw10, 4);
    std::memcpy(sqe + 48, &kCdw12, 4);
    std::memcpy(sqe + 52, &kCdw13, 4);
    std::uint8_t c1[16] = {0xEA, 0x5A, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x40};
    std::uint8_t c2[16] = {0xEB, 0x5A, 0x81, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x00};
    std::uint8_t c3[16] = {0xEB, 0x5A, 0x82, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    Bytes buf(4096);
    std::uint8_t cqe[16];
    std::uint8_t sense[32];
    // Shares one sense buffer across the three steps. Each step differs only in its CDB,
    // direction, data pointer and length.
    auto step = [&](std::uint8_t* cdb, int dir, void* data, unsigned len) {
        sg_io_hdr h{};
        h.interface_id = 'S';
        h.dxfer_direction = dir;
        h.cmd_len = 16;
        h.cmdp = cdb;
        h.dxferp = data;
        h.dxfer_len = len;
        h.sbp = sense;
        h.mx_sb_len = sizeof sense;
        return k->sg_io(fd, h);
    };
    // The order is fixed. The 64-byte sqe goes to the device first, then 4096 bytes of data come
    // back, then the 16-byte cqe.
    for (auto _ : state) {
        benchmark::DoNotOptimize(step(c1, SG_DXFER_TO_DEV, sqe, 64));
        benchmark::DoNotOptimize(step(c2, SG_DXFER_FROM_DEV, buf.data(), 4096));
        benchmark::DoNotOptimize(step(c3, SG_DXFER_FROM_DEV, cqe, 16));
    }
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_LabLinuxBridgeVendorRead);

void BM_LabWindowsNativeVendorRead(benchmark::State& state) {
    Lab lab(bench_scenario());
    lab.set_logging(false);
    auto io = lab.windows_io();
    const Handle h = io->open_device("\\\\.\\PHYSICALDRIVE0");
    // A 208-byte header followed by room for 4096 bytes of data, in a single buffer.
    Bytes r(208 + 4096, 0);
    for (auto _ : state) {
        // r is passed both as input and as output. Clearing and refilling the header each pass
        // keeps every request identical, whatever the previous reply wrote into it.
        std::memset(r.data(), 0, 208);
        put_le<std::uint32_t>(r, 0, 1);
        put_le<std::uint32_t>(r, 4, 84);
        put_le<std::uint32_t>(r, 8, 3);
        put_le<std::uint32_t>(r, 24, 64);
        put_le<std::uint32_t>(r, 28, 64);
        put_le<std::uint32_t>(r, 36, 4096);
        put_le<std::uint32_t>(r, 44, 144);
        put_le<std::uint32_t>(r, 52, 208);
        put_le<std::uint32_t>(r, 56, 1);
        r[80] = 0xF2;
        put_le<std::uint32_t>(r, 120, kCdw10);
        put_le<std::uint32_t>(r, 128, kCdw12);
        put_le<std::uint32_t>(r, 132, kCdw13);
        // Sends the whole buffer and passes the same buffer back as the reply area.
        benchmark::DoNotOptimize(io->ioctl(h, 0x2DD3C0, r, Buf(r)));
    }
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_LabWindowsNativeVendorRead);

}  // namespace
}  // namespace ssd::lab
