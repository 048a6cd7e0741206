// MxUser's session over a scripted SATA-family drive: the unlock and its keys, the lock duty,
// identity and information readers, and the maintenance commands; the SATA branches of the mode
// factories and MxVirgin's classification.
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "disk/calls/disk_cmd.hpp"
#include "disk/projects/disk_user.hpp"
#include "disk/projects/mx_msic.hpp"
#include "disk/standard/device_records.hpp"
#include "disk_utils/aes.hpp"
#include "tests/disk/projects/mx_fixture.hpp"
#include "tests/disk/projects/ov_fixture.hpp"

namespace ssd::test {
namespace {

using namespace disk_cmd;

class MxSession : public MxFixture {};

// Opening the session sends three vendor calls in a fixed order. The first reads the plain-text
// challenge as one 512-byte sector at LBA 0. The second sends the 512-byte answer with subcommand
// 0 at LBA 3. The third reads the internal version with subcommand 3, which fills the identity
// fields checked below.
TEST_F(MxSession, UnlockAnswersTheChallengeUnderAesEcbAndReadsTheIdentity) {
    {
        auto s = open();
        EXPECT_EQ(s->serial_number, "SATASN0001");
        EXPECT_EQ(s->model_name, "ORVANTIS SATA 512GB");
        EXPECT_EQ(s->product_version, "SP1.0");
        EXPECT_EQ(s->firmware_version, "MX1A0100");
        // At least three calls are needed because the first three are indexed directly. Later
        // calls depend on what the constructor reads after the identity.
        ASSERT_GE(drive.calls.size(), 3u);
        const AtaVendorCall& challenge = drive.calls[0];
        EXPECT_EQ(challenge.code, ATA_VU_PLAIN_TEXT_VERFIY);
        EXPECT_EQ(challenge.lba, 0u);
        EXPECT_EQ(challenge.size, 512u);
        const AtaVendorCall& answer = drive.calls[1];
        EXPECT_EQ(answer.code, ATA_VU_CIPHER_TEXT_VERIFY);
        EXPECT_EQ(answer.subcmd, 0);
        EXPECT_EQ(answer.lba, 3u);
        EXPECT_EQ(answer.data.size(), 512u);
        EXPECT_EQ(drive.calls[2].code, ATA_VU_INTERNEL_VERSION);
        EXPECT_EQ(drive.calls[2].subcmd, 3);
        // While the session lives, no lock has been sent. The lock duty is paid only when the
        // session is destroyed.
        EXPECT_EQ(drive.locks(), 0u);
    }
    // Leaving the scope destroys the session, which sends exactly one lock.
    EXPECT_EQ(drive.locks(), 1u);
    // The lock goes out as 512 zero bytes, the same payload the classification test below expects
    // for its single cipher-text verify at LBA 0.
    EXPECT_EQ(drive.calls.back().data, Bytes(512));
}

// An empty serial number is not treated as a failed identify. The session still opens and reports
// the empty string.
TEST_F(MxSession, EmptySerialNumberStillYieldsASession) {
    drive.serial = "";
    EXPECT_EQ(open()->serial_number, "");
}

TEST_F(MxSession, WrongSataKeyFailsWithTheDeviceErrorAndSendsNoLock) {
    // A key of 64 '1' characters, parsed as a settings text named "test", makes the answer differ
    // from what the scripted drive expects. The drive then refuses the cipher-text verify with
    // code -2.
    set_key_settings(KeySettings::parse("sata_key = " + std::string(64, '1') + "\n", "test"));
    try {
        open();
        FAIL() << "the session opened";
    } catch (const report_device_error& e) {
        // The device error carries the drive's refusal code unchanged.
        EXPECT_EQ(e.code, -2);
    }
    // The unlock never succeeded, so there is no lock duty.
    EXPECT_EQ(drive.locks(), 0u);
    // Exactly two calls are made, the challenge and the rejected answer. Nothing after the answer
    // is attempted.
    EXPECT_EQ(drive.calls.size(), 2u);
}

TEST_F(MxSession, FailureAfterTheUnlockSendsTheLockOnce) {
    Bytes bad(512, 0);
    bad[0] = 0xC3;  // after the byte exchange a lone lead byte: not UTF-8
    bad[1] = 'A';
    // The identity read (internal version, subcommand 3) fails to decode after the unlock has
    // already succeeded.
    drive.reply(ATA_VU_INTERNEL_VERSION, 3, bad);
    // The text decode error surfaces as a tool error, not a device error.
    EXPECT_THROW(open(), report_tool_error);
    // Because the unlock succeeded before the failure, the lock is still sent, and only once.
    EXPECT_EQ(drive.locks(), 1u);
}

TEST_F(MxSession, LockDutyOutlivesADownloadButNotAReboot) {
    {
        auto s = open();
        const Bytes image(1000, 0x5A);
        // A 1000-byte image is downloaded. The download does not release the session from its lock
        // duty.
        s->download_microcode(image);
    }
    // Destroying the session after the download still sends the single lock.
    EXPECT_EQ(drive.locks(), 1u);
    {
        auto s = open();
        s->reboot();
        // The reboot is the last call the session makes.
        EXPECT_EQ(drive.calls.back().code, ATA_VU_REBOOT);
    }
    // The count is still the one lock from the first session, so a session that rebooted sends no
    // lock when destroyed.
    EXPECT_EQ(drive.locks(), 1u);
}

// ---- information ----

struct DeviceInfoCase {
    const char* name;
    // Bytes served in the MCU_VERSION reply to internal-version subcommand 5.
    std::uint8_t mcu_major, mcu_minor;
    // Fields served in the BOOTLOADER_VERSION reply to subcommand 6. In these cases 1, 99, 5 is
    // expected to print as "1.99.0005": minor in two digits, build in four.
    std::uint32_t boot_major, boot_minor, boot_build;
    // Bytes served in the VERSION_TYPE reply to subcommand 7. In these cases 1 reads as "debug", 2
    // as "release", and 0 or 7 as "unknown".
    std::uint8_t fw_type, loader_type;
    int refused_subcmd;  // 0: none
    // The four expected texts, in the order the record keys are checked.
    const char* mcu;
    const char* bootloader;
    const char* fw;
    const char* loader;
};

TEST_F(MxSession, DeviceInformationKeysAndFallbacks) {
    // Refusing subcommand 5 turns only the MCU text into "N/A". Refusing 6 turns only the
    // bootloader into "N/A". Refusing 7 turns both type texts into "unknown". The other readers
    // still report.
    const DeviceInfoCase cases[] = {
        {"hex mcu", 0x21, 0x34, 1, 99, 5, 1, 2, 0, "0x14", "1.99.0005", "debug", "release"},
        {"no mcu", 0x1F, 0x02, 1, 100, 5, 2, 7, 0, "N/A", "N/A", "release", "unknown"},
        {"mcu 0", 0x10, 0x02, 16, 0, 0, 0, 0, 0, "N/A", "N/A", "unknown", "unknown"},
        {"bootloader refused", 0x01, 0x02, 1, 2, 3, 2, 2, 6, "0x12", "N/A", "release", "release"},
        {"types refused", 0x01, 0x02, 1, 2, 3, 2, 2, 7, "0x12", "1.02.0003", "unknown", "unknown"},
        {"mcu refused", 0x01, 0x02, 1, 2, 3, 2, 2, 5, "N/A", "1.02.0003", "release", "release"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case scripts its own responder on the same device path, so one case's replies and
        // refusals are not mixed with another's.
        AtaResponder d(fake, SATA_DRIVE);
        MCU_VERSION mcu;
        mcu.major = c.mcu_major;
        mcu.minor = c.mcu_minor;
        d.reply(ATA_VU_INTERNEL_VERSION, 5, bytes_of(mcu));
        BOOTLOADER_VERSION boot;
        boot.major = c.boot_major;
        boot.minor = c.boot_minor;
        boot.build = c.boot_build;
        d.reply(ATA_VU_INTERNEL_VERSION, 6, bytes_of(boot));
        VERSION_TYPE type;
        type.fw_version_type = c.fw_type;
        type.loader_version_type = c.loader_type;
        d.reply(ATA_VU_INTERNEL_VERSION, 7, bytes_of(type));
        if (c.refused_subcmd) d.refuse(ATA_VU_INTERNEL_VERSION, c.refused_subcmd);
        // All four keys appear in the same order whatever is refused, so a failed sub-read becomes
        // a fallback text rather than a missing key or an exception.
        const Record r = open()->read_device_info();
        EXPECT_EQ(keys_of(r), (std::vector<std::string>{"mcu version", "bootloader",
                                                        "fw version type", "loader version type"}));
        EXPECT_EQ(r.at("mcu version").as_text(), c.mcu);
        EXPECT_EQ(r.at("bootloader").as_text(), c.bootloader);
        EXPECT_EQ(r.at("fw version type").as_text(), c.fw);
        EXPECT_EQ(r.at("loader version type").as_text(), c.loader);
    }
}

TEST_F(MxSession, DeviceConfigurationMovesTwoSectorsAndReadsPlaneZeroAsTwo) {
    // A drive reporting 0 planes is read back as 2 planes. A drive reporting 4 planes is passed
    // through unchanged.
    for (std::uint32_t planes : {0u, 4u}) {
        SCOPED_TRACE(planes);
        AtaResponder d(fake, SATA_DRIVE);
        ATA_USER_DEVICE_INFO info;
        info.block_number = 777;
        info.plane_number = planes;
        info.config_id[0] = 'S';
        d.reply(ATA_VU_GET_DEVICE_CONFIGURATION_INFO, 0, bytes_of(info));
        const USER_DEVICE_INFO c = open()->read_device_configuration_info();
        EXPECT_EQ(c.plane_number, planes == 0 ? 2u : planes);
        EXPECT_EQ(c.block_number, 777u);
        // The board configuration text stops at the end of the identifier, so a single 'S'
        // followed by zeros reads as "S".
        EXPECT_EQ(board_config_text(c), "S");
        // The configuration is fetched in one 1024-byte transfer, two 512-byte sectors.
        EXPECT_EQ(d.calls_of(ATA_VU_GET_DEVICE_CONFIGURATION_INFO).at(0).size, 1024u);
    }
}

TEST_F(MxSession, BuildInformationFromDriveMemory) {
    const std::string text =
        "** sata/main\n* Version: release\n* Compiling time: 2024-05-06 07:08:09\n";
    // Address 0x20304050, length text + 1 (the last counted byte is not text).
    const std::uint64_t length = text.size() + 1;
    // The build-info registers pack the memory address into the low 32 bits and the byte count
    // into the high 32 bits. Here the count is 70 text characters plus one, so 71.
    drive.registers(ATA_VU_BUILD_INFO, 0, 0x20304050ull | length << 32);
    // The memory page holds the text followed by an extra 'Z'. That 'Z' is the counted byte that
    // the parser must not treat as text.
    drive.reply(ATA_VU_READ_MEM, 0, page_with(text + "Z", 0, 512));
    const Record r = open()->read_build_info();
    // The "** " line gives the branch, and the "* Version:" and "* Compiling time:" lines give the
    // type and the compile time.
    EXPECT_EQ(r.at("firmware branch").as_text(), "sata/main");
    EXPECT_EQ(r.at("firmware type").as_text(), "release");
    EXPECT_EQ(r.at("firmware compile time").as_text(), "2024-05-06 07:08:09");
    const auto reads = drive.calls_of(ATA_VU_READ_MEM);
    ASSERT_EQ(reads.size(), 1u);
    // The memory read is addressed by the register's address, passed as the LBA, and the 71 bytes
    // are fetched as one whole 512-byte sector.
    EXPECT_EQ(reads[0].lba, 0x20304050u);
    EXPECT_EQ(reads[0].size, 512u);
}

TEST_F(MxSession, BuildInformationThatIsEmptyOrNotTextFails) {
    {
        // A length of 0 is rejected before any memory is read.
        drive.registers(ATA_VU_BUILD_INFO, 0, 0x1000);  // length 0
        EXPECT_THROW(open()->read_build_info(), report_tool_error);
        EXPECT_TRUE(drive.calls_of(ATA_VU_READ_MEM).empty());
    }
    {
        AtaResponder d(fake, SATA_DRIVE);
        d.registers(ATA_VU_BUILD_INFO, 0, 0x1000 | std::uint64_t{5} << 32);
        // A 0xFF byte among the five counted bytes is not valid text, so parsing fails with a tool
        // error.
        d.reply(ATA_VU_READ_MEM, 0, Bytes{'*', 0xFF, 'a', 'b', 0});
        EXPECT_THROW(open()->read_build_info(), report_tool_error);
    }
    {
        // The largest length the registers hold reads 128 sectors and no more.
        AtaResponder d(fake, SATA_DRIVE);
        // A length of 0xFFFF is the maximum the 16-bit field can hold. Rounded up to whole sectors
        // it becomes 65536 bytes, 128 sectors, read in one transfer.
        d.registers(ATA_VU_BUILD_INFO, 0, std::uint64_t{0xFFFF} << 32);
        d.reply(ATA_VU_READ_MEM, 0, page_with("** big\n", 0, 65536));
        EXPECT_EQ(open()->read_build_info().at("firmware branch").as_text(), "big");
        EXPECT_EQ(d.calls_of(ATA_VU_READ_MEM).at(0).size, 65536u);
    }
}

// ---- maintenance ----

TEST_F(MxSession, WriteIdentitySwapsEveryWordOfThePaddedField) {
    auto s = open();
    // The product version uses subcommand 0 and its 8-character field. Each 16-bit word of the
    // written bytes is byte-swapped, so "ABCDEFGH" goes out as "BADCFEHG".
    s->write_identify("product version", "ABCDEFGH");
    // The serial number uses subcommand 2 and a 20-byte field, padded the way ata_string pads and
    // swaps it.
    s->write_identify("serial number", "SN1");
    // The model name uses subcommand 1 and a 40-byte field. Every write is a whole 512-byte
    // sector.
    s->write_identify("model name", "M");
    const auto writes = drive.calls_of(ATA_VU_SET_DEVICE_INFO);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].subcmd, 0);
    EXPECT_EQ(std::string(writes[0].data.begin(), writes[0].data.begin() + 8), "BADCFEHG");
    // The byte right after the 8-byte field is zero, so the padding does not spill past the field.
    EXPECT_EQ(writes[0].data[8], 0);
    EXPECT_EQ(writes[1].subcmd, 2);
    EXPECT_EQ(Bytes(writes[1].data.begin(), writes[1].data.begin() + 20), ata_string("SN1", 20));
    EXPECT_EQ(writes[1].data[20], 0);
    EXPECT_EQ(writes[2].subcmd, 1);
    EXPECT_EQ(Bytes(writes[2].data.begin(), writes[2].data.begin() + 40), ata_string("M", 40));
    EXPECT_EQ(writes[2].data.size(), 512u);
}

TEST_F(MxSession, WriteIdentityRefusesWhatTheFieldCannotHoldBeforeSending) {
    auto s = open();
    // Calls made by the unlock are counted here, so any call sent by a refused write would show up
    // at the end.
    const std::size_t sent = drive.calls.size();
    struct Case {
        const char* target;
        std::string text;
        const char* message;
    };
    // Nine characters overflow the 8-character product version, and 21 overflow the 20-character
    // serial number. The UTF-8 'é' and the tab fail the printable-ASCII rule. An unknown target is
    // refused with the message spelled exactly as the code spells it.
    const Case cases[] = {
        {"product version", "ABCDEFGHI", "holds at most 8 characters"},
        {"serial number", std::string(21, 'S'), "holds at most 20 characters"},
        {"product version", "P\xC3\xA9", "printable ASCII"},
        {"model name", "tab\there", "printable ASCII"},
        {"firmware", "X", "invaild parameter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            s->write_identify(c.target, c.text);
            ADD_FAILURE() << "accepted";
        } catch (const report_tool_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // No refused write reaches the drive, so every check runs before anything is sent.
    EXPECT_EQ(drive.calls.size(), sent);
}

TEST(MxFirmwareRule, UsesDiagReport) {
    // uses_diag_report is a pure function of the firmware string. The last case contains a
    // two-byte 'é', and its length counts characters, not bytes.
    const std::pair<const char*, bool> cases[] = {
        {"M2AB0100", true}, {"XM2B0100", true},     {"ABCM2000", false}, {"SAT1AG12", true},
        {"SAT1A212", true}, {"SAT1A312", true},     {"SAT1G123", false}, {"M2", true},
        {"ABG12", true},    {"XY2\xC3\xA9Z", true},  // characters, not bytes
    };
    for (const auto& [v, expected] : cases) {
        SCOPED_TRACE(v);
        EXPECT_EQ(uses_diag_report(v), expected);
    }
    // Strings the rule cannot judge, "G1" and the empty one, raise a tool error rather than
    // returning false.
    EXPECT_THROW(uses_diag_report("G1"), report_tool_error);
    EXPECT_THROW(uses_diag_report(""), report_tool_error);
}

TEST_F(MxSession, LowLevelFormatFollowsTheFirmwareRule) {
    struct Case {
        const char* firmware;
        bool keep, final;
        int code, subcmd;
    };
    // MX1A0100 always uses the low-level-format command, with subcommand 1 when keep is set and 0
    // otherwise. MX1AAG12 with keep uses delete-file subcommand 3 unless final is set. M2XX0100
    // takes the delete-file path even without keep.
    const Case cases[] = {
        {"MX1A0100", true, false, ATA_VU_LOW_LEVEL_FORMAT, 1},
        {"MX1A0100", false, false, ATA_VU_LOW_LEVEL_FORMAT, 0},
        {"MX1A0100", false, true, ATA_VU_LOW_LEVEL_FORMAT, 0},
        {"MX1AAG12", true, false, ATA_VU_DELETE_FILE, 3},
        {"MX1AAG12", true, true, ATA_VU_LOW_LEVEL_FORMAT, 1},
        {"M2XX0100", false, false, ATA_VU_DELETE_FILE, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.firmware) + (c.keep ? " keep" : "") + (c.final ? " final" : ""));
        // Each case gets its own responder so the firmware string it reports applies to that
        // session's identity read.
        AtaResponder d(fake, SATA_DRIVE);
        d.firmware = c.firmware;
        auto s = open();
        const std::size_t before = d.calls.size();
        s->low_level_format(c.keep, c.final);
        // Every format, whichever path it takes, sends exactly one command after the session is
        // open.
        ASSERT_EQ(d.calls.size(), before + 1);
        EXPECT_EQ(d.calls.back().code, c.code);
        EXPECT_EQ(d.calls.back().subcmd, c.subcmd);
    }
    // The upgrade's call is the one with `final` false.
    drive.firmware = "MX1AAG12";
    // Called with one argument, the format takes the same delete-file path as the explicit
    // non-final case.
    open()->low_level_format(true);
    EXPECT_EQ(drive.calls_of(ATA_VU_DELETE_FILE).size(), 1u);
}

TEST_F(MxSession, DeleteFileSelectorsAndTheirIgnoredSteps) {
    // Subcommands 13 and 9 are refused by the drive, yet the expected sequence below still runs to
    // the end, so refusals of those steps are ignored.
    drive.refuse(ATA_VU_DELETE_FILE, 13);
    drive.refuse(ATA_VU_DELETE_FILE, 9);
    auto s = open();
    s->delete_file("*");
    s->delete_file("firmwares");
    s->delete_file("other");
    std::vector<int> subs;
    for (const auto& c : drive.calls_of(ATA_VU_DELETE_FILE))
        subs.push_back(c.subcmd);
    // "*" sends 7 then 13, "firmwares" sends 0 then 1, and "other" sends 9.
    EXPECT_EQ(subs, (std::vector<int>{7, 13, 0, 1, 9}));
    drive.refuse(ATA_VU_DELETE_FILE, 7);
    // A refusal of subcommand 7 is not ignored. It surfaces as a device error.
    EXPECT_THROW(s->delete_file("*"), report_device_error);
}

TEST_F(MxSession, MarkBadBlockPacksTheAddressAndChecksItFirst) {
    auto s = open();
    // The address packs as second argument << 24 | first << 16 | third, so 3, 1, 0x1234 gives
    // 0x01031234.
    s->mark_bad_block(3, 1, 0x1234, false);
    // The boolean lands at bit 40, so 0xFF, 0xFF, 0xFFFF with true gives 0x100FFFFFFFF.
    s->mark_bad_block(0xFF, 0xFF, 0xFFFF, true);
    const auto marks = drive.calls_of(ATA_VU_MARK_BAD_BLOCK);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].lba, 0x01031234u);
    EXPECT_EQ(marks[1].lba, 0x100FFFFFFFFull);
    // The mark carries no data transfer.
    EXPECT_EQ(marks[0].size, 0u);
    // 256 does not fit the 8-bit field and 65536 does not fit the 16-bit one. Both are refused by
    // the range check.
    EXPECT_THROW(s->mark_bad_block(256, 0, 0, true), report_tool_error);
    EXPECT_THROW(s->check_bad_block(0, 0, 65536), report_tool_error);
    // The refused calls sent nothing, so the range check runs before the command.
    EXPECT_EQ(drive.calls_of(ATA_VU_MARK_BAD_BLOCK).size(), 2u);
}

