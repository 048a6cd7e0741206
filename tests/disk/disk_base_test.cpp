/*
 * Checks how DiskBase binds a device name to a command set and forwards vendor commands, against a
 * fake platform that records each call. The fixture installs the fake and an instant clock for
 * each test; tests register devices by name and bus, construct DiskBase, then inspect the recorded
 * calls. The serial test also scripts identify results and fills the identify buffer through a
 * callback.
 */
#include "disk/disk_base.hpp"
#include "disk/standard/ata_base.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/clock.hpp"
#include "disk/standard/nvme_base.hpp"
#include "tests/support/fake_platform.hpp"

namespace ssd {
namespace {

class DiskBaseTest : public ::testing::Test {
  protected:
    test::FakePlatform fake;
    // Declared after fake and instant, so the overrides are built after, and destroyed before, the
    // objects they are given.
    PlatformOverride use{fake.modules};
    InstantClock instant;
    ClockOverride use_clock{instant};

    void add(const std::string& name, const std::string& bus) {
        // Replaces any device of the same name, so a loop can rebind "d" to a new bus each round.
        fake.devices[name] = test::FakeDevice{bus, 0};
    }
};

TEST_F(DiskBaseTest, NvmeBusesGetTheNvmeCommandSet) {
    for (const char* b : {"NVME", "ASM236X"}) {
        SCOPED_TRACE(b);
        add("d", b);
        DiskBase base("d");
        EXPECT_EQ(base.driver.bus_type, b);
        EXPECT_NE(dynamic_cast<NvmeBase*>(base.disk.get()), nullptr);
    }
    // Behind the bridge the set acts on the bus: reset reaches the bridge.
    DiskBase base("d");
    fake.calls.clear();
    base.reset();
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].cmd, 1);
}

TEST_F(DiskBaseTest, EveryOtherBusGetsTheAtaSet) {
    for (const char* b : {"USB", "IDE", "SATA", "SCSI", "CYPRESS"}) {
        SCOPED_TRACE(b);
        add("d", b);
        DiskBase base("d");
        EXPECT_NE(dynamic_cast<AtaBase*>(base.disk.get()), nullptr);
        // Checked across all rounds: no call has been recorded since the fixture started.
        EXPECT_TRUE(fake.calls.empty());  // binding sends nothing
    }
}

TEST_F(DiskBaseTest, DriverErrorsPassUnchanged) {
    EXPECT_THROW(DiskBase("missing"), report_driver_error);
    add("d", "OTHERS");
    EXPECT_THROW(DiskBase("d"), report_tool_error);
}

TEST_F(DiskBaseTest, ForwardsVendorCommandsToTheCommandSet) {
    add("d", "NVME");
    DiskBase base("d");
    Bytes data(4096, 0);
    base.read_vendor(0xE0, 1, 0x10, data);
    base.write_vendor(0x06, 2, 0x20, data);
    base.ctrl_vendor(0x03, 3, 0x30);  // without the optional parameter
    ASSERT_EQ(fake.calls.size(), 3u);
    const struct {
        int feature;
        std::uint64_t lba;
        std::size_t size;
        int flag;
    } want[] = {{0xE001, 0x10, 4096, 2}, {0x0602, 0x20, 4096, 4}, {0x0303, 0x30, 0, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fake.calls[i].cmd, 255);
        EXPECT_EQ(fake.calls[i].feature, want[i].feature);
        EXPECT_EQ(fake.calls[i].lba, want[i].lba);
        EXPECT_EQ(fake.calls[i].buf_size, want[i].size);
        EXPECT_EQ(fake.calls[i].flag, want[i].flag);
        EXPECT_FALSE(fake.calls[i].taskfile);
    }
}

TEST_F(DiskBaseTest, SystemSerialFallsBackToTheBoard) {
    struct Case {
        const char* what;
        std::string system_disk;
        std::string serial;  // the system drive's SN field
        int identify_result;
        std::string board, expected;
    };
    const Case cases[] = {
        {"system drive serial", "sys", "SYS123      ", 0, "BOARD9", "SYS123"},
        {"empty serial: board", "sys", "          ", 0, "BOARD9", "BOARD9"},
        {"identify fails: board", "sys", "SYS123", -2, "BOARD9", "BOARD9"},
        {"no system disk: board", "", "", 0, "BOARD9", "BOARD9"},
        {"both fail", "", "", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        add("sys", "NVME");
        fake.system_disk = c.system_disk;
        fake.board_id = c.board;
        fake.results = {c.identify_result};
        fake.on_call = [&](const test::FakeCall& call, Buf b) {
            // The identify call is the one with cmd 6 and flag 2; the serial goes at offset 4 of
            // its buffer.
            if (call.cmd == 6 && call.flag == 2)
                std::memcpy(b.data() + 4, c.serial.data(), c.serial.size());
        };
        EXPECT_EQ(get_system_ssd_sn(), c.expected);
    }
}

}  // namespace
}  // namespace ssd
