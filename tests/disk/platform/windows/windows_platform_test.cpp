/*
 * Checks that the Windows module set, built over a recording kernel boundary and fake services,
 * holds the expected transports and controls, and that DiskDriver picks its transport from the bus
 * type the adapter query reports. Each test scripts the device names, the WMI disk list and the
 * answer bytes before constructing the driver. That order matters because the driver sends the
 * adapter query while it is being built.
 */
#include "disk/platform/windows/windows_platform.hpp"

#include <gtest/gtest.h>

#include "disk/disk_driver.hpp"
#include "tests/disk/platform/windows/recording_io.hpp"

namespace ssd::windows {
namespace {

// Builds the module set once per test from the shared recording I/O and fake services, with every
// line the modules print collected in `printed`. `use` is declared last, so `modules` already
// exists when PlatformOverride is constructed with it.
class WinModuleSetTest : public ::testing::Test {
  protected:
    std::shared_ptr<test::RecordingIo> io = std::make_shared<test::RecordingIo>();
    std::shared_ptr<test::FakeServices> services = std::make_shared<test::FakeServices>();
    std::vector<std::string> printed;
    std::shared_ptr<PlatformModules> modules =
        make_modules(io, services, [this](std::string_view l) { printed.emplace_back(l); });
    PlatformOverride use{modules};
};

// Only the NVMe controls entry is expected to be null; the ASM236X and Cypress controls are both
// set.
TEST_F(WinModuleSetTest, HoldsTheDeviceModuleTheTransportsAndTheBridgeControls) {
    EXPECT_EQ(modules->system, "Windows");
    EXPECT_NE(modules->device, nullptr);
    EXPECT_NE(modules->nvme, nullptr);
    EXPECT_NE(modules->asm236x, nullptr);
    EXPECT_NE(modules->asm236x_controls, nullptr);
    EXPECT_NE(modules->scsi, nullptr);
    EXPECT_NE(modules->ata, nullptr);
    EXPECT_NE(modules->cypress, nullptr);
    EXPECT_EQ(modules->nvme_controls, nullptr);
    EXPECT_NE(modules->cypress_controls, nullptr);
}

// The driver must learn NVME from the adapter query alone. A 100-byte segment where 4096 bytes are
// required makes pass_through print the size message and raise a device error with code -1.
TEST_F(WinModuleSetTest, DriverBindsTheNvmeTransportFromTheAdapterBusType) {
    const std::string name = "\\\\.\\PHYSICALDRIVE1";
    // 21 is the handle that opening this name answers.
    io->devices[name] = 21;
    services->wmi["win32_DiskDrive"] = std::vector<WmiObject>{{{"Name", name}}};
    // One answer is written at offset 24 of the output record of the first control, which is the
    // adapter query.
    io->answers.push_back({24, {17}});  // adapter: NVMe
    DiskDriver driver(name);
    EXPECT_EQ(driver.bus_type, "NVME");
    EXPECT_EQ(driver.get_port_name(), std::nullopt);

    Bytes segment(100, 0);
    try {
        driver.pass_through(17, 3, 0, segment, 4);
        FAIL() << "a short segment was sent";
    } catch (const report_device_error& e) {
        EXPECT_EQ(e.code, -1);
    }
    EXPECT_EQ(printed, std::vector<std::string>{"sizeof(buf) != 4096"});
    // Only one control was recorded, so the short segment was rejected before any pass-through
    // control reached the device.
    EXPECT_EQ(io->calls.size(), 1u);  // the adapter query only
}

TEST_F(WinModuleSetTest, DriverBindsTheSatTransportForASataAdapter) {
    const std::string name = "\\\\.\\PHYSICALDRIVE2";
    io->devices[name] = 22;
    // An empty WMI disk list does not stop the driver from binding; the bus type comes from the
    // adapter answer alone.
    services->wmi["win32_DiskDrive"] = std::vector<WmiObject>{};
    io->answers.push_back({24, {11}});  // adapter: SATA
    DiskDriver driver(name);
    EXPECT_EQ(driver.bus_type, "SATA");
    EXPECT_FALSE(driver.is_nvme_shape());
}

}  // namespace
}  // namespace ssd::windows