TEST_F(MxSession, ControlCommands) {
    auto s = open();
    s->save_pec_table();
    s->clean_smart();
    s->set_sata1(2);
    // A negative speed is refused before sending, so the last three calls are the three accepted
    // commands.
    EXPECT_THROW(s->set_sata1(-1), report_tool_error);
    const auto after = drive.after_unlock();
    ASSERT_GE(after.size(), 4u);
    const auto n = after.size();
    EXPECT_EQ(after[n - 3].code, ATA_VU_SAVE_PEC_TABLE);
    EXPECT_EQ(after[n - 2].code, ATA_VU_CLEAN_SMART);
    EXPECT_EQ(after[n - 1].code, ATA_VU_SET_SPEED);
    // The speed value travels in the LBA field.
    EXPECT_EQ(after[n - 1].lba, 2u);
}

// ---- factories and classification ----

TEST_F(MxSession, FactoriesOnEveryAtaBus) {
    // The ATA-family session is chosen on every one of these bus types, not only on SATA.
    for (const char* bus : {"SATA", "SCSI", "USB", "IDE"}) {
        SCOPED_TRACE(bus);
        AtaResponder d(fake, SATA_DRIVE, bus);
        {
            auto s = DiskUser(SATA_DRIVE);
            ASSERT_NE(dynamic_cast<MxUser*>(s.get()), nullptr);
            EXPECT_EQ(s->serial_number, d.serial);
            // These readers exist only on the other family's session. On this one they raise a
            // tool error rather than sending a command.
            EXPECT_THROW(s->get_ftl_configuration_info(), report_tool_error);
            EXPECT_THROW(s->get_get_vpd_info(), report_tool_error);
        }
        // Destroying the factory-built session sends its single lock, as a directly opened one
        // does.
        EXPECT_EQ(d.locks(), 1u);
        auto v = DiskVirgin(SATA_DRIVE);
        EXPECT_NE(dynamic_cast<MxVirgin*>(v.get()), nullptr);
        EXPECT_NE(dynamic_cast<MxBoot*>(DiskBoot(SATA_DRIVE).get()), nullptr);
        EXPECT_NE(dynamic_cast<ssd::MxDiag*>(DiskDiag(SATA_DRIVE).get()), nullptr);
        EXPECT_NE(dynamic_cast<MxTest*>(DiskTest(SATA_DRIVE).get()), nullptr);
        // This drive's model is no loader's.
        try {
            DiskLoader(SATA_DRIVE);
            ADD_FAILURE() << "built";
        } catch (const report_tool_error& e) {
            // The loader factory checks the model before building and refuses a model that is not
            // a loader's with this exact message.
            EXPECT_STREQ(e.what(), "Tool report error(not boot disk)");
        }
    }
}

