// The service personalities of both families, built by the mode factories over the tool's
// real stacks against the lab's service images, each operation checked on the drive's side:
// what the drive received and what it changed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "disk/calls/errors.hpp"
#include "disk/projects/disk_user.hpp"
#include "disk/projects/mx_msic.hpp"
#include "disk/projects/ov_misc.hpp"
#include "lab/scenario_json.hpp"
#include "tests/integration/lab_stack.hpp"

namespace ssd::test {
namespace {

// Fills n bytes with i * 13 + 7, truncated to a byte, so the pattern repeats every 256 bytes and a
// shifted, dropped or reordered chunk changes the bytes the drive stores, where a constant fill
// would not.
Bytes image_of(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 13 + 7);
    return b;
}

// Zero-extends the image to n bytes, which is how the drive's side stores a burn whose last chunk
// is short; with n below the size, resize would truncate instead.
Bytes padded(Bytes b, std::size_t n) {
    b.resize(n, 0);
    return b;
}

// All three keys are set because run_diag refuses a record that lacks one and sends nothing, as
// the diagnostic test below checks.
Record diag_setting(int dram, int nor, int nand) {
    Record r;
    r.set(std::string("dram bist"), Integer(dram));
    r.set(std::string("nor bist"), Integer(nor));
    r.set(std::string("nand bist"), Integer(nand));
    return r;
}

// ---- NVMe family: native and behind the ASM236X bridge, on both systems ----

lab::Scenario nvme_scenario(const char* name, const Stack& stack) {
    // On a bridge stack the second drive of the built-in scenario is moved behind the ASM236X and
    // takes /dev/sdb as its Linux node; at(1) throws if the scenario has fewer than two drives.
    lab::Scenario s = lab::load_builtin_scenario(name);
    if (stack.bridge()) {
        s.drives.at(1).attach = lab::Attach::asm236x;
        s.drives.at(1).linux_names.node = "/dev/sdb";
    }
    return s;
}

// Each test calls open before touching the drive; lab, platform and name all stay empty until
// then.
class NvmeService : public ::testing::TestWithParam<Stack> {
  protected:
    const Stack& stack = GetParam();
    std::unique_ptr<lab::Lab> lab;
    std::unique_ptr<LabPlatform> platform;
    std::string name;

