// The SATA-family service images (boot, loader, diagnostic, media self-test) from the drive's
// side: hand-built ATA PASS-THROUGH (16) blocks through the lab's kernels, what each image takes
// and refuses, and what it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "lab/scenario_json.hpp"
#include "tests/lab/ata_client.hpp"
#include "tests/lab/lab_fixture.hpp"

namespace ssd::lab {
namespace {

using test::AtaClient;
using test::AtaResult;
using test::Via;

// Tests the SATA-family service images (boot, loader, diagnostic and media self-test) by sending
// vendor ATA commands through AtaClient. Each test checks which commands an image takes or aborts
// and what its firmware state keeps. A table test runs one list of commands against every builtin
// service scenario. Fixtures and further tests cover boot burns in chunks, identity writes,
// deletions, formats and reboots, the loader's pin words and panic image, the diagnostic and MST
// records, and state saved to a file. Burns go in chunks of at most 64 KiB, addressed by sector
// LBA, and kLast (bit 26 of the LBA) marks a burn's final chunk.
constexpr std::uint64_t kLast = 1ull << 26;

std::uint32_t u32(const Bytes& b, std::size_t at) {
    return get_le<std::uint32_t>(b, at);
}

// Copies n bytes starting at from; the caller keeps from + n within b.
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// Asks the Linux kernel to rescan host0 on every channel, target and LUN, and returns true when
// the write returns 0.
bool rescan(Lab& lab) {
    return lab.linux_kernel()->write_file("/sys/class/scsi_host/host0/scan", "- - -") == 0;
}

// ---- what each image takes ----

TEST(SataService, EachImageTakesItsOwnCommandsAndAbortsTheRest) {
    enum Dir { R, W, C };
    struct Cmd {
        const char* what;
        Dir dir;
        std::uint8_t code, sub;
        std::uint64_t lba;
        std::size_t length;
        const char* taken_by;  // b boot, l loader, d diag, m mst
    };
    // An empty taken_by means every image aborts the command, and the near-miss rows differ from a
    // taken row only in subcommand or length.
    const Cmd cmds[] = {
        {"identity", W, 0x07, 1, 0, 512, "b"},
        {"identity in two sectors", W, 0x07, 1, 0, 1024, ""},
        {"identity sub-command 3", W, 0x07, 3, 0, 512, ""},
        {"one-chunk firmware burn", W, 0x02, 5, kLast, 512, "b"},
        {"burn of sub-command 2", W, 0x02, 2, kLast, 512, ""},
        {"delete 9", C, 0x04, 9, 0, 0, "bm"},
        {"delete 3", C, 0x04, 3, 0, 0, ""},
        {"format, keep", C, 0x09, 1, 0, 0, "bl"},
        {"format sub-command 2", C, 0x09, 2, 0, 0, ""},
        {"pin words", R, 0x01, 11, 0, 512, "bl"},
        {"firmware version text", R, 0x01, 3, 0, 512, ""},
        {"panic size", R, 0x13, 0, 0, 512, "l"},
        {"self-test request", W, 0x11, 1, 0, 512, "d"},
        {"DIAG_INFO", R, 0x11, 2, 0, 512, "d"},
        {"MST_INFO", R, 0x11, 0, 0, 512, "m"},
        {"report text size", R, 0x11, 3, 0, 512, ""},
        {"MST_CFG", W, 0x10, 0, 0, 512, "m"},
        {"MST start", C, 0x12, 3, 0, 0, "m"},
        {"MST clean-up", C, 0x12, 4, 0, 0, "m"},
        {"test control 5", C, 0x12, 5, 0, 0, ""},
        {"lock probe", W, 0x2F, 0, 0, 512, ""},
        {"unlock challenge", R, 0x2E, 0, 0, 512, ""},
        {"set speed", C, 0x59, 0, 1, 0, ""},
    };
    for (const char* scenario :
         {"sata-boot", "sata-loader", "sata-diag", "sata-mst", "sata-virgin"}) {
        // The sixth character of the name is b, l, d or m for the four service scenarios. The
        // virgin image maps to v, which appears in no taken_by, so it aborts every command.
        const char letter = std::strcmp(scenario, "sata-virgin") == 0 ? 'v' : scenario[5];
        Lab lab(load_builtin_scenario(scenario));
        // Through the Windows port driver, which passes SET FEATURES 03h on.
        AtaClient c(lab, Via::windows_sptd);
        for (const Cmd& k : cmds) {
            SCOPED_TRACE(std::string(scenario) + ": " + k.what);
            const bool taken = std::strchr(k.taken_by, letter) != nullptr;
            const AtaResult r = k.dir == R   ? c.read(k.code, k.sub, k.lba, k.length)
                                : k.dir == W ? c.write(k.code, k.sub, k.lba, Bytes(k.length, 0))
                                             : c.control(k.code, k.sub, k.lba);
            EXPECT_EQ(r.ok, taken);
            if (!taken) {
                // Every abort carries status 0x51.
                EXPECT_EQ(r.status, 0x51);
            }
        }
        SCOPED_TRACE(scenario);
        EXPECT_EQ(c.run(0xEF, 0x03, 0, 0, {}, true).ok, letter != 'v');
        // The reboot last: it takes the drive off the bus. The loader has none.
        EXPECT_EQ(c.control(0x03, 0, 0).ok, std::strchr("bdm", letter) != nullptr);
    }
}

// ---- boot: burns ----

class SataBoot : public ::testing::Test {
  protected:
    Lab lab{load_builtin_scenario("sata-boot")};
    LabDrive& drive = lab.drive("drive");
    // s refers to live firmware state, so later reads see the changes each command makes.
    const SataFirmwareState& s = drive.sata_firmware()->state();
    AtaClient c{lab};
};

TEST_F(SataBoot, AnImageInTwoChunksIsStoredWholeOnItsLastChunk) {
    // 70000 bytes padded to 70144, 137 sectors, go as 65536 bytes at LBA 0 and then 4608 bytes at
    // LBA 128 with kLast set.
    Bytes image = test::pattern(70000);
    image.resize(70144, 0);  // whole sectors
    ASSERT_TRUE(c.write(0x02, 5, 0, slice(image, 0, 65536)).ok);
    // Until the last chunk arrives, the burn stays open and nothing is stored.
    ASSERT_TRUE(s.open_burn);
    EXPECT_TRUE(s.burns.empty());
    ASSERT_TRUE(c.write(0x02, 5, kLast + 128, slice(image, 65536, 4608)).ok);
    EXPECT_FALSE(s.open_burn);
    const Burn* b = stored_burn(s, 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->image, image);
    EXPECT_EQ(b->size, 70144u);
    // Each chunk records its LBA without the kLast bit, its byte length and whether it was the
    // last chunk.
    EXPECT_EQ(b->chunks, (std::vector<BurnChunk>{{0, 65536, false}, {128, 4608, true}}));
    EXPECT_EQ(b->digest, burn_digest(image));
    EXPECT_EQ(stored_burn(s, 1), nullptr);

    // An image of exactly one full chunk.
    const Bytes loader = test::pattern(65536);
    // A single chunk with kLast set opens and closes a burn in one write, and it is stored beside
    // burn 5.
    ASSERT_TRUE(c.write(0x02, 1, kLast, loader).ok);
    ASSERT_NE(stored_burn(s, 1), nullptr);
    EXPECT_EQ(stored_burn(s, 1)->image, loader);
    EXPECT_EQ(s.burns.size(), 2u);
}

TEST_F(SataBoot, ChunksOutOfPlaceAreAborted) {
    const Bytes chunk = test::pattern(65536);
    EXPECT_FALSE(c.write(0x02, 5, 128, chunk).ok);  // nothing open to continue
    ASSERT_TRUE(c.write(0x02, 7, 0, chunk).ok);
    EXPECT_FALSE(c.write(0x02, 7, 64, chunk).ok);   // not where the last one ended
    EXPECT_FALSE(c.write(0x02, 7, 256, chunk).ok);  // a hole
    EXPECT_FALSE(c.write(0x02, 4, 0, chunk).ok);    // another burn while this one is open
    EXPECT_FALSE(c.write(0x02, 7, 128 | 1ull << 27, chunk).ok);  // a bit past the last mark
    Bytes big = test::pattern(66048);
    EXPECT_FALSE(c.write(0x02, 7, 128, big).ok);  // more than 64 KiB
    // The refused writes leave the open burn as its first chunk made it: 65536 bytes.
    ASSERT_TRUE(s.open_burn);
    EXPECT_EQ(s.open_burn->size, 65536u);

    // A chunk at 0 begins the burn again.
    ASSERT_TRUE(c.write(0x02, 7, 0, Bytes(4096, 7)).ok);
    // kLast + 8 continues right after the 4096-byte first chunk (8 sectors), so the stored size is
    // 4096 + 512 = 4608.
    ASSERT_TRUE(c.write(0x02, 7, kLast + 8, Bytes(512, 8)).ok);
    ASSERT_NE(stored_burn(s, 7), nullptr);
    EXPECT_EQ(stored_burn(s, 7)->size, 4608u);
    EXPECT_EQ(stored_burn(s, 7)->image[0], 7);
}

// ---- boot: identity, deletion, format, reboot ----

TEST_F(SataBoot, IdentityDeletionFormatAndRebootChangeTheDrive) {
    Bytes model(512, 0);
    const std::string text = "ORVANTIS Boot RENAMED   ";
    for (std::size_t i = 0; i < text.size(); ++i)
        model[i ^ 1] = static_cast<std::uint8_t>(text[i]);
    // The model goes in as an ATA string, and the identity keeps the swapped-back text at its
    // start.
    ASSERT_TRUE(c.write(0x07, 1, 0, model).ok);
    EXPECT_EQ(drive.ata()->identity().model.rfind("ORVANTIS Boot RENAMED", 0), 0u);

    // Each listed subcommand deletes, including 0 and 1, and deletions are recorded in the order
    // they are sent.
    for (std::uint8_t sub : {7, 13, 0, 1, 9})
        ASSERT_TRUE(c.control(0x04, sub, 0).ok);
    EXPECT_EQ(s.deleted_files, (std::vector<std::uint8_t>{7, 13, 0, 1, 9}));

    const auto grown = s.grown_bad_blocks.size();
    // Format subcommand 1 keeps the grown blocks, while subcommand 0 clears them; both count as
    // formats.
    ASSERT_TRUE(c.control(0x09, 1, 0).ok);
    EXPECT_EQ(s.grown_bad_blocks.size(), grown);
    ASSERT_TRUE(c.control(0x09, 0, 0).ok);
    EXPECT_TRUE(s.grown_bad_blocks.empty());
    EXPECT_EQ(s.formats, 2u);

    // Opens a burn with one chunk that is not the last, so the reboot has a half burn to drop.
    ASSERT_TRUE(c.write(0x02, 5, 0, Bytes(512, 1)).ok);
    ASSERT_TRUE(c.control(0x03, 0, 0).ok);
    EXPECT_EQ(s.reboots, 1u);
    EXPECT_FALSE(s.open_burn);  // the restart dropped the half burn
    EXPECT_FALSE(drive.present());
    ASSERT_TRUE(rescan(lab));
    EXPECT_TRUE(drive.present());
}

TEST(SataService, AFaultAbortsOneDeletionAndLeavesTheOthers) {
    Scenario sc = load_builtin_scenario("sata-boot");
    // The feature word is code << 8 | subcommand: 0x040D and 0x0409 match DELETE FILE 13 and 9,
    // which then abort and are left out of deleted_files.
    for (std::uint16_t feature : {0x040D, 0x0409}) {
        Fault f;
        f.kind = FaultKind::ata_status;
        f.match.vendor_feature = feature;
        f.times = 0;
        sc.drives[1].faults.push_back(f);
    }
    Lab lab(sc);
    AtaClient c(lab);
    for (auto [sub, ok] : {std::pair{7, true}, {13, false}, {0, true}, {1, true}, {9, false}}) {
        SCOPED_TRACE(sub);
        EXPECT_EQ(c.control(0x04, static_cast<std::uint8_t>(sub), 0).ok, ok);
    }
    EXPECT_EQ(lab.drive("drive").sata_firmware()->state().deleted_files,
              (std::vector<std::uint8_t>{7, 0, 1}));
}

// ---- loader ----

TEST(SataService, LoaderReportsItsPinWordsAndAPanicImageWithALog) {
    Lab lab(load_builtin_scenario("sata-loader"));
    AtaClient c(lab);
    // Subcommand 11 of 0x01 returns the pin words as little-endian 32-bit values, and each read is
    // counted.
    const AtaResult pins = c.read(0x01, 11, 0, 512);
    ASSERT_TRUE(pins.ok);
    EXPECT_EQ(u32(pins.data, 0), 1u);
    EXPECT_EQ(u32(pins.data, 4), 2u);
    EXPECT_EQ(lab.drive("drive").sata_firmware()->state().pin_reads, 1u);

    const AtaResult size = c.read(0x13, 0, 0, 512);
    ASSERT_TRUE(size.ok);
    // The image must be larger than its 4096-byte header for the log section to exist.
    const std::uint32_t n = u32(size.data, 0);
    ASSERT_GT(n, 4096u);
    const AtaResult image = c.read(0x13, 1, 0, (n + 511) / 512 * 512);
    ASSERT_TRUE(image.ok);
    const Bytes& b = image.data;
    // The word at byte 24 plus 20 locates the second section header; the word at +8 of that header
    // is the offset of its text, which begins "loader:".
    const std::size_t log = u32(b, 24) + 20;  // the second section header
    EXPECT_EQ(u32(b, log), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + u32(b, log + 8), 7), "loader:");
}

// ---- diag ----

TEST(SataService, DiagKeepsTheRequestAndReportsOneEntryPerDie) {
    Lab lab(load_builtin_scenario("sata-diag"));
    AtaClient c(lab);
    Bytes request(512, 0);
    put_le<std::uint32_t>(request, 4, 1);  // NOR only
    ASSERT_TRUE(c.write(0x11, 1, 0, request).ok);
    // The request is stored byte for byte, one entry per write.
    EXPECT_EQ(lab.drive("drive").sata_firmware()->state().diag_requests,
              std::vector<Bytes>{request});
    const AtaResult r = c.read(0x11, 2, 0, 512);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(u32(r.data, 0), 0x47414944u);           // "DIAG"
    EXPECT_EQ(u32(r.data, 16), 100u);                 // progress
    EXPECT_EQ(u32(r.data, 88), 8u);                   // nandDies: 4 channels x 2 CEs
    EXPECT_EQ(u32(r.data, 96 + 4 * 5), 0x00010105u);  // die 5: channel 1, CE 1, no error
    // Slot 8 lies past the eighth die and is zero.
    EXPECT_EQ(u32(r.data, 96 + 4 * 8), 0u);
}

// ---- mst ----

TEST(SataService, MstKeepsItsConfigurationAsReceivedAndRunsWhenStarted) {
    Lab lab(load_builtin_scenario("sata-mst"));
    AtaClient c(lab);
    const SataFirmwareState& s = lab.drive("drive").sata_firmware()->state();
    Bytes cfg(512, 0);
    put_le<std::uint32_t>(cfg, 8, 3);     // lapRequired
    put_le<std::uint32_t>(cfg, 36, 1);    // slcModeEnable
    put_le<std::uint32_t>(cfg, 64, 10);   // planeNbbRatio
    put_le<std::uint32_t>(cfg, 80, 1);    // rebootAfterTest
    put_le<std::uint32_t>(cfg, 100, 5);   // dramTestCycles
    put_le<std::uint32_t>(cfg, 124, 60);  // diskTbbRatio
    // Four single-byte flags at bytes 128 to 131.
    cfg[128] = cfg[129] = cfg[130] = cfg[131] = 1;
    put_le<std::uint32_t>(cfg, 132, 8);  // slcBlockNum
    ASSERT_TRUE(c.write(0x10, 0, 0, cfg).ok);
    ASSERT_EQ(s.mst_configs.size(), 1u);
    // The configuration is kept exactly as received.
    EXPECT_EQ(s.mst_configs[0], cfg);

    // Reads MST_INFO, checks the fixed marker and version 1, and returns the status at byte 8 and
    // the result at byte 12.
    auto info = [&] {
        const AtaResult r = c.read(0x11, 0, 0, 512);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(u32(r.data, 0), 0x4D535449u);
        EXPECT_EQ(u32(r.data, 4), 1u);
        return std::pair{u32(r.data, 8), u32(r.data, 12)};
    };
    EXPECT_EQ(info(), (std::pair{0u, 0u}));  // not started
    // After the start, the default model reports status 1 for two reads and then 2.
    ASSERT_TRUE(c.control(0x12, 3, 0).ok);
    EXPECT_EQ(info(), (std::pair{1u, 0u}));  // running for two reads
    EXPECT_EQ(info(), (std::pair{1u, 0u}));
    EXPECT_EQ(info(), (std::pair{2u, 0u}));  // done
    ASSERT_TRUE(c.control(0x12, 4, 0).ok);
    ASSERT_TRUE(c.control(0x04, 13, 0).ok);
    EXPECT_EQ(s.mst_starts, 1u);
    EXPECT_EQ(s.mst_clean_ups, 1u);
    EXPECT_EQ(s.deleted_files, std::vector<std::uint8_t>{13});
}

TEST(SataService, TheMstModelComesFromTheScenario) {
    const std::string json = R"({"drives": [
        {"attach": "sata", "system_disk": true},
        {"id": "drive", "attach": "sata", "ata": {"firmware": {"mode": "mst", "mst": {
            "magic": "0x12345678", "version": 3, "status": 9, "result": 1,
            "running": {"status": 5, "polls": 0}, "done": {"status": 6, "result": 4}}}}}]})";
    Lab lab(parse_scenario(json, "t.json"));
    AtaClient c(lab);
    Bytes r = c.read(0x11, 0, 0, 512).data;
    EXPECT_EQ(u32(r, 0), 0x12345678u);
    EXPECT_EQ(u32(r, 4), 3u);
    EXPECT_EQ(u32(r, 8), 9u);
    EXPECT_EQ(u32(r, 12), 1u);
    ASSERT_TRUE(c.control(0x12, 3, 0).ok);
    r = c.read(0x11, 0, 0, 512).data;
    EXPECT_EQ(u32(r, 8), 6u);  // no running reads: done at once
    EXPECT_EQ(u32(r, 12), 4u);

    // An unknown key, a negative status and a result above 32 bits each throw scenario_error.
    for (const char* bad : {R"({"mode": "mst", "mst": {"running": {"speed": 1}}})",
                            R"({"mode": "mst", "mst": {"status": -1}})",
                            R"({"mode": "mst", "mst": {"done": {"result": "0x100000000"}}})"}) {
        SCOPED_TRACE(bad);
        const std::string j = std::string(R"({"drives": [{"attach": "sata", "system_disk": true},
            {"id": "drive", "attach": "sata", "ata": {"firmware": )") +
                              bad + "}}]}";
        EXPECT_THROW(parse_scenario(j, "t.json"), scenario_error);
    }
}

// ---- saved state ----

TEST(SataService, ASavedLabKeepsTheBurnsAndTheMstConfiguration) {
    const auto file = std::filesystem::path(::testing::TempDir()) / "sata-service-state.json";
    std::filesystem::remove(file);
    Bytes cfg(512, 0);
    put_le<std::uint32_t>(cfg, 8, 7);
    for (const char* name : {"sata-boot", "sata-mst"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(file);
        const Scenario sc = load_builtin_scenario(name);
        {
            Lab lab(sc, file);
            AtaClient c(lab);
            if (std::strcmp(name, "sata-boot") == 0) {
                ASSERT_TRUE(c.write(0x02, 4, 0, test::pattern(65536)).ok);
                ASSERT_TRUE(c.write(0x02, 4, kLast + 128, test::pattern(1024)).ok);
                // The burn for 5 is left open, and only the closed burn 4 is saved.
                ASSERT_TRUE(c.write(0x02, 5, 0, test::pattern(512)).ok);  // left open
            } else {
                ASSERT_TRUE(c.write(0x10, 0, 0, cfg).ok);
                ASSERT_TRUE(c.control(0x12, 3, 0).ok);
                ASSERT_TRUE(c.control(0x12, 4, 0).ok);
            }
            lab.save_state(file);
        }
        Lab restarted(sc, file);
        const auto& s = restarted.drive("drive").sata_firmware()->state();
        if (std::strcmp(name, "sata-boot") == 0) {
            ASSERT_EQ(s.burns.size(), 1u);
            EXPECT_EQ(s.burns[0].sub, 4);
            // 66560 = 65536 + 1024: both chunks of burn 4, with a digest over the two patterns
            // joined.
            EXPECT_EQ(s.burns[0].size, 66560u);
            EXPECT_EQ(s.burns[0].chunks,
                      (std::vector<BurnChunk>{{0, 65536, false}, {128, 1024, true}}));
            Bytes whole = test::pattern(65536);
            const Bytes tail = test::pattern(1024);
            whole.insert(whole.end(), tail.begin(), tail.end());
            EXPECT_EQ(s.burns[0].digest, burn_digest(whole));
            EXPECT_FALSE(s.open_burn);
        } else {
            // The MST configuration and both counters come back from the file after the restart.
            EXPECT_EQ(s.mst_configs, std::vector<Bytes>{cfg});
            EXPECT_EQ(s.mst_starts, 1u);
            EXPECT_EQ(s.mst_clean_ups, 1u);
        }
    }
}

}  // namespace
}  // namespace ssd::lab
