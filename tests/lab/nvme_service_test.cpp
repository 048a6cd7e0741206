// The NVMe-family service images (boot, loader, diagnostic) from the drive's side: hand-built
// vendor commands through the lab's Linux kernel, what each image takes and refuses, and what
// it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/lab_firmware_image.hpp"
#include "lab/scenario_json.hpp"
#include "tests/lab/lab_fixture.hpp"
#include "tests/lab/vendor_client.hpp"

namespace ssd::lab {
namespace {

// The same refusal status as in the family tests; every service image refuses with it.
constexpr int kServiceRefused = 0x4002;

// Reads a little-endian 32-bit field at byte offset `at`.
std::uint32_t service_u32(const Bytes& b, std::size_t at) {
    return get_le<std::uint32_t>(b, at);
}

// A system disk and one native drive running `mode`, with a grown bad block, pin words and a
// panic image with a log.
Scenario service_scenario(FirmwareMode mode) {
    // The system disk first, so the service drive is always s.drives[1].
    Scenario s;
    DriveSpec system;
    system.id = "system";
    system.attach = Attach::sata;
    system.system_disk = true;
    s.drives.push_back(system);
    DriveSpec d;
    d.id = "drive";
    d.identity.serial = "N1SVC0001";
    // The boot and loader models differ only in name; the boot test renames the drive and reads
    // the model back through identify.
    d.identity.model = mode == FirmwareMode::loader ? "N1_BootLoader 1TB" : "N1_Boot 1TB";
    NvmeFirmwareSpec f;
    f.mode = mode;
    // With 64 blocks, a format's erase touches every block once, giving pec[0] == 1.
    f.geometry.block_number = 64;
    // One grown bad block lets a kept format keep it and a plain format drop it.
    f.grown_bad_blocks = {{1, 0, 9}};
    // The two pin words come back at bytes 0 and 4 of the 0x07 sub 11 read.
    f.pins = {0xB007B007, 0x5EED0002};
    f.panic.emplace();
    PanicSection log;
    log.type = 4;
    const std::string text = "loader panic: nand timeout\n";
    log.data.assign(text.begin(), text.end());
    f.panic->sections = {log};
    d.firmware = f;
    s.drives.push_back(d);
    return s;
}

// Returns a zero-filled buffer of `size` bytes with the text copied to its start; text.size() must
// not exceed size, and any NUL after the text comes from the zero fill.
Bytes text_buffer(const std::string& text, std::size_t size) {
    Bytes b(size, 0);
    std::memcpy(b.data(), text.data(), text.size());
    return b;
}

// ---- what each image takes ----

TEST(NvmeService, EachImageTakesItsOwnCommandsAndRefusesTheRest) {
    // R reads, W writes a zero buffer of the given length, and C sends a control command without
    // data.
    enum Dir { R, W, C };
    struct Cmd {
        const char* what;
        Dir dir;
        std::uint8_t code, sub;
        std::uint64_t lba;
        std::size_t length;
        const char* taken_by;  // the images that complete it: b boot, l loader, d diag
    };
    // Lengths and subs matter as much as codes: the same code with another length or sub is
    // refused by every image.
    const Cmd cmds[] = {
        {"identity in a sector", W, 0x06, 1, 0, 512, "b"},
        {"identity in a page", W, 0x06, 2, 0, 4096, "b"},
        {"identity of another length", W, 0x06, 1, 0, 1024, ""},
        {"vendor id", W, 0x06, 3, 0, 512, ""},
        {"OPAL chunk", W, 0x29, 0, 0, 16384, "bl"},
        {"OPAL chunk of 8 KiB", W, 0x29, 0, 0, 8192, ""},
        {"OPAL sub-command 1", W, 0x29, 1, 0, 16384, ""},
        {"delete 7", C, 0x20, 7, 0, 0, "b"},
        {"delete 8", C, 0x20, 8, 0, 0, ""},
        {"format, keep", C, 0x04, 1, 0, 0, "bl"},
        {"format sub-command 2", C, 0x04, 2, 0, 0, ""},
        {"pin words", R, 0x07, 11, 0, 512, "bl"},
        {"device information", R, 0x07, 3, 0, 4096, ""},
        {"panic size in a sector", R, 0x0E, 0, 0, 512, "l"},
        {"panic size in a page", R, 0x0E, 0, 0, 4096, "l"},
        {"panic size in 100 bytes", R, 0x0E, 0, 0, 100, ""},
        {"self-test request", W, 0x11, 1, 0, 512, "d"},
        {"self-test request in a page", W, 0x11, 1, 0, 4096, ""},
        {"DIAG_INFO", R, 0x11, 2, 0, 512, "d"},
        {"clean SMART", C, 0x11, 0, 0, 0, ""},
        {"lock probe", W, 0x0C, 0, 0, 4096, ""},
        {"unlock challenge", R, 0x0B, 0, 0, 4096, ""},
        {"bad-block table", R, 0xE0, 0, 0, 65536, ""},
        {"mark bad block", C, 0x7C, 0, 0, 0, ""},
    };
    // No taken_by string holds 'v', so the virgin image must refuse every listed command.
    for (auto [mode, letter] : {std::pair{FirmwareMode::boot, 'b'},
                                {FirmwareMode::loader, 'l'},
                                {FirmwareMode::diag, 'd'},
                                {FirmwareMode::virgin, 'v'}}) {
        // Each mode gets a fresh lab, so no state from one image's run leaks into the next.
        Lab lab(service_scenario(mode));
        test::VendorClient c(lab);
        for (const Cmd& k : cmds) {
            SCOPED_TRACE(std::string(1, letter) + ": " + k.what);
            // An empty taken_by string contains no letter, so those commands expect refusal from
            // all four images.
            const int expected = std::strchr(k.taken_by, letter) ? 0 : kServiceRefused;
            const int got = k.dir == R   ? c.read(k.code, k.sub, k.lba, k.length).status
                            : k.dir == W ? c.write(k.code, k.sub, k.lba, Bytes(k.length, 0))
                                         : c.control(k.code, k.sub, k.lba);
            EXPECT_EQ(got, expected);
        }
        // The reboot last: it takes the drive off the bus.
        SCOPED_TRACE(std::string(1, letter) + ": reboot");
        // Every image but virgin completes the reboot.
        EXPECT_EQ(c.control(0x03, 0, 0), letter == 'v' ? kServiceRefused : 0);
    }
}

// ---- boot ----

TEST(NvmeService, BootIdentityDeletionAndFormatChangeTheDriveAsTheUserFirmwareDoes) {
    Lab lab(service_scenario(FirmwareMode::boot));
    LabDrive& d = lab.drive("drive");
    test::VendorClient c(lab);
    // Sub 1 takes the model in a 512-byte sector and sub 2 the serial in a 4096-byte page.
    ASSERT_EQ(c.write(0x06, 1, 0, text_buffer("N1_Boot RENAMED", 512)), 0);
    ASSERT_EQ(c.write(0x06, 2, 0, text_buffer("N1SVC0002", 4096)), 0);
    Bytes id(4096);
    // Identify controller holds the model at bytes 24 to 63; the first 15 bytes are the new name.
    ASSERT_EQ(test::admin(*lab.linux_kernel(), c.fd(), 0x06, 0, {1, 0, 0, 0, 0, 0}, id), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data()) + 24, 15), "N1_Boot RENAMED");
    EXPECT_EQ(d.state().identity.serial, "N1SVC0002");

