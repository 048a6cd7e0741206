/*
 * Tests the Linux module set that make_modules builds and PlatformOverride installs, driving it
 * through DiskDriver and DeviceDriver rather than calling the modules directly. InstantClock takes
 * the place of waiting, so retry delays are recorded instead of slept. The tests check which bus
 * modules exist, that failed binds still close their handles, and how NVMe and bridge transport
 * results become typed errors.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/clock.hpp"
#include "disk/disk_driver.hpp"
#include "disk/platform/linux/linux_platform.hpp"
#include "tests/disk/platform/linux/linux_machine.hpp"

namespace ssd::linux_platform {
namespace {

class LinuxModulesTest : public ::testing::Test {
  protected:
    test::LinuxMachine m;
    test::FakeKernel& k = *m.kernel;
    std::shared_ptr<PlatformModules> modules = make_modules(m.kernel);
    PlatformOverride use{modules};
    InstantClock instant;
    ClockOverride use_clock{instant};

    // Runs f and returns the code of an E it throws; if nothing is thrown it records a failure and
    // returns 0, and exceptions of other types pass through.
    template <typename E>
    std::int64_t code_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const E& e) {
            return e.code;
        }
        ADD_FAILURE() << "no error of the expected kind";
        return 0;
    }
};

TEST_F(LinuxModulesTest, TheSetServesNvmeTheBridgesAndSatButNoIde) {
    EXPECT_EQ(modules->system, "Linux");
    EXPECT_NE(modules->device, nullptr);
    EXPECT_NE(modules->nvme, nullptr);
    EXPECT_NE(modules->asm236x, nullptr);
    EXPECT_NE(modules->nvme_controls, nullptr);
    EXPECT_NE(modules->asm236x_controls, nullptr);
    EXPECT_NE(modules->scsi, nullptr);
    EXPECT_EQ(modules->ata, nullptr);
    EXPECT_NE(modules->cypress, nullptr);
    EXPECT_NE(modules->cypress_controls, nullptr);

    for (const auto& [name, bus] : {std::pair{"/dev/sda", "SATA"}, std::pair{"/dev/sdb", "USB"},
                                    std::pair{"/dev/sdf", "SCSI"}}) {
        DiskDriver d(name);
        EXPECT_EQ(d.bus_type, bus);
        EXPECT_FALSE(d.is_nvme_shape());
    }
    try {
        DiskDriver d("/dev/null");
        ADD_FAILURE() << "/dev/null was bound";
    } catch (const report_tool_error& e) {
        EXPECT_STREQ(e.what(), "Tool report error(unsupported driver(Unknown))");
    }
    // The three bound drivers and the refused /dev/null each closed their handle; /dev/nvme9 has
    // no node, so its open fails with ENOENT before any handle exists.
    EXPECT_EQ(k.closed.size(), 4u);
    EXPECT_EQ(code_of<report_driver_error>([] { DiskDriver d("/dev/nvme9"); }), ENOENT);
}

TEST_F(LinuxModulesTest, NativeNvmeResultsBecomeErrorKinds) {
    DiskDriver d("/dev/nvme0");
    EXPECT_EQ(d.bus_type, "NVME");
    EXPECT_EQ(d.get_port_name(), "0000:00:02.0");
    Bytes buf(4096);
    const auto vendor_read = [&] { d.pass_through(255, 0xE001, 0, buf, 2); };

    // Each run takes the next queued ioctl result. Invalid Command Opcode becomes a device error
    // of -2, an encrypter status keeps its raw value (0x4020 is 16416), and a negative errno
    // becomes a driver error.
    k.nvme_results = {0x4001};
    EXPECT_EQ(code_of<report_device_error>(vendor_read), -2);
    k.nvme_results = {0x4020};
    EXPECT_EQ(code_of<report_encrypter_error>(vendor_read), 16416);
    k.nvme_results = {-ENOTTY};
    EXPECT_EQ(code_of<report_driver_error>(vendor_read), ENOTTY);
    k.nvme_results = {0};
    EXPECT_NO_THROW(vendor_read());
    EXPECT_EQ(k.nvme_calls.size(), 4u);
    // Four runs made four calls and no waits, so NVMe results are not retried.
    EXPECT_TRUE(instant.waits().empty());

    DeviceDriver controls("/dev/nvme0n1");
    EXPECT_EQ(controls.get_disk_serial(), "LABNVME0001");
    EXPECT_EQ(controls.get_uid(), "0000:00:02.0");
}

TEST_F(LinuxModulesTest, BridgeResultsBecomeErrorKinds) {
    DiskDriver d("/dev/sdc");
    EXPECT_EQ(d.bus_type, "ASM236X");
    EXPECT_EQ(d.get_port_name(), std::nullopt);

    // A completion with the encrypter status.
    k.on_sg = [](sg_io_hdr& h) {
        auto* p = static_cast<std::uint8_t*>(h.dxferp);
        p[14] = 0x0D;
        p[15] = 0x80;
        return 0;
    };
    Bytes completion(16);
    EXPECT_EQ(code_of<report_encrypter_error>([&] { d.pass_through(130, 0xF2, 0, completion, 2); }),
              16390);

    // A platform error is tried 45 times, 2 s apart.
    k.on_sg = [](sg_io_hdr&) { return -EIO; };
    k.sg_calls.clear();
    Bytes smart(4096);
    EXPECT_EQ(code_of<report_io_error>([&] { d.pass_through(2, 0, 2, smart, 2); }), EIO);
    EXPECT_EQ(k.sg_calls.size(), 45u);
    // 45 attempts give 44 waits, because no wait follows the last attempt.
    EXPECT_EQ(instant.waits(), std::vector<double>(44, 2.0));

    DeviceDriver controls("/dev/sdc");
    EXPECT_EQ(controls.get_uid(), "2-2");
    EXPECT_EQ(controls.get_disk_name(), "/dev/sdc");
    EXPECT_EQ(controls.get_disk_serial(), std::nullopt);
}

}  // namespace
}  // namespace ssd::linux_platform