TEST_F(MxSession, SataModeClassification) {
    struct Case {
        std::string model;
        int set_features;                // result of SET FEATURES 03h
        std::optional<int> lock_result;  // nullopt: no vendor command may be sent
        std::string mode;
    };
    // A SET FEATURES result of -2 means virgin, whatever the model. Loader, Boot, MST and DIAG
    // models are classified from the model alone. Other models need one lock attempt, and it must
    // succeed for "user". The lowercase "orvantis diag" does not match DIAG and falls through to
    // the lock attempt.
    const Case cases[] = {
        {"ORVANTIS Loader X", -2, std::nullopt, "virgin"},
        {"Any", -2, std::nullopt, "virgin"},
        {"ORVANTIS Loader X", 0, std::nullopt, "loader"},
        {"ORVANTIS Boot 1", 0, std::nullopt, "boot"},
        {"ORVANTIS MST", 0, std::nullopt, "mst"},
        {"ORVANTIS DIAG 2", 0, std::nullopt, "diag"},
        {"orvantis diag", 0, 0, "user"},
        {"ORVANTIS SATA 1TB", 0, 0, "user"},
        {"Other", 0, -2, "Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        AtaResponder d(fake, SATA_DRIVE);
        d.model = c.model;
        d.set_features_result = c.set_features;
        // Only a nonzero lock result is scripted as a refusal. A result of 0 leaves the
        // cipher-text verify accepted.
        if (c.lock_result && *c.lock_result) d.refuse(ATA_VU_CIPHER_TEXT_VERIFY, 0, *c.lock_result);
        const std::size_t before = fake.calls.size();
        auto v = DiskVirgin(SATA_DRIVE);
        EXPECT_EQ(v->disk_type(), c.mode);
        ASSERT_GT(fake.calls.size(), before);
        EXPECT_EQ(fake.calls[before].cmd, 0xEF);  // the virgin probe comes first
        // The only feature set is subcommand 3, sent once.
        EXPECT_EQ(d.features, std::vector<int>{3});
        if (!c.lock_result) {
            EXPECT_TRUE(d.calls.empty());
        } else {
            ASSERT_EQ(d.calls.size(), 1u);
            EXPECT_EQ(d.calls[0].code, ATA_VU_CIPHER_TEXT_VERIFY);
            EXPECT_EQ(d.calls[0].lba, 0u);
            // The single vendor call allowed is a 512-byte zero payload at LBA 0.
            EXPECT_EQ(d.calls[0].data, Bytes(512));
        }
        if (c.mode == "virgin") {
            // No identify data is read.
            for (std::size_t i = before; i < fake.calls.size(); ++i)
                EXPECT_NE(fake.calls[i].cmd, 0xEC);
        }
        v.reset();
        // The classifier is destroyed without sending any further vendor call, so the lock attempt
        // is not followed by another lock.
        EXPECT_LE(d.calls.size(), 1u);  // no lock at destruction
    }
}

TEST_F(MxSession, VirginProbeKeptByTheHostIsAClearErrorNeverVirgin) {
    // A result of -1 means the probe never left the host. Construction still succeeds, and the
    // error appears only when the type is asked for.
    drive.set_features_result = -1;
    auto v = DiskVirgin(SATA_DRIVE);
    try {
        v->disk_type();
        FAIL() << "classified";
    } catch (const report_tool_error& e) {
        EXPECT_NE(std::string(e.what()).find("did not reach the drive"), std::string::npos);
    }
    drive.set_features_result = -5;
    // Any other negative result, here -5, is reported as a device error rather than a host one.
    EXPECT_THROW(v->disk_type(), report_device_error);
}

}  // namespace
}  // namespace ssd::test