    // Deletions are recorded in the order sent, not sorted.
    for (std::uint8_t sub : {7, 13, 0, 1})
        ASSERT_EQ(c.control(0x20, sub, 0), 0);
    // A reference into firmware state, so later checks see the effects of later commands.
    const auto& s = d.family_firmware()->state();
    EXPECT_EQ(s.deleted_files, (std::vector<std::uint8_t>{7, 13, 0, 1}));

    ASSERT_EQ(c.control(0x04, 1, 0), 0);  // keeps the grown bad blocks
    EXPECT_EQ(s.grown_bad_blocks.size(), 1u);
    ASSERT_EQ(c.control(0x04, 0, 0), 0);
    EXPECT_TRUE(s.grown_bad_blocks.empty());
    // Both formats count, kept or not.
    EXPECT_EQ(s.formats, 2u);
    EXPECT_EQ(s.pec[0], 1);  // every block erased once
}

TEST(NvmeService, PinWordsComeFromTheScenario) {
    for (FirmwareMode mode : {FirmwareMode::boot, FirmwareMode::loader}) {
        Lab lab(service_scenario(mode));
        test::VendorClient c(lab);
        // Each read of the pin words adds one to pin_reads.
        const auto r = c.read(0x07, 11, 0, 512);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(service_u32(r.data, 0), 0xB007B007u);
        EXPECT_EQ(service_u32(r.data, 4), 0x5EED0002u);
        // 504 = 512 - 8: everything after the two words is zero.
        EXPECT_EQ(std::count(r.data.begin() + 8, r.data.end(), 0), 504);
        EXPECT_EQ(lab.drive("drive").family_firmware()->state().pin_reads, 1u);
    }
    // The built-in scenarios: a recognisable virgin pin, and the loader's own vendor pin.
    Lab boot(load_builtin_scenario("boot"));
    EXPECT_EQ(service_u32(test::VendorClient(boot).read(0x07, 11, 0, 512).data, 0), 1u);
    Lab loader(load_builtin_scenario("loader"));
    EXPECT_EQ(service_u32(test::VendorClient(loader).read(0x07, 11, 0, 512).data, 4), 2u);
}

