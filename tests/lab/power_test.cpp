// Power cuts and the host's death at a drive's k-th request, what a drive keeps when it starts
// again, the request count in each transport's unit, the controller reset that discards an
// uncommitted download, and the version range of an activation that drops the grown table.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/clock.hpp"
#include "core/lab_firmware_image.hpp"
#include "lab/firmware/drive_model.hpp"
#include "lab/scenario_json.hpp"
#include "tests/lab/cypress_host.hpp"
#include "tests/lab/family_drive.hpp"

namespace ssd::lab {
namespace {

using test::FamilyDrive;
using test::LabFamily;

constexpr std::uint64_t kFlush = std::uint64_t{1} << 40;

// The lba of a mark_bad_block of (die, plane, block).
std::uint64_t mark_of(std::uint32_t die, std::uint32_t plane, std::uint32_t block) {
    return std::uint64_t{plane} << 24 | std::uint64_t{die} << 16 | block;
}

std::filesystem::path fresh_file(const std::string& name) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "ssdlab-power";
    std::filesystem::create_directories(dir);
    const auto file = dir / name;
    std::filesystem::remove(file);
    return file;
}

std::string family_name(const ::testing::TestParamInfo<LabFamily>& info) {
    return info.param == LabFamily::nvme ? "nvme" : "sata";
}

class PowerLoss : public ::testing::TestWithParam<LabFamily> {
  protected:
    Scenario scenario() const {
        return load_builtin_scenario(GetParam() == LabFamily::nvme ? "nvme" : "sata");
    }
    const char* node() const { return GetParam() == LabFamily::nvme ? "/dev/nvme0" : "/dev/sdb"; }

    // A download segment that is no whole image in either family (a SATA-family image of
    // another kind ends at a segment of fewer than 128 blocks).
    static constexpr std::size_t kSegment = 65536;

