// The NVMe command set end to end over each of the four stacks (Linux native, Linux ASM236X,
// Windows native, Windows ASM236X): the tool's own command set, transport driver and
// transports against the lab's kernel and drive. Each test checks what the tool returned and
// what the drive received.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "disk/disk_base.hpp"
#include "tests/integration/lab_stack.hpp"
#include "tests/support/bytes.hpp"

namespace ssd::test {
namespace {

constexpr std::uint64_t kNvmeLba = 0x123456789ABC;

unsigned __int128 u128(std::uint64_t high, std::uint64_t low) {
    return static_cast<unsigned __int128>(high) << 64 | low;
}

lab::DriveSpec drive_for(const Stack& stack) {
    lab::DriveSpec d;
    d.id = "drive";
    d.attach = stack.attach;
    d.identity.serial = "S4EWNX0R123456";
    d.identity.model = "LAB NVMe SSD 2TB";
    d.identity.firmware_rev = "EXAB2.1";
    d.identity.oacs = 0x0046;  // NVMe-MI Send and Receive
    d.ns.nsze = 244190646;     // 4096-byte blocks, selected by FLBAS
    d.ns.flbas = 1;
    d.ns.lba_formats = {lab::LbaFormat{0, 9, 0}, lab::LbaFormat{0, 12, 0}};
    d.smart.critical_warning = 0x05;
    d.smart.temperature = 318;
    d.smart.available_spare = 97;
    d.smart.spare_threshold = 10;
    d.smart.percentage_used = 3;
    d.smart.data_units_written = u128(5, 7);
    d.smart.media_errors = u128(1, 3);
    d.vendor_table.push_back({0xE0, 0x01, kNvmeLba, pattern(4096, 1), 0});
    d.vendor_table.push_back({0xE2, 0x05, std::nullopt, pattern(512, 9), 0});
    return d;
}

lab::Scenario scenario_for(const Stack& stack) {
    lab::Scenario s;
    s.drives.push_back(drive_for(stack));
    return s;
}

class NvmeStacks : public ::testing::TestWithParam<Stack> {
  protected:
    const Stack& stack = GetParam();
    lab::Lab lab{scenario_for(stack)};
    LabPlatform platform{lab, stack.windows};
    lab::LabDrive& drive = lab.drive("drive");
    DiskBase disk{device_name(drive, stack.windows)};