TEST(NvmeService, OpalChunksMustFollowEachOtherFromLbaZero) {
    Lab lab(service_scenario(FirmwareMode::boot));
    test::VendorClient c(lab);
    const auto& s = lab.drive("drive").family_firmware()->state();
    // Three chunks of 16384 bytes; 16384 / 512 = 32 sectors, so chunk i belongs at lba 32 * i.
    const Bytes image = test::pattern(3 * 16384);
    auto chunk = [&](std::size_t i) {
        return Bytes(image.begin() + static_cast<long>(i * 16384),
                     image.begin() + static_cast<long>((i + 1) * 16384));
    };
    EXPECT_EQ(c.write(0x29, 0, 32, chunk(0)), kServiceRefused);  // nothing open to continue
    ASSERT_EQ(c.write(0x29, 0, 0, chunk(0)), 0);
    ASSERT_EQ(c.write(0x29, 0, 32, chunk(1)), 0);
    EXPECT_EQ(c.write(0x29, 0, 32, chunk(1)), kServiceRefused);  // written already
    // The next chunk is due at lba 64; 96 skips one.
    EXPECT_EQ(c.write(0x29, 0, 96, chunk(2)), kServiceRefused);  // a hole
    ASSERT_EQ(s.burns.size(), 1u);
    EXPECT_EQ(s.burns[0].chunks, (std::vector<BurnChunk>{{0, 16384, false}, {32, 16384, false}}));
    EXPECT_TRUE(std::equal(s.burns[0].image.begin(), s.burns[0].image.end(), image.begin()));
    // The size counts only the two accepted chunks, and the digest covers the same first 32768
    // bytes.
    EXPECT_EQ(s.burns[0].size, 32768u);
    EXPECT_EQ(s.burns[0].digest, burn_digest(CBuf(image).first(32768)));

    // A chunk at 0 begins another image.
    ASSERT_EQ(c.write(0x29, 0, 0, chunk(2)), 0);
    ASSERT_EQ(s.burns.size(), 2u);
    EXPECT_EQ(s.burns[1].size, 16384u);
}

// ---- reboot and firmware download ----

TEST(NvmeService, ADownloadCommittedInABootImageRunsAfterItsReboot) {
    for (FirmwareMode mode : {FirmwareMode::boot, FirmwareMode::loader}) {
        Scenario sc = service_scenario(mode);
        // With after_rescans the drive leaves the bus at reboot and comes back only when the host
        // rescans PCI.
        sc.drives[1].relocation.returns = Relocation::Returns::after_rescans;
        Lab lab(sc);
        LabDrive& d = lab.drive("drive");
        test::VendorClient c(lab);
        const Bytes image = lab_image::make("N1FW0300", test::pattern(20000));
        // The committed image waits as pending_image; a burn is opened next so the reboot can be
        // seen to close it.
        ASSERT_EQ(c.download(image), 0);
        ASSERT_TRUE(d.state().pending_image);
        ASSERT_EQ(c.write(0x29, 0, 0, Bytes(16384, 1)), 0);
        ASSERT_EQ(c.control(0x03, 0, 0), 0);
        const auto& s = d.family_firmware()->state();
        EXPECT_EQ(s.reboots, 1u);
        EXPECT_EQ(s.firmware_version, "N1FW0300");
        // The reboot makes the downloaded bytes the running image and brings the version with
        // them.
        EXPECT_TRUE(std::equal(image.begin(), image.end(), d.state().running_image.begin()));
        EXPECT_FALSE(d.present());  // off the bus until the host rescans (this scenario's rule)
        EXPECT_EQ(lab.linux_kernel()->write_file("/sys/bus/pci/rescan", "1"), 0);
        ASSERT_TRUE(d.present());
        // The restart closed the OPAL burn.
        test::VendorClient back(lab);
        // A new client opens the returned drive; continuing the old burn at lba 32 is refused.
        EXPECT_EQ(back.write(0x29, 0, 32, Bytes(16384, 2)), kServiceRefused);
    }
}