    // What the drive takes before the cut: the unlock, a flushed mark, a mark not flushed, a
    // download segment.
    static void work(FamilyDrive& d) {
        ASSERT_TRUE(d.unlock());
        ASSERT_TRUE(d.control(d.codes.mark, 0, mark_of(1, 0, 700) | kFlush));
        ASSERT_TRUE(d.control(d.codes.mark, 0, mark_of(2, 1, 701)));
        ASSERT_TRUE(d.download_segment(0, kSegment));
    }
};

TEST_P(PowerLoss, TheDriveGoesDarkAfterItsKthRequestAndTheStateKeepsWhatSurvives) {
    // A first run counts the requests.
    std::uint64_t k = 0;
    {
        FamilyDrive dry(GetParam(), scenario());
        work(dry);
        k = dry.drive().requests();
    }
    ASSERT_GT(k, 0u);
    const auto state =
        fresh_file(GetParam() == LabFamily::nvme ? "cut-nvme.json" : "cut-sata.json");
    Scenario s = scenario();
    s.drives.at(1).faults.push_back(cut_fault(FaultKind::power_cut, static_cast<unsigned>(k)));

    FamilyDrive d(GetParam(), s);
    d.lab().set_cut_state_file(state);
    std::vector<std::uint64_t> cuts;
    bool state_written = false;
    d.lab().on_cut([&](const LabDrive& drive, FaultKind kind) {
        EXPECT_EQ(kind, FaultKind::power_cut);
        cuts.push_back(drive.requests());
        state_written = std::filesystem::exists(state);
    });
    const std::size_t grown = d.model_state().grown_bad_blocks.size();
    const std::vector<std::uint16_t> pec = d.model_state().pec;
    work(d);  // the k-th request completed: the host saw it
    EXPECT_EQ(cuts, std::vector<std::uint64_t>{k});
    EXPECT_TRUE(state_written);
    EXPECT_TRUE(d.drive().dark());
    EXPECT_FALSE(d.drive().present());

    // Dark: nothing reaches it, no kernel shows it, a rescan does not bring it back.
    EXPECT_FALSE(d.read(d.codes.bbt, 0, 0, d.codes.bbt_size));
    EXPECT_EQ(d.drive().requests(), k);
    auto kernel = d.lab().linux_kernel();
    EXPECT_EQ(kernel->open(node(), O_RDWR), -ENOENT);
    EXPECT_EQ(kernel->write_file("/sys/class/scsi_host/host0/scan", "- - -"), 0);
    EXPECT_FALSE(d.drive().present());
    EXPECT_EQ(d.lab().windows_io()->open_device("\\\\.\\PHYSICALDRIVE1"), -2);
    // Its state no longer changes: an end-of-run save writes it as the cut did.
    EXPECT_TRUE(d.unlocked());
    EXPECT_EQ(d.download_held(), kSegment);

    // Power on.
    FamilyDrive on(GetParam(), scenario(), state);
    EXPECT_TRUE(on.drive().present());
    EXPECT_EQ(on.drive().placement().node, node());
    EXPECT_EQ(on.model_state().grown_bad_blocks.size(), grown + 1);  // the flushed mark only
    EXPECT_EQ(on.model_state().grown_bad_blocks.back(), (BadBlock{1, 0, 700}));
    EXPECT_EQ(on.model_state().unflushed, 0u);
    EXPECT_EQ(on.model_state().pec, pec);
    EXPECT_EQ(on.download_held(), 0u);
    EXPECT_FALSE(on.unlocked());
    EXPECT_FALSE(on.read(on.codes.bbt, 0, 0, on.codes.bbt_size));
    EXPECT_TRUE(on.unlock());
    EXPECT_TRUE(on.read(on.codes.bbt, 0, 0, on.codes.bbt_size));
}

TEST_P(PowerLoss, TheHostDiesAfterTheKthRequestAndItsBootResetsTheDrive) {
    FamilyDrive d(GetParam(), scenario());
    ASSERT_TRUE(d.unlock());
    const std::size_t grown = d.model_state().grown_bad_blocks.size();
    ASSERT_TRUE(d.control(d.codes.mark, 0, mark_of(2, 1, 702)));  // not flushed
    ASSERT_TRUE(d.download_segment(0, kSegment));
    std::vector<FaultKind> cuts;
    d.lab().on_cut([&](const LabDrive&, FaultKind kind) { cuts.push_back(kind); });
    d.drive().faults().add(cut_fault(FaultKind::host_dies, d.drive().requests() + 1));

    EXPECT_TRUE(d.read(d.codes.bbt, 0, 0, d.codes.bbt_size));  // the last one to get through
    EXPECT_EQ(cuts, std::vector<FaultKind>{FaultKind::host_dies});
    EXPECT_TRUE(d.lab().host_dead());
    const std::uint64_t k = d.drive().requests();
    // Nothing from the dead host reaches the drive, which keeps everything.
    EXPECT_FALSE(d.read(d.codes.bbt, 0, 0, d.codes.bbt_size));
    EXPECT_EQ(d.lab().linux_kernel()->open(node(), O_RDWR), -ENODEV);
    EXPECT_EQ(d.lab().linux_kernel()->write_file("/sys/class/scsi_host/host0/scan", "- - -"),
              -ENODEV);
    EXPECT_EQ(d.lab().windows_io()->open_device("\\\\.\\PHYSICALDRIVE1"), -1167);
    EXPECT_EQ(d.drive().requests(), k);
    EXPECT_FALSE(d.drive().dark());
    EXPECT_TRUE(d.unlocked());
    EXPECT_EQ(d.download_held(), kSegment);

    d.lab().host_restart();
    EXPECT_FALSE(d.lab().host_dead());
    EXPECT_FALSE(d.read(d.codes.bbt, 0, 0, d.codes.bbt_size));  // a handle from before: stale
    EXPECT_EQ(d.drive().requests(), k);
    d.reopen();
    EXPECT_FALSE(d.unlocked());
    EXPECT_EQ(d.download_held(), 0u);
    // The drive kept power: the mark not flushed is still there.
    EXPECT_EQ(d.model_state().grown_bad_blocks.size(), grown + 1);
    EXPECT_EQ(d.model_state().unflushed, 1u);
    EXPECT_TRUE(d.unlock());
    EXPECT_TRUE(d.read(d.codes.bbt, 0, 0, d.codes.bbt_size));
    // The fault fired once.
    EXPECT_EQ(cuts.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lab, PowerLoss, ::testing::Values(LabFamily::nvme, LabFamily::sata),
                         family_name);

// ---- NVMe: committed images, the controller reset ----

TEST(PowerLossNvme, ACommittedImageRunsFromThePowerOn) {
    const auto state = fresh_file("committed.json");
    Scenario s = load_builtin_scenario("nvme");
    // The image is saved by the time the power goes.
    s.drives[1].firmware->image_save_seconds = 0;
    {
        Lab lab(s);
        lab.set_cut_state_file(state);
        test::VendorClient c(lab);
        LabDrive& d = lab.drive("drive");
        // The commit (action 1: at the next reset) is the last request the drive takes.
        const Bytes image = lab_image::make("N1FW0300", test::pattern(8192));
        const std::uint64_t pages = (image.size() + 4095) / 4096;
        d.faults().add(
            cut_fault(FaultKind::power_cut, static_cast<unsigned>(d.requests() + pages + 1)));
        ASSERT_EQ(c.download(image, 1), 0);
        EXPECT_TRUE(d.dark());
        EXPECT_TRUE(d.family_firmware()->state().pending);
    }
    Lab lab(s, state);
    const auto& fw = lab.drive("drive").family_firmware()->state();
    EXPECT_EQ(fw.firmware_version, "N1FW0300");
    EXPECT_FALSE(fw.pending);
    EXPECT_EQ(fw.activations, 1u);
    EXPECT_TRUE(lab.drive("drive").present());
}

// A cut while the committed image is still being saved loses it: the drive starts in its
// loader, under the loader's model name, and refuses the user firmware's vendor commands.
// A firmware download and commit there, then the loader's reboot, run the image and give the
// user firmware its model name back.
TEST(PowerLossNvme, ACutDuringTheImageSaveLeavesTheLoaderWhichTakesTheImageBack) {
    InstantClock clock;  // the cut comes at once after the commit: within the save
    ClockOverride use_clock(clock);
    const auto state = fresh_file("saving.json");
    Scenario s = load_builtin_scenario("nvme");
    const std::string user_model = s.drives[1].identity.model;
    const Bytes image = lab_image::make("N1FW0300", test::pattern(8192));
    {
        Lab lab(s);
        lab.set_cut_state_file(state);
        test::VendorClient c(lab);
        LabDrive& d = lab.drive("drive");
        const std::uint64_t pages = (image.size() + 4095) / 4096;
        d.faults().add(
            cut_fault(FaultKind::power_cut, static_cast<unsigned>(d.requests() + pages + 1)));
        ASSERT_EQ(c.download(image, 1), 0);
        ASSERT_TRUE(d.dark());
    }
    Lab lab(s, state);
    LabDrive& d = lab.drive("drive");
    const auto& fw = d.family_firmware()->state();
    EXPECT_EQ(fw.service_mode, FirmwareMode::loader);
    EXPECT_EQ(d.state().identity.model, "N1_BootLoader");
    EXPECT_EQ(fw.firmware_version, "N1FW0102");
    EXPECT_FALSE(fw.pending);
    test::VendorClient c(lab);
    EXPECT_NE(c.unlock(), 0);

    ASSERT_EQ(c.download(image, 1), 0);
    ASSERT_EQ(c.control(0x03, 0, 0), 0);  // the loader's reboot
    EXPECT_EQ(fw.firmware_version, "N1FW0300");
    EXPECT_FALSE(fw.service_mode);
    EXPECT_EQ(d.state().identity.model, user_model);
}

TEST(PowerLossNvme, TheHostsBootActivatesACommittedImageAndFindsADriveThatLeft) {
    Lab lab(load_builtin_scenario("nvme"));
    LabDrive& d = lab.drive("drive");
    {
        test::VendorClient c(lab);
        ASSERT_EQ(c.download(lab_image::make("N1FW0300", test::pattern(4096)), 1), 0);
        d.faults().add(cut_fault(FaultKind::host_dies, static_cast<unsigned>(d.requests()) + 1));
        Bytes id(4096);
        EXPECT_EQ(test::admin(*lab.linux_kernel(), c.fd(), 0x06, 0, {1, 0, 0, 0, 0, 0}, id), 0);
        ASSERT_TRUE(lab.host_dead());
    }
    lab.host_restart();
    EXPECT_EQ(d.family_firmware()->state().firmware_version, "N1FW0300");
    EXPECT_TRUE(d.present());  // the reset's activation is no departure
    EXPECT_FALSE(d.state().running_image.empty());
    EXPECT_FALSE(d.state().pending_image);

    // A native drive that left (a vendor reboot) comes back only at a restart: the boot
    // enumerates it where it was.
    test::VendorClient c(lab);
    ASSERT_EQ(c.unlock(), 0);
    ASSERT_EQ(c.control(ov_code::reboot, 0, 0), 0);
    ASSERT_FALSE(d.present());
    lab.host_restart();
    EXPECT_TRUE(d.present());
    EXPECT_EQ(d.placement().node, "/dev/nvme0");
    test::VendorClient after(lab);
    EXPECT_EQ(after.unlock(), 0);
}

TEST(ControllerReset, DiscardsTheDownloadNotYetCommitted) {
    Lab lab(load_builtin_scenario("nvme"));
    auto k = lab.linux_kernel();
    test::VendorClient c(lab);
    Bytes page(4096, 0x5A);
    auto segment = [&] { return test::admin(*k, c.fd(), 0x11, 0, {1023, 0, 0, 0, 0, 0}, page); };
    ASSERT_EQ(segment(), 0);
    // A second run of the download meets the first one's segment...
    EXPECT_EQ(segment(), 0x4114);  // Overlapping Range
    // ...until the controller resets.
    ASSERT_EQ(k->write_file("/sys/class/nvme/nvme0/reset_controller", "1"), 0);
    EXPECT_TRUE(lab.drive("drive").state().segments.empty());
    EXPECT_EQ(segment(), 0);
    EXPECT_EQ(lab.drive("drive").state().segments.size(), 1u);
}

// ---- the request count, in each transport's unit ----

struct CountCase {
    const char* name;
    const char* scenario;
    // Sends requests to the drive under test; some the kernel refuses, which are not counted.
    std::function<void(Lab&)> work;
    std::uint64_t counted;
};

void nvme_identify_and_a_refused_one(Lab& lab) {
    auto k = lab.linux_kernel();
    test::VendorClient c(lab);
    Bytes id(4096);
    ASSERT_EQ(test::admin(*k, c.fd(), 0x06, 0, {1, 0, 0, 0, 0, 0}, id), 0);
    nvme_admin_cmd bad{};
    bad.opcode = 0x06;
    bad.data_len = 4096;  // and no buffer
    EXPECT_EQ(k->nvme_admin(c.fd(), bad), -EFAULT);
}

void bridge_tunnel(Lab& lab) {
    auto k = lab.linux_kernel();
    const int fd = k->open("/dev/sdb", O_RDWR);
    Bytes id(4096);
    // Command, data and completion: three SG_IO calls.
    ASSERT_EQ(test::tunnel(*k, fd, 0x06, {1, 0, 0, 0, 0, 0}, id, 1), 0);
}

void sat_identify(Lab& lab) {
    test::AtaClient c(lab);
    EXPECT_FALSE(c.identify().empty());
}

void cypress_identify(Lab& lab) {
    // The detach, the claim and the control transfers are not counted; the exchange is six
    // bulk transfers (wrapper, data, status, and the register read's three).
    auto host = test::linux_host(lab, 2);
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->soft_reset().done());
    EXPECT_EQ(test::identify(*host).size(), 512u);
}

void windows_pass_through(Lab& lab) {
    test::AtaClient c(lab, test::Via::windows_sptd);
    EXPECT_FALSE(c.identify().empty());
    // The adapter descriptor comes from the port driver, not the drive.
    auto io = lab.windows_io();
    const Handle h = io->open_device("\\\\.\\PHYSICALDRIVE1");
    Bytes q(12, 0);
    put_le<std::uint32_t>(q, 0, 1);  // StorageAdapterProperty
    Bytes desc(32, 0);
    EXPECT_EQ(io->ioctl(h, 0x2D1400, q, Buf(desc)), 0);
    io->close_device(h);
}

class RequestCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(RequestCount, CountsWhatReachesTheDrive) {
    Lab lab(load_builtin_scenario(GetParam().scenario));
    GetParam().work(lab);
    EXPECT_EQ(lab.drive("drive").requests(), GetParam().counted);
    EXPECT_EQ(lab.drive("system").requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lab, RequestCount,
    ::testing::Values(CountCase{"linux_nvme", "nvme", nvme_identify_and_a_refused_one, 1},
                      CountCase{"linux_bridge", "asm236x", bridge_tunnel, 3},
                      CountCase{"linux_sat", "sata", sat_identify, 1},
                      CountCase{"linux_cypress", "cypress", cypress_identify, 6},
                      CountCase{"windows_sptd", "sata", windows_pass_through, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestCount, ACutAfterNoRequestDarkensTheDriveBeforeTheFirst) {
    Scenario s = load_builtin_scenario("sata");
    s.drives.at(1).faults.push_back(cut_fault(FaultKind::power_cut, 0));
    Lab lab(s);
    auto k = lab.linux_kernel();
    const int fd = k->open("/dev/sdb", O_RDWR);
    ASSERT_GE(fd, 3);  // an open is no request
    Bytes inquiry(36);
    EXPECT_EQ(test::sg(*k, fd, {0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, inquiry).ret, -ENODEV);
    EXPECT_TRUE(lab.drive("drive").dark());
    EXPECT_EQ(lab.drive("drive").requests(), 0u);
}

// ---- the activation's version range ----

struct RangeCase {
    const char* name;
    bool drops;
    const char* from;
    const char* to;
    const char* running;
    bool dropped;
};

class ActivationRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ActivationRange, DropsTheGrownTableOnlyOverAVersionInTheRange) {
    const RangeCase& c = GetParam();
    DriveModelSpec description;
    description.firmware_version = c.running;
    description.grown_bad_blocks = {{0, 1, 17}, {3, 0, 41}};
    description.activation_drops_grown_bad_blocks = c.drops;
    description.activation_from = c.from;
    description.activation_to = c.to;
    DriveModelState state;
    DriveModel model(description, state);
    model.activate("N1FW0200");
    EXPECT_EQ(state.firmware_version, "N1FW0200");
    EXPECT_EQ(state.grown_bad_blocks.empty(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Lab, ActivationRange,
    ::testing::Values(RangeCase{"no_range", true, "", "", "N1FW0200", true},
                      RangeCase{"inside", true, "N1FW0000", "N1FW0199", "N1FW0102", true},
                      RangeCase{"at_from", true, "N1FW0100", "N1FW0199", "N1FW0100", true},
                      RangeCase{"at_to", true, "N1FW0000", "N1FW0199", "N1FW0199", true},
                      RangeCase{"above", true, "N1FW0000", "N1FW0199", "N1FW0200", false},
                      RangeCase{"below", true, "N1FW0100", "N1FW0199", "N1FW0099", false},
                      RangeCase{"from_only", true, "N1FW0100", "", "N1FW9999", true},
                      RangeCase{"to_only_above", true, "", "N1FW0199", "N1FW0200", false},
                      RangeCase{"not_asked", false, "", "", "N1FW0102", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ActivationRange, TheBuiltInScenarioKeepsTheTableOnAReflash) {
    Lab lab(load_builtin_scenario("sata-moves"));
    LabDrive& d = lab.drive("drive");
    auto k = lab.linux_kernel();
    auto rescan_twice = [&] {
        k->write_file("/sys/class/scsi_host/host0/scan", "- - -");
        k->write_file("/sys/class/scsi_host/host0/scan", "- - -");
    };
    {
        test::AtaClient c(lab);
        ASSERT_TRUE(c.download(lab_image::make("S1FW0110", test::pattern(1000))));
    }
    EXPECT_TRUE(d.sata_firmware()->state().grown_bad_blocks.empty());
    rescan_twice();
    ASSERT_TRUE(d.present());
    test::AtaClient c(lab, test::Via::linux_sg, "/dev/sdc");
    ASSERT_TRUE(c.unlock());
    ASSERT_TRUE(c.control(mx_code::mark_bad_block, 0, mark_of(4, 0, 88) | kFlush).ok);
    ASSERT_TRUE(c.download(lab_image::make("S1FW0110", test::pattern(1000))));
    EXPECT_EQ(d.sata_firmware()->state().activations, 2u);
    EXPECT_EQ(d.sata_firmware()->state().grown_bad_blocks,
              (std::vector<BadBlock>{BadBlock{4, 0, 88}}));
}

}  // namespace
}  // namespace ssd::lab