    lab::Via via() const {
        if (stack.bridge()) return lab::Via::bridge;
        return stack.windows ? lab::Via::windows_native : lab::Via::linux_native;
    }
    const std::vector<lab::NvmeLogEntry>& received() const { return drive.nvme_log(); }
    // The bridge requests that carried the commands, or none at all on a native stack.
    void expect_bridge_steps(const std::vector<BridgeStep>& steps) const {
        if (stack.bridge()) {
            EXPECT_EQ(bridge_steps(drive), steps);
        } else {
            EXPECT_TRUE(drive.cdb_log().empty());
        }
    }
};

TEST_P(NvmeStacks, BindsTheNvmeCommandSetForItsBus) {
    EXPECT_EQ(disk.driver.bus_type, stack.bridge() ? "ASM236X" : "NVME");
    EXPECT_EQ(disk.disk->aligned(4097), 8192u);
}

TEST_P(NvmeStacks, IdentifyAndCapacity) {
    const Record id = disk.read_identify();
    EXPECT_EQ(id, (Record{{std::string("serial number"), "S4EWNX0R123456"},
                          {std::string("product version"), "EXAB2.1"},
                          {std::string("model name"), "LAB NVMe SSD 2TB"},
                          {std::string("support vpd"), 1},
                          {std::string("CAPACITY"), "1000"}}));

    // Identify Controller (CNS 1), then Identify Namespace (CNS 0) of namespace 1.
    ASSERT_EQ(received().size(), 2u);
    EXPECT_EQ(received()[0].opcode, 0x06);
    EXPECT_EQ(received()[0].cdw10(), 1u);
    EXPECT_EQ(received()[1].opcode, 0x06);
    EXPECT_EQ(received()[1].cdw10(), 0u);
    EXPECT_EQ(received()[1].nsid, 1u);
    for (const auto& e : received()) {
        EXPECT_EQ(e.via, via());
        EXPECT_EQ(e.moved, 4096u);
        EXPECT_EQ(e.status, 0);
    }
    if (stack.bridge()) {
        ASSERT_EQ(drive.cdb_log().size(), 2u);
        const auto& c = drive.cdb_log()[0].cdb;
        const auto& n = drive.cdb_log()[1].cdb;
        EXPECT_EQ((std::vector<int>{c[0], c[1], c[2], c[3]}), (std::vector<int>{0xE6, 6, 0, 1}));
        EXPECT_EQ((std::vector<int>{n[0], n[1], n[2], n[3]}), (std::vector<int>{0xE6, 6, 1, 0}));
    }

    // A second namespace size through the capacity read alone: 512-byte blocks.
    drive.state().ns.nsze = 1000215216;
    drive.state().ns.flbas = 0;
    EXPECT_EQ(disk.read_namespace_identify(), "512");
}

TEST_P(NvmeStacks, SmartHealthLog) {
    const Bytes smart = disk.read_smart();
    ASSERT_EQ(smart.size(), 4096u);
    EXPECT_EQ(smart[0], 0x05);                        // critical warning
    EXPECT_EQ(get_le<std::uint16_t>(smart, 1), 318);  // composite temperature
    EXPECT_EQ(smart[3], 97);
    EXPECT_EQ(smart[4], 10);
    EXPECT_EQ(smart[5], 3);
    // 128-bit counters as two 64-bit halves, low half first.
    EXPECT_EQ(get_le<std::uint64_t>(smart, 48), 7u);  // data units written
    EXPECT_EQ(get_le<std::uint64_t>(smart, 56), 5u);
    EXPECT_EQ(get_le<std::uint64_t>(smart, 160), 3u);  // media errors
    EXPECT_EQ(get_le<std::uint64_t>(smart, 168), 1u);
    EXPECT_EQ(Bytes(smart.begin() + 512, smart.end()), Bytes(3584, 0));

    ASSERT_EQ(received().size(), 1u);
    const auto& e = received()[0];
    EXPECT_EQ(e.via, via());
    EXPECT_EQ(e.opcode, 0x02);
    EXPECT_EQ(e.cdw10(), 0x03FF0002u);  // 1024 dwords (zero-based) of log 02h
    if (stack.bridge()) {
        ASSERT_EQ(drive.cdb_log().size(), 1u);
        const auto& c = drive.cdb_log()[0].cdb;
        EXPECT_EQ((std::vector<int>(c.begin(), c.begin() + 9)),
                  (std::vector<int>{0xE6, 0x02, 0, 0x02, 0, 0, 0x03, 0xFF, 0}));
    }
}

enum class Direction { read, write, control };

struct VendorCase {
    const char* what;
    Direction dir;
    int code, sub;
    std::uint64_t lba;
    std::size_t size;
    Bytes data;  // a read's expected answer, a write's payload
};

TEST_P(NvmeStacks, VendorReadWriteControl) {
    const VendorCase cases[] = {
        {"read a page", Direction::read, 0xE0, 0x01, kNvmeLba, 4096, pattern(4096, 1)},
        {"read a sector", Direction::read, 0xE2, 0x05, 7, 512, pattern(512, 9)},
        {"write a page", Direction::write, 0xE1, 0x00, 0xFFFFFFFFFFFF, 4096, pattern(4096, 3)},
        // Whole dwords only: CDW10 says 1024, the host offers all 4098 bytes.
        {"write 4098 bytes", Direction::write, 0xE1, 0x02, 1, 4098, pattern(4098, 4)},
        {"control", Direction::control, 0xE3, 0x02, 0x123, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lab.clear_logs();
        Bytes buf = c.dir == Direction::write ? c.data : Bytes(c.size, 0xCC);
        switch (c.dir) {
            case Direction::read:
                disk.read_vendor(c.code, c.sub, c.lba, buf);
                EXPECT_EQ(buf, c.data);
                break;
            case Direction::write:
                disk.write_vendor(c.code, c.sub, c.lba, buf);
                break;
            case Direction::control:
                disk.ctrl_vendor(c.code, c.sub, c.lba);
                break;
        }
        const std::uint8_t opcode = c.dir == Direction::read    ? 0xF2
                                    : c.dir == Direction::write ? 0xF1
                                                                : 0xF0;
        ASSERT_EQ(received().size(), 1u);
        const auto& e = received()[0];
        EXPECT_EQ(e.via, via());
        EXPECT_EQ(e.opcode, opcode);
        EXPECT_EQ(e.nsid, 0u);
        const std::uint32_t cdw12 = static_cast<std::uint32_t>(c.code) << 24 |
                                    static_cast<std::uint32_t>(c.sub) << 16 |
                                    static_cast<std::uint32_t>(c.lba >> 32);
        EXPECT_EQ(e.cdw,
                  (std::array<std::uint32_t, 6>{static_cast<std::uint32_t>(c.size / 4), 0, cdw12,
                                                static_cast<std::uint32_t>(c.lba), 0, 0}));
        EXPECT_EQ(e.transfer, c.size);
        EXPECT_EQ(e.status, 0);
        const std::size_t dwords_bytes = c.size / 4 * 4;
        if (c.dir == Direction::write) {
            EXPECT_EQ(e.data, Bytes(c.data.begin(), c.data.begin() + dwords_bytes));
        }

        const auto& fw = drive.table_firmware()->received();
        ASSERT_EQ(fw.size(), 1u);
        EXPECT_EQ(fw[0].cmd.code, c.code);
        EXPECT_EQ(fw[0].cmd.sub, c.sub);
        EXPECT_EQ(fw[0].cmd.lba, c.lba);
        EXPECT_EQ(fw[0].cmd.length, dwords_bytes);

        // The bridge's direction code: 1 from the drive, 2 to the drive, 0 no data.
        const std::uint8_t dir_code = c.dir == Direction::read    ? 1
                                      : c.dir == Direction::write ? 2
                                                                  : 0;
        expect_bridge_steps(tunnel(dir_code, static_cast<std::uint32_t>(c.size)));
        if (stack.bridge()) {
            for (const auto& cdb : drive.cdb_log())
                EXPECT_EQ(cdb.timeout_ms, 16000u);
        } else {
            EXPECT_EQ(e.timeout_ms, 10000u);
        }
    }
}

TEST_P(NvmeStacks, FirmwareDownload) {
    const std::size_t sizes[] = {0, 4096, 4097};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE("image of " + std::to_string(size) + " bytes");
        lab.clear_logs();
        const Bytes image = pattern(size, static_cast<std::uint8_t>(size));
        Bytes padded = image;
        padded.resize(disk.disk->aligned(size), 0);
        const std::size_t chunks = padded.size() / 4096;

        disk.download_microcode(image);

        // The drive got every page at its dword offset, then one commit.
        ASSERT_EQ(received().size(), chunks + 1);
        std::vector<lab::FirmwareSegment> expected_segments;
        for (std::size_t i = 0; i < chunks; ++i) {
            SCOPED_TRACE("chunk " + std::to_string(i));
            const auto& e = received()[i];
            EXPECT_EQ(e.via, via());
            EXPECT_EQ(e.opcode, 0x11);
            EXPECT_EQ(e.cdw10(), 1023u);
            EXPECT_EQ(e.cdw11(), i * 1024);
            EXPECT_EQ(e.data, Bytes(padded.begin() + i * 4096, padded.begin() + (i + 1) * 4096));
            expected_segments.push_back({i * 4096, 4096});
        }
        const auto& commit_cmd = received().back();
        EXPECT_EQ(commit_cmd.opcode, 0x10);
        // Commit action 1 (activate at the next reset); the bridge lets the controller choose
        // the slot (0), the native stacks name slot 1.
        EXPECT_EQ(commit_cmd.cdw10(), stack.bridge() ? 8u : 9u);

        const auto& commits = drive.state().commits;
        ASSERT_FALSE(commits.empty());
        const auto& commit = commits.back();
        EXPECT_EQ(commit.status, 0);
        EXPECT_EQ(commit.slot, 1u);
        EXPECT_EQ(commit.action, 1u);
        EXPECT_EQ(commit.image, padded);
        ASSERT_EQ(commit.segments.size(), expected_segments.size());
        for (std::size_t i = 0; i < chunks; ++i) {
            EXPECT_EQ(commit.segments[i].offset, expected_segments[i].offset);
            EXPECT_EQ(commit.segments[i].size, expected_segments[i].size);
        }
        ASSERT_TRUE(drive.state().pending_image.has_value());
        EXPECT_EQ(*drive.state().pending_image, padded);

        std::vector<BridgeStep> steps;
        for (std::size_t i = 0; i < chunks; ++i)
            for (const auto& s : tunnel(2, 4096))
                steps.push_back(s);
        for (const auto& s : tunnel(0, 0))
            steps.push_back(s);
        expect_bridge_steps(steps);

        if (stack.windows && !stack.bridge()) {
            // The storage firmware controls: one segment per page, the last one marked, then
            // the activation of slot 1.
            std::vector<lab::RequestLogEntry> controls;
            for (const auto& r : drive.request_log())
                if (r.api == lab::Api::windows_ioctl) controls.push_back(r);
            ASSERT_EQ(controls.size(), chunks + 1);
            for (std::size_t i = 0; i < chunks; ++i) {
                SCOPED_TRACE("segment " + std::to_string(i));
                EXPECT_EQ(controls[i].code, 0x2DDC04u);
                EXPECT_EQ(controls[i].flags, i + 1 == chunks ? 3u : 1u);
                EXPECT_EQ(controls[i].slot, 1);
                EXPECT_EQ(controls[i].offset, i * 4096);
                EXPECT_EQ(controls[i].length, 4096u);
            }
            EXPECT_EQ(controls.back().code, 0x2DDC08u);
            EXPECT_EQ(controls.back().flags, 1u);
            EXPECT_EQ(controls.back().slot, 1);
        }
        EXPECT_TRUE(platform.printed.empty());
        EXPECT_TRUE(platform.clock.waits().empty());
    }
}

// A drive that refuses a firmware chunk or the commit fails the download on every stack; a
// refused chunk stops it before the next chunk and the commit.
TEST_P(NvmeStacks, FirmwareDownloadRefusedByTheDrive) {
    lab::FaultMatch chunk;
    chunk.nvme_opcode = 0x11;
    lab::FaultMatch commit;
    commit.nvme_opcode = 0x10;
    struct Case {
        const char* what;
        lab::Fault fault;
        std::uint64_t chunks_sent, commits_sent;
    };
    const Case cases[] = {
        {"second chunk refused", lab::refused_fault(chunk, 1, /*after=*/1), 2, 0},
        {"commit refused: invalid image", lab::status_fault(0x4107, commit), 3, 1},
    };
    // The transports' own codes: the Linux transport's refusal -2 (the bridge download uses
    // the same), the Windows firmware controls' ERROR_IO_DEVICE.
    const Outcome expected =
        stack.windows && !stack.bridge() ? Outcome{Kind::driver, 1117} : Outcome{Kind::device, -2};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lab.clear_logs();
        // A fresh download each time: the drive would refuse pages it already holds.
        drive.state().download.clear();
        drive.state().segments.clear();
        drive.faults().add(c.fault);
        EXPECT_EQ(outcome_of([&] { disk.download_microcode(pattern(3 * 4096, 2)); }), expected);
        EXPECT_EQ(drive.counters().nvme_by_opcode[0x11], c.chunks_sent);
        EXPECT_EQ(drive.counters().nvme_by_opcode[0x10], c.commits_sent);
        EXPECT_TRUE(drive.state().commits.empty());
        EXPECT_FALSE(drive.state().pending_image.has_value());
    }
    if (stack.windows && !stack.bridge()) {
        EXPECT_EQ(platform.printed, (std::vector<std::string>{"download error!"}));
    }
}

INSTANTIATE_TEST_SUITE_P(FourStacks, NvmeStacks, ::testing::ValuesIn(kStacks),
                         [](const ::testing::TestParamInfo<Stack>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ssd::test