TEST(NvmeService, AFaultRefusesOneDeletionAndLeavesTheOthers) {
    Scenario s = service_scenario(FirmwareMode::boot);
    FaultMatch m;
    // Per the checks below, this match catches only the deletion with sub 13.
    m.vendor_feature = 0x200D;
    s.drives[1].faults.push_back(refused_fault(m, 0));
    Lab lab(s);
    test::VendorClient c(lab);
    EXPECT_EQ(c.control(0x20, 7, 0), 0);
    EXPECT_EQ(c.control(0x20, 13, 0), kServiceRefused);
    EXPECT_EQ(c.control(0x20, 0, 0), 0);
    // The refused deletion is not recorded; 7 and 0 keep their order.
    EXPECT_EQ(lab.drive("drive").family_firmware()->state().deleted_files,
              (std::vector<std::uint8_t>{7, 0}));
}

// ---- loader ----

TEST(NvmeService, LoaderPanicImageComesInSectorsWithItsLog) {
    Lab lab(load_builtin_scenario("loader"));
    test::VendorClient c(lab);
    // The size is read in a single 512-byte sector.
    const auto size = c.read(0x0E, 0, 0, 512);
    ASSERT_EQ(size.status, 0);
    const std::uint32_t n = service_u32(size.data, 0);
    // More than 4096 bytes, so the loop below needs several reads.
    ASSERT_GT(n, 4096u);
    Bytes image;
    // Each step reads 4096 bytes, 8 sectors, and advances the lba by 8; for n = 5000 it reads at
    // sectors 0 and 8, 8192 bytes, and stops at sector 16.
    for (std::uint64_t sector = 0; sector * 512 < n; sector += 8) {
        const auto r = c.read(0x0E, 1, sector, 4096);
        ASSERT_EQ(r.status, 0);
        image.insert(image.end(), r.data.begin(), r.data.end());
    }
    // Cuts the zero padding of the last read down to the reported size.
    image.resize(n);
    // The section table at 64 names a log section (type 4) whose text is the loader's.
    const std::uint32_t sections = service_u32(image, 20);
    bool found = false;
    // Section entries are 20 bytes from the table offset at 24: type at +0, data offset at +8,
    // size at +12.
    for (std::uint32_t i = 0; i < sections; ++i) {
        const std::size_t at = service_u32(image, 24) + 20 * i;
        if (service_u32(image, at) != 4) continue;
        const std::string text(
            reinterpret_cast<const char*>(image.data()) + service_u32(image, at + 8),
            service_u32(image, at + 12));
        // Each log section overwrites found, so the last type-4 section decides.
        found = text.rfind("loader:", 0) == 0;
    }
    EXPECT_TRUE(found);
}

// ---- diag ----

TEST(NvmeService, DiagKeepsTheRequestAndReportsDiagInfoAtItsOffsets) {
    // The nand id is given as hex bytes, and each details entry has four values, stored one byte
    // each in the record.
    const std::string json = R"({"drives": [
        {"attach": "sata", "system_disk": true},
        {"id": "drive", "attach": "nvme", "firmware": {"mode": "diag", "diag": {
            "magic": "0x11223344", "progress": 55, "status": 2, "error": 7,
            "dram": {"status": 1, "error": 3, "capacity": 2048},
            "nor": {"id": "0xC84017"},
            "nand": {"id": "98 3c 98 b3 76 72 51 00", "dies": 1000, "capacity": 1024,
                     "details": [[0, 0, 0, 0], [1, 1, 0, 9]]}}}}]})";
    Lab lab(parse_scenario(json, "t.json"));
    test::VendorClient c(lab);
    Bytes request(512, 0);
    // The request sets 32-bit words at 0 and 8; the diag image keeps it byte for byte in
    // diag_requests.
    put_le<std::uint32_t>(request, 0, 1);
    put_le<std::uint32_t>(request, 8, 1);
    ASSERT_EQ(c.write(0x11, 1, 0, request), 0);
    EXPECT_EQ(lab.drive("drive").family_firmware()->state().diag_requests,
              std::vector<Bytes>{request});

    // Sub 2 reads DIAG_INFO in a 512-byte sector.
    const auto r = c.read(0x11, 2, 0, 512);
    ASSERT_EQ(r.status, 0);
    const Bytes& b = r.data;
    EXPECT_EQ(service_u32(b, 0), 0x11223344u);
    EXPECT_EQ(service_u32(b, 16), 55u);  // progress
    EXPECT_EQ(service_u32(b, 20), 2u);   // status
    EXPECT_EQ(service_u32(b, 24), 7u);   // error
    EXPECT_EQ(service_u32(b, 28), 1u);   // dramStatus
    EXPECT_EQ(service_u32(b, 32), 3u);   // dramError
    EXPECT_EQ(service_u32(b, 40), 2048u);
    EXPECT_EQ(service_u32(b, 60), 0xC84017u);  // norID
    EXPECT_EQ(b[80], 0x98);                    // nandID
    EXPECT_EQ(b[86], 0x51);
    EXPECT_EQ(service_u32(b, 88), 1000u);  // nandDies, past the 104 entries the record holds
    EXPECT_EQ(service_u32(b, 92), 1024u);
    // The entry [1, 1, 0, 9] packs one value per byte, first in the lowest: bytes 01 01 00 09 read
    // little-endian as 0x09000101; the all-zero first entry leaves offset 96 at 0.
    EXPECT_EQ(service_u32(b, 100), 0x09000101u);  // die 1, channel 1, device 0, error 9
    // Zero right after the last given detail.
    EXPECT_EQ(service_u32(b, 104), 0u);
}