    void open(const char* scenario) {
        // The platform is built over the current lab, so it is released before that lab is
        // replaced and never outlives it.
        platform.reset();
        lab = std::make_unique<lab::Lab>(nvme_scenario(scenario, stack));
        platform = std::make_unique<LabPlatform>(*lab, stack.windows);
        name = device_name(lab->drive("drive"), stack.windows);
    }
    lab::LabDrive& drive() { return lab->drive("drive"); }
    const lab::NvmeFirmwareState& state() { return drive().family_firmware()->state(); }
};

TEST_P(NvmeService, BootImage) {
    open("boot");
    auto p = DiskBoot(name);
    auto& boot = dynamic_cast<OvBoot&>(*p);

    boot.write_identify("serial number", "SN-SERVICE-1");
    // The identify field keeps trailing spaces: the 12 characters of the serial plus 8 spaces make
    // 20, while read_identify below returns the text without them.
    EXPECT_EQ(drive().state().identity.serial, "SN-SERVICE-1        ");  // padded to its field
    EXPECT_EQ(boot.read_identify().at(std::string("serial number")), Value("SN-SERVICE-1"));
    EXPECT_EQ(boot.check_virgin_pin(), 1u);

    // 5000 bytes: one zero-padded chunk at 0; 20000 bytes: chunks at 0 and 32.
    std::vector<std::size_t> progress;
    boot.burn_opal(image_of(5000));
    boot.burn_firmware(image_of(20000), "opal",
                       [&](std::size_t sent, std::size_t) { progress.push_back(sent); });
    ASSERT_EQ(state().burns.size(), 2u);
    EXPECT_EQ(state().burns[0].chunks, (std::vector<lab::BurnChunk>{{0, 16384, false}}));
    EXPECT_EQ(state().burns[0].image, padded(image_of(5000), 16384));
    // The offsets are consistent with 512-byte units: 32 × 512 = 16384, the end of the first
    // chunk.
    EXPECT_EQ(state().burns[1].chunks,
              (std::vector<lab::BurnChunk>{{0, 16384, false}, {32, 16384, false}}));
    EXPECT_EQ(state().burns[1].image, padded(image_of(20000), 32768));
    // Progress reports the running total of padded bytes, 16384 then 32768, not the 20000 the
    // caller passed.
    EXPECT_EQ(progress, (std::vector<std::size_t>{16384, 32768}));

    // Any other type is the standard firmware download.
    progress.clear();
    boot.burn_firmware(image_of(9000), "firmware",
                       [&](std::size_t sent, std::size_t) { progress.push_back(sent); });
    // The standard download goes in 4096-byte pieces and lands as the pending image rather than in
    // burns; 9000 bytes need three pieces, hence 12288 stored, while progress ends at the real
    // 9000.
    EXPECT_EQ(drive().state().pending_image.value_or(Bytes{}), padded(image_of(9000), 12288));
    EXPECT_EQ(progress, (std::vector<std::size_t>{4096, 8192, 9000}));
    EXPECT_THROW(boot.burn_opal(Bytes{}), report_tool_error);
    // The empty opal burn is refused before any chunk reaches the drive: the count of burns is
    // still 2.
    EXPECT_EQ(state().burns.size(), 2u);

    boot.delete_file("*");
    boot.delete_file("firmwares");
    boot.delete_file("something else");
    EXPECT_EQ(state().deleted_files, (std::vector<std::uint8_t>{7, 13, 0, 1}));

    // "N1_Boot" is no ORVANTIS_BOOT image: the format is followed by a reboot (the bridge's
    // reset behind the ASM236X).
    const unsigned reboots = state().reboots;
    // Passing true here and false elsewhere covers both forms of the format call.
    boot.low_level_format(true);
    EXPECT_EQ(state().formats, 1u);
    if (stack.bridge())
        EXPECT_EQ(state().reboots, reboots);
    else
        EXPECT_EQ(state().reboots, reboots + 1);
}

// Renaming the model to one that starts with ORVANTIS_BOOT is the only change from the boot
// scenario, and it removes the reboot that follows the format.
TEST_P(NvmeService, OrvantisBootFormatsWithoutReboot) {
    open("boot");
    drive().state().identity.model = "ORVANTIS_BOOT 1TB";
    auto p = DiskBoot(name);
    p->low_level_format(false);
    EXPECT_EQ(state().formats, 1u);
    EXPECT_EQ(state().reboots, 0u);
}

TEST_P(NvmeService, LoaderImage) {
    open("loader");
    auto p = DiskLoader(name);
    auto& loader = dynamic_cast<OvLoader&>(*p);
    EXPECT_EQ(loader.model_name, "N1_BootLoader 1TB");
    // The loader answers the vendor pin check with 2, where the boot image above answered the
    // virgin pin check with 1.
    EXPECT_EQ(loader.check_vendor_pin(), 2u);
    const auto log = loader.read_panic_log();
    ASSERT_TRUE(log.has_value());
    EXPECT_FALSE(log->empty());
    loader.burn_firmware(image_of(5000), "opal");
    ASSERT_EQ(state().burns.size(), 1u);
    EXPECT_EQ(state().burns[0].image, padded(image_of(5000), 16384));
    loader.low_level_format(false);
    EXPECT_EQ(state().formats, 1u);
    // Writing identify data is refused on the tool's side as a tool error, not by the drive.
    EXPECT_THROW(loader.write_identify("serial number", "x"), report_tool_error);
}

TEST_P(NvmeService, DiagnosticImageIsRefusedByTheFactoriesAndRunsItsTestsDirectly) {
    open("diag");
    EXPECT_THROW(DiskDiag(name), report_tool_error);
    EXPECT_THROW(DiskTest(name), report_tool_error);
    // Both factories refuse the diagnostic image, so the diagnostic personality is built directly
    // over a DiskBase of the same device.
    ssd::OvDiag diag(std::make_unique<DiskBase>(name));
    diag.run_diag(diag_setting(1, 0, 1));
    ASSERT_EQ(state().diag_requests.size(), 1u);
    // The request carries the three settings as little-endian 32-bit words at 0, 4 and 8, in the
    // order dram, nor, nand: 1, 0, 1 here.
    EXPECT_EQ(get_le<std::uint32_t>(state().diag_requests[0], 0), 1u);
    EXPECT_EQ(get_le<std::uint32_t>(state().diag_requests[0], 4), 0u);
    EXPECT_EQ(get_le<std::uint32_t>(state().diag_requests[0], 8), 1u);
    const DIAG_INFO info = diag.check_diag();
    EXPECT_NE(info.magicNumber, 0u);
    EXPECT_LE(info.nandDies, 104u);
    // A setting without one of its keys sends nothing.
    Record incomplete;
    incomplete.set(std::string("dram bist"), Integer(1));
    EXPECT_THROW(diag.run_diag(incomplete), report_tool_error);
    EXPECT_EQ(state().diag_requests.size(), 1u);
}

// Each built-in scenario is opened afresh, and the classification must give the same mode on every
// stack.
TEST_P(NvmeService, ClassificationOnEveryStack) {
    for (const auto& [scenario, mode] : {std::pair{"boot", "boot"},
                                         {"loader", "loader"},
                                         {"diag", "diag"},
                                         {"virgin", "virgin"},
                                         {"nvme", "user"}}) {
        SCOPED_TRACE(scenario);
        open(scenario);
        EXPECT_EQ(DiskVirgin(name)->disk_type(), mode);
    }
    // An unlisted model whose image refuses the lock probe: the refusal is -2 on every stack.
    open("boot");
    // Only the model changes, so the same boot image is tried without a known name to match.
    drive().state().identity.model = "SOME OTHER 1TB";
    EXPECT_EQ(DiskVirgin(name)->disk_type(), "Unknown");
}

// Test names come from each stack's name field.
INSTANTIATE_TEST_SUITE_P(Lab, NvmeService, ::testing::ValuesIn(kStacks),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- SATA family: a SATA port on both systems, and the Cypress bridge ----

struct ServiceSataStack {
    const char* name;
    bool windows;
    lab::Attach attach;
};
const ServiceSataStack kServiceSataStacks[] = {
    {"LinuxSata", false, lab::Attach::sata},
    {"WindowsSata", true, lab::Attach::sata},
    {"LinuxCypress", false, lab::Attach::cypress},
    {"WindowsCypress", true, lab::Attach::cypress},
};

class SataService : public ::testing::TestWithParam<ServiceSataStack> {
  protected:
    const ServiceSataStack& stack = GetParam();
    std::unique_ptr<lab::Lab> lab;
    std::unique_ptr<LabPlatform> platform;
    std::string name;

    void open(const char* scenario) {
        platform.reset();
        lab::Scenario s = lab::load_builtin_scenario(scenario);
        // Behind the Cypress bridge the second drive gets a USB device node on Linux and a disk
        // number of -1 on Windows.
        if (stack.attach == lab::Attach::cypress) {
            s.drives.at(1).attach = lab::Attach::cypress;
            s.drives.at(1).linux_names.node = "/dev/bus/usb/002/002";
            s.drives.at(1).windows_names.disk = -1;
        }
        lab = std::make_unique<lab::Lab>(s);
        platform = std::make_unique<LabPlatform>(*lab, stack.windows);
        name = device_name(lab->drive("drive"), stack.windows);
    }
    lab::LabDrive& drive() { return lab->drive("drive"); }
    const lab::SataFirmwareState& state() { return drive().sata_firmware()->state(); }
};

TEST_P(SataService, BootImageBurnsInChunksWithTheLastMarked) {
    open("sata-boot");
    auto p = DiskBoot(name);
    auto& boot = dynamic_cast<MxBoot&>(*p);
    // Each case names the burn type, the stored burn the drive should file it under, the image
    // size and the chunks expected on the wire.
    struct Case {
        const char* type;
        std::uint8_t sub;
        std::size_t size;
        std::vector<lab::BurnChunk> chunks;
    };
    const Case cases[] = {
        // 70000 bytes: padded to 70144, 65536 at 0 and 4608 at 128 with bit 26.
        {"firmware", 5, 70000, {{0, 65536, false}, {128, 4608, true}}},
        {"user", 5, 65536, {{0, 65536, true}}},
        {"loader", 1, 100, {{0, 512, true}}},
        {"userb", 7, 512, {{0, 512, true}}},
        {"opal", 4, 131073, {{0, 65536, false}, {128, 65536, false}, {256, 512, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        boot.burn_firmware(image_of(c.size), c.type);
        const lab::Burn* b = lab::stored_burn(state(), c.sub);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->chunks, c.chunks);
        // Padding rounds up to a multiple of 512: 70000 becomes 70144 and 131073 becomes 131584.
        EXPECT_EQ(b->image, padded(image_of(c.size), (c.size + 511) / 512 * 512));
    }
    EXPECT_THROW(boot.burn_firmware(Bytes{}, "firmware"), report_tool_error);
    // One stored burn per case means the empty firmware was refused before anything was stored,
    // and no burn may be left open.
    EXPECT_EQ(state().burns.size(), std::size(cases));
    EXPECT_FALSE(state().open_burn.has_value());

    boot.write_identify("model name", "LAB REWRITTEN");
    EXPECT_EQ(boot.read_identify().at(std::string("model name")), Value("LAB REWRITTEN"));
    EXPECT_EQ(boot.check_virgin_pin(), 1u);
    boot.low_level_format(true);
    EXPECT_EQ(state().formats, 1u);
    boot.reboot();
    EXPECT_EQ(state().reboots, 1u);
}

TEST_P(SataService, BootImageDeletionIgnoresTheOptionalFiles) {
    open("sata-boot");
    // The image refuses deleting file 13 and file 9: the deletions go on regardless.
    for (const int sub : {13, 9}) {
        lab::Fault f;
        f.kind = lab::FaultKind::ata_status;
        // The match puts the file number in the low byte of the vendor feature, so each fault hits
        // only the deletion of its own file.
        f.match.vendor_feature = static_cast<std::uint16_t>(0x04 << 8 | sub);
        f.times = 0;
        drive().faults().add(f);
    }
    auto p = DiskBoot(name);
    p->delete_file("*");
    p->delete_file("firmwares");
    // Neither refused file is recorded, and neither refusal reaches the caller as an exception.
    EXPECT_EQ(state().deleted_files, (std::vector<std::uint8_t>{7, 0, 1}));
}

TEST_P(SataService, MstImage) {
    open("sata-mst");
    auto p = DiskTest(name);
    auto& test = dynamic_cast<MxTest&>(*p);
    const auto settings = [](bool with_run) {
        Record s;
        s.set(std::string("nand bist"), Integer(1));
        s.set(std::string("nand cycles"), Integer(4));
        s.set(std::string("slc number"), std::string("8"));
        s.set(std::string("dram bist"), Integer(0));
        s.set(std::string("dram cycles"), Integer(2));
        s.set(std::string("copy task"), Integer(1));
        if (with_run) s.set(std::string("run"), Integer(1));
        return s;
    };
    test.set_mst(settings(true));
    ASSERT_EQ(state().mst_configs.size(), 1u);
    const Bytes& cfg = state().mst_configs[0];
    EXPECT_EQ(get_le<std::uint32_t>(cfg, 8), 4u);     // lapRequired
    EXPECT_EQ(get_le<std::uint32_t>(cfg, 36), 1u);    // slcModeEnable
    EXPECT_EQ(get_le<std::uint32_t>(cfg, 80), 1u);    // rebootAfterTest
    EXPECT_EQ(get_le<std::uint32_t>(cfg, 84), 0u);    // nandTestDisable
    EXPECT_EQ(get_le<std::uint32_t>(cfg, 88), 1u);    // imageCopyEnable
    EXPECT_EQ(get_le<std::uint32_t>(cfg, 100), 2u);   // dramTestCycles
    EXPECT_EQ(get_le<std::uint32_t>(cfg, 124), 60u);  // diskTbbRatio
    EXPECT_EQ(cfg[131], 1);                           // diskTbbCheckEnable
    EXPECT_EQ(get_le<std::uint32_t>(cfg, 132), 8u);   // slcBlockNum
    EXPECT_EQ(state().mst_starts, 1u);
    // Running, then done.
    std::uint32_t status = test.check_mst().status;
    EXPECT_EQ(status, 1u);
    for (int reads = 0; reads < 3 && status == 1; ++reads)
        status = test.check_mst().status;
    EXPECT_EQ(status, 2u);

    // Without "run" the configuration is written, then the call fails.
    EXPECT_THROW(test.set_mst(settings(false)), report_tool_error);
    // The failed call still wrote its configuration, giving two, but started nothing: the start
    // count stays at 1.
    EXPECT_EQ(state().mst_configs.size(), 2u);
    EXPECT_EQ(state().mst_starts, 1u);

    // Any name, even an unknown one, ends with the MST clean-up.
    test.delete_file("unknown");
    EXPECT_TRUE(state().deleted_files.empty());
    EXPECT_EQ(state().mst_clean_ups, 1u);
    test.delete_file("*");
    EXPECT_EQ(state().deleted_files, (std::vector<std::uint8_t>{7, 13}));
    EXPECT_EQ(state().mst_clean_ups, 2u);
}

TEST_P(SataService, DiagnosticAndLoaderImages) {
    open("sata-diag");
    {
        auto p = DiskDiag(name);
        p->run_diag(diag_setting(0, 1, 0));
        ASSERT_EQ(state().diag_requests.size(), 1u);
        EXPECT_EQ(get_le<std::uint32_t>(state().diag_requests[0], 4), 1u);
        EXPECT_NE(p->check_diag().magicNumber, 0u);
        p->reboot();
        EXPECT_EQ(state().reboots, 1u);
        // The diagnostic personality refuses a low-level format on the tool's side before the
        // drive is asked.
        EXPECT_THROW(p->low_level_format(), report_tool_error);
    }
    open("sata-loader");
    // The loader image refuses what only the boot image takes.
    EXPECT_THROW(DiskBoot(name)->write_identify("serial number", "X"), report_device_error);
    auto p = DiskLoader(name);
    auto& loader = dynamic_cast<MxLoader&>(*p);
    EXPECT_EQ(loader.check_vendor_pin(), 2u);
    const auto log = loader.read_panic_log();
    ASSERT_TRUE(log.has_value());
    EXPECT_FALSE(log->empty());
    loader.low_level_format(false);
    EXPECT_EQ(state().formats, 1u);
    // The loader personality refuses reboot as a tool error, so nothing reaches the drive and the
    // reboot count stays at 0.
    EXPECT_THROW(loader.reboot(), report_tool_error);
    EXPECT_EQ(state().reboots, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lab, SataService, ::testing::ValuesIn(kServiceSataStacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ssd::test