TEST(NvmeService, ScenarioKeysOfTheServiceImagesRejectBadValues) {
    // Rejected: three pins, a pin above 32 bits, a nine-byte nand id, a details entry of three
    // values, an entry value of 256, the unknown dram key "speed", and an "mst" object.
    const char* bad[] = {
        R"({"pins": [1, 2, 3]})",
        R"({"pins": [1, "0x100000000"]})",
        R"({"diag": {"nand": {"id": "000102030405060708"}}})",
        R"({"diag": {"nand": {"details": [[0, 0, 0]]}}})",
        R"({"diag": {"nand": {"details": [[0, 0, 0, 256]]}}})",
        R"({"diag": {"dram": {"speed": 1}}})",
        R"({"mst": {}})",  // the test image is the SATA family's
    };
    for (const char* firmware : bad) {
        SCOPED_TRACE(firmware);
        // Each bad value becomes the drive's "firmware" object inside an otherwise valid scenario.
        const std::string json = std::string(R"({"drives": [
            {"attach": "sata", "system_disk": true},
            {"id": "drive", "attach": "nvme", "firmware": )") +
                                 firmware + "}]}";
        EXPECT_THROW(parse_scenario(json, "t.json"), scenario_error);
    }
    // 105 entries, one more than the 104 the record holds.
    std::string many = R"({"diag": {"nand": {"details": [)";
    for (int i = 0; i < 105; ++i)
        many += std::string(i ? "," : "") + "[0, 0, 0, 0]";
    many += "]}}}";
    EXPECT_THROW(parse_scenario(R"({"drives": [{"attach": "sata", "system_disk": true},
        {"id": "drive", "attach": "nvme", "firmware": )" +
                                    many + "}]}",
                                "t.json"),
                 scenario_error);
}

TEST(NvmeService, ASavedLabKeepsTheBurnsAndReboots) {
    const auto file = std::filesystem::path(::testing::TempDir()) / "nvme-service-state.json";
    // Removing the file first keeps a state left by another run from being loaded.
    std::filesystem::remove(file);
    const Scenario s = load_builtin_scenario("boot");
    std::uint64_t digest = 0;
    {
        // The inner scope ends this lab before the restarted one opens the same file.
        Lab lab(s, file);
        test::VendorClient c(lab);
        ASSERT_EQ(c.write(0x29, 0, 0, test::pattern(16384)), 0);
        ASSERT_EQ(c.write(0x29, 0, 32, test::pattern(16384)), 0);
        // The reboot closes the burn after two chunks; the saved state keeps it as a single burn.
        ASSERT_EQ(c.control(0x03, 0, 0), 0);
        digest = lab.drive("drive").family_firmware()->state().burns[0].digest;
        // The state is saved explicitly, before the lab goes out of scope.
        lab.save_state(file);
    }
    // The same scenario with the saved file brings back burns, their chunks and digest, and the
    // reboot count.
    Lab restarted(s, file);
    const auto& st = restarted.drive("drive").family_firmware()->state();
    ASSERT_EQ(st.burns.size(), 1u);
    EXPECT_EQ(st.burns[0].size, 32768u);
    EXPECT_EQ(st.burns[0].digest, digest);
    EXPECT_EQ(st.burns[0].chunks.size(), 2u);
    EXPECT_EQ(st.reboots, 1u);
}

}  // namespace
}  // namespace ssd::lab
