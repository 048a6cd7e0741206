// OvUser's maintenance commands: what each one sends, and its failures.
#include <gtest/gtest.h>

#include "disk/calls/disk_cmd.hpp"
#include "tests/disk/projects/ov_fixture.hpp"

namespace ssd::test {
namespace {

using namespace disk_cmd;

class OvMaint : public OvFixture {
  protected:
    void SetUp() override { session = open(); }
    // The vendor commands sent after the session was built.
    std::vector<VendorCall> sent() const {
        // Slices off the first `opened` calls, which session setup made, so each test sees only
        // the commands its own steps sent; it assumes the log still holds at least that many
        // entries.
        return {drive.calls.begin() + static_cast<std::ptrdiff_t>(opened), drive.calls.end()};
    }
    std::unique_ptr<OvUser> session;
    // Three is the count of vendor calls open() makes before a test runs; every test that
    // truncates the log with resize(opened) depends on this number.
    std::size_t opened = 3;  // challenge, response, firmware version
};

// The text starts a zeroed 4096-byte page, the shape a one-page data transfer takes, so expected
// payloads compare whole pages.
Bytes padded_page(const std::string& text) {
    Bytes b(4096);
    std::copy(text.begin(), text.end(), b.begin());
    return b;
}

// The expected payloads give the field widths: product version pads "1.2.0" with three spaces to
// 8, and serial number pads "S1" to 20. The model case adds 36 spaces to a five-byte text, so the
// padding counts characters, not bytes. A 45-character model goes out whole, and an empty version
// becomes eight spaces.
TEST_F(OvMaint, WriteIdentityPadsToTheFieldInCharacters) {
    struct Case {
        const char* target;
        std::string text;
        int subcmd;
        std::string payload;
    };
    const std::string long_model(45, 'M');
    const Case cases[] = {
        {"product version", "1.2.0", 0, "1.2.0   "},
        {"serial number", "S1", 2, "S1" + std::string(18, ' ')},
        {"model name", "\xCE\xA9 N1", 1, "\xCE\xA9 N1" + std::string(36, ' ')},
        {"model name", long_model, 1, long_model},
        {"product version", "", 0, "        "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Truncating back to the opening calls clears the previous case's command, so the size
        // check below counts just this one.
        drive.calls.resize(opened);
        session->write_identify(c.target, c.text);
        const auto calls = sent();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, NVME_VU_SET_DEVICE_INFO);
        EXPECT_EQ(calls[0].subcmd, c.subcmd);
        EXPECT_EQ(calls[0].lba, 0u);
        EXPECT_EQ(calls[0].flag, NVME_FLAGS_DATA_OUT);
        EXPECT_EQ(calls[0].data, padded_page(c.payload));
    }
}

// An unwritable target is refused with an exact message. A 4097-byte text is one byte past a page
// and is rejected before anything reaches the drive.
TEST_F(OvMaint, WriteIdentityRefusals) {
    try {
        session->write_identify("firmware version", "1.0");
        FAIL();
    } catch (const report_tool_error& e) {
        EXPECT_STREQ(e.what(), "Tool report error(invaild parameter)");
    }
    EXPECT_THROW(session->write_identify("model name", std::string(4097, 'x')), report_tool_error);
    EXPECT_TRUE(sent().empty());
    // A text of exactly one page still fits.
    session->write_identify("model name", std::string(4096, 'x'));
    EXPECT_EQ(sent().size(), 1u);
}

// Each hex value may carry a 0x or 0X prefix and surrounding whitespace. The 16-bit ids go out low
// byte first, so "12345" keeps only 0x2345 and sends 45 23. A wwn takes two writes: sub-command 11
// gets all eight bytes in text order, then sub-command 10 gets the first three bytes reversed. The
// nguid's odd last digit "1" becomes its own byte, 0x01.
TEST_F(OvMaint, WriteDeviceInfoPayloads) {
    struct Case {
        const char* target;
        std::string text;
        std::vector<std::pair<int, Bytes>> writes;  // (sub-command, payload start)
    };
    const Case cases[] = {
        {"vid", "1d79", {{3, {0x79, 0x1D}}}},
        {"vid", " 0x1D79\t", {{3, {0x79, 0x1D}}}},
        {"ssvid", "0X2", {{5, {0x02, 0x00}}}},
        {"did", "12345", {{4, {0x45, 0x23}}}},  // low 16 bits
        {"ssdid", "ffff", {{6, {0xFF, 0xFF}}}},
        {"wwn",
         "5000C500A1B2C3D4",
         {{11, {0x50, 0x00, 0xC5, 0x00, 0xA1, 0xB2, 0xC3, 0xD4}}, {10, {0xC5, 0x00, 0x50}}}},
        {"nguid",
         "0123456789abcdef1",
         {{12, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.text);
        drive.calls.resize(opened);
        session->write_device_info(c.target, c.text);
        const auto calls = sent();
        ASSERT_EQ(calls.size(), c.writes.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].code, NVME_VU_SET_DEVICE_INFO);
            EXPECT_EQ(calls[i].subcmd, c.writes[i].first);
            // Only the payload start is listed; the rest of the 4096-byte page must be zero.
            EXPECT_EQ(calls[i].size, 4096u);
            Bytes page(4096);
            std::copy(c.writes[i].second.begin(), c.writes[i].second.end(), page.begin());
            EXPECT_EQ(calls[i].data, page);
        }
    }
}

// Unknown targets fail with "invaild parameter". Unparsable text fails with "The feature is not
// supported": non-hex, empty, a bare "0x", an inner space, or 8194 digits, which is more than one
// page of bytes holds. The wwn case shows a write already sent is not undone. A drive refusal
// surfaces as this tool error, not as a device error.
TEST_F(OvMaint, WriteDeviceInfoFailures) {
    struct Case {
        const char* target;
        std::string text;
        bool refuse;
        std::size_t sent;
        const char* message;
    };
    const Case cases[] = {
        {"mac", "1234", false, 0, "invaild parameter"},
        {"serial number", "1234", false, 0, "invaild parameter"},
        {"vid", "xyz", false, 0, "The feature is not supported"},
        {"vid", "", false, 0, "The feature is not supported"},
        {"vid", "0x", false, 0, "The feature is not supported"},
        {"nguid", "01 23", false, 0, "The feature is not supported"},
        {"nguid", std::string(8194, 'a'), false, 0, "The feature is not supported"},
        {"wwn", "5000", false, 1, "The feature is not supported"},  // the first write stays
        {"did", "1d79", true, 1, "The feature is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.text.substr(0, 10));
        // Each case builds its own responder and session, so a refusal set for one case cannot
        // leak into the next.
        VendorResponder d(fake, DRIVE, "NVME");
        auto s = open();
        // The refusal is set after open() so the session's own setup calls still succeed.
        if (c.refuse) d.refuse(NVME_VU_SET_DEVICE_INFO, 4);
        const std::size_t before = d.calls.size();
        try {
            s->write_device_info(c.target, c.text);
            FAIL();
        } catch (const report_tool_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Tool report error(") + c.message + ")");
        }
        EXPECT_EQ(d.calls.size() - before, c.sent);
    }
}

// Each control command sends one call with no data. For mark_bad_block, the first number fills
// bits 24-31, the second 16-23, the block 0-15, and true sets bit 40: (1,1,4464,true) gives
// 2^40+2^24+2^16+4464. The power level keeps its low byte, so 0x102 becomes sub-command 2. The
// GPIO status goes in as status<<8 | 1, so 1 gives 257 and 0 gives 1.
TEST_F(OvMaint, ControlCommands) {
    struct Case {
        const char* name;
        void (*run)(OvUser&);
        int code, subcmd;
        std::uint64_t lba;
    };
    const Case cases[] = {
        {"format", [](OvUser& s) { s.low_level_format(); }, NVME_VU_LOW_LEVEL_FORMAT, 0, 0},
        {"format keep", [](OvUser& s) { s.low_level_format(true); }, NVME_VU_LOW_LEVEL_FORMAT, 1,
         0},
        {"mark", [](OvUser& s) { s.mark_bad_block(1, 1, 4464, true); }, NVME_VU_MARK_BAD_BLOCK, 0,
         (1ull << 40) + (1ull << 24) + (1ull << 16) + 4464},
        {"mark: the widest numbers", [](OvUser& s) { s.mark_bad_block(255, 255, 65535, false); },
         NVME_VU_MARK_BAD_BLOCK, 0, 0xFFFFFFFFull},
        {"save PEC", [](OvUser& s) { s.save_pec_table(); }, NVME_VU_SAVE_PEC_TABLE, 0, 0},
        {"clean SMART", [](OvUser& s) { s.clean_smart(); }, NVME_VU_CLEAN_SMART, 0, 0},
        {"disable TCG", [](OvUser& s) { s.disable_tcg(); }, NVME_VU_SET_TCG_STATUS, 0, 2},
        {"enable IEEE 1667", [](OvUser& s) { s.enable_ieee1667(); }, NVME_VU_SET_TCG_STATUS, 0, 1},
        {"power level", [](OvUser& s) { s.set_power_level(3); }, NVME_VU_SET_POWER_LEVEL, 3, 0},
        {"power level cut to 8 bits", [](OvUser& s) { s.set_power_level(0x102); },
         NVME_VU_SET_POWER_LEVEL, 2, 0},
        {"gpio", [](OvUser& s) { s.set_gpio_status(1); }, NVME_VU_SET_GPIO_VALUE, 0, 257},
        {"gpio 0", [](OvUser& s) { s.set_gpio_status(0); }, NVME_VU_SET_GPIO_VALUE, 0, 1},
        {"read-only mode", [](OvUser& s) { s.read_only_setting(2); }, NVME_VU_SET_READ_ONLY_MODE, 2,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive.calls.resize(opened);
        c.run(*session);
        const auto calls = sent();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, c.code);
        EXPECT_EQ(calls[0].subcmd, c.subcmd);
        EXPECT_EQ(calls[0].lba, c.lba);
        EXPECT_EQ(calls[0].flag, NVME_FLAGS_DATA_NONE);
        EXPECT_EQ(calls[0].size, 0u);
    }
}

// A number wider than its field would mark another block (70000 is block 4464 in 16 bits; a
// die of 256 lands in the plane bits): refused before anything is sent.
TEST_F(OvMaint, MarkRefusesABlockItCannotAddress) {
    // Each row puts one value past its field: 70000 exceeds 16 bits, 256 exceeds 8 bits, and 2^40
    // exceeds the block field.
    const std::uint64_t cases[][3] = {{1, 1, 70000}, {256, 0, 1}, {0, 256, 1}, {0, 0, 1ull << 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << "/" << c[1] << "/" << c[2]);
        drive.calls.resize(opened);
        // check_bad_block applies the same limits that mark_bad_block enforces, and the mark error
        // names the block as given.
        EXPECT_THROW(session->check_bad_block(c[0], c[1], c[2]), report_tool_error);
        try {
            session->mark_bad_block(c[0], c[1], c[2], true);
            ADD_FAILURE() << "marked";
        } catch (const report_tool_error& e) {
            EXPECT_NE(std::string(e.what()).find("block " + std::to_string(c[2])),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(sent().empty());
    }
    // The largest value each field holds is accepted.
    EXPECT_NO_THROW(session->check_bad_block(255, 255, 65535));
}

// A drive's status code reaches the caller unchanged as report_device_error::code.
TEST_F(OvMaint, RefusedControlCommandReachesTheCaller) {
    drive.refuse(NVME_VU_MARK_BAD_BLOCK, 0, -4);
    try {
        session->mark_bad_block(0, 0, 1, false);
        FAIL();
    } catch (const report_device_error& e) {
        EXPECT_EQ(e.code, -4);
    }
}

// The firmware string picks the sequence. OVT2A01 deletes 8, then 52 and 53 unless a "keep" word
// drops one, and deletes nothing for an unknown name. The other strings end with the customization
// delete. On that second path, "firmwares" refusals of 20 or the customization call are tolerated,
// but a refused 1 stops the run and throws. On OVT2A01, a refused 52 throws before 53 is sent.
TEST_F(OvMaint, DeleteFileSequences) {
    using Seq = std::vector<std::pair<int, int>>;  // (code, sub-command)
    constexpr int DEL = NVME_VU_DELETE_FILE;
    constexpr int CUST = NVME_VU_DELETE_CUSTOMIZATION_FEATURE;
    struct Case {
        const char* firmware;
        const char* name;
        std::vector<std::pair<int, int>> refused;
        Seq expected;
        bool fails;
    };
    const Case cases[] = {
        {"OVT2A01", "*", {}, {{DEL, 8}, {DEL, 52}, {DEL, 53}}, false},
        {"OVT2A01", "firmwares keep bb", {}, {{DEL, 8}, {DEL, 53}}, false},
        {"OVT2A01", "firmwares keep pec", {}, {{DEL, 8}, {DEL, 52}}, false},
        {"OVT2A01", "firmwares", {}, {{DEL, 8}}, false},
        {"OVT2A01", "other", {}, {}, false},
        {"OVT2A01", "*", {{DEL, 52}}, {{DEL, 8}, {DEL, 52}}, true},
        {"OVN1A05", "*", {}, {{DEL, 8}, {DEL, 13}, {CUST, 0}}, false},
        {"OVN1A05", "firmwares", {}, {{DEL, 0}, {DEL, 1}, {DEL, 20}, {CUST, 0}}, false},
        {"OVN1A05",
         "firmwares",
         {{DEL, 20}, {CUST, 0}},
         {{DEL, 0}, {DEL, 1}, {DEL, 20}, {CUST, 0}},
         false},
        {"OVN1A05", "firmwares keep pec", {}, {{CUST, 0}}, false},
        {"OVN1A05", "firmwares", {{DEL, 1}}, {{DEL, 0}, {DEL, 1}}, true},
        {"ovt2A01", "firmwares keep pec", {}, {{CUST, 0}}, false},  // the prefix test is exact
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.firmware) + " " + c.name);
        VendorResponder d(fake, DRIVE, "NVME");
        // open() reads the firmware version through sub-command 3, so this reply sets which
        // sequence the session follows.
        d.reply(NVME_VU_GET_DEVICE_INFO, 3, padded_page(c.firmware));
        auto s = open();
        ASSERT_EQ(s->firmware_version, c.firmware);
        for (const auto& [code, sub] : c.refused)
            d.refuse(code, sub, -2);
        const std::size_t before = d.calls.size();
        if (c.fails)
            EXPECT_THROW(s->delete_file(c.name), report_device_error);
        else
            EXPECT_NO_THROW(s->delete_file(c.name));
        Seq got;
        for (std::size_t i = before; i < d.calls.size(); ++i) {
            got.emplace_back(d.calls[i].code, d.calls[i].subcmd);
            EXPECT_EQ(d.calls[i].flag, NVME_FLAGS_DATA_NONE);
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(OvMaint, RebootOnNativeNvmeSendsTheRebootAndNoLockFollows) {
    session->reboot();
    auto calls = sent();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, NVME_VU_REBOOT);
    EXPECT_EQ(calls[0].subcmd, 0);
    EXPECT_EQ(calls[0].lba, 0u);
    // Destroying the session must add no calls after the reboot, so no lock is sent to a
    // restarting drive.
    session.reset();
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(drive.locks(), 0u);
    EXPECT_TRUE(drive.bridge_requests.empty());
}

class OvMaintBridge : public OvFixture {
  protected:
    // The bridge bus name makes the responder act as a drive behind a bridge, where the reboot is
    // a bridge request.
    OvMaintBridge() : OvFixture("ASM236X") {}
};

TEST_F(OvMaintBridge, RebootResetsTheBridgeAndSendsNoVendorCommandNorLock) {
    auto s = open();
    const std::size_t opened = drive.calls.size();
    ASSERT_EQ(opened, 3u);  // the tunnel carried the unlock and the version read
    s->reboot();
    s.reset();
    EXPECT_EQ(drive.calls.size(), opened);
    EXPECT_EQ(drive.locks(), 0u);
    // The reboot becomes a single bridge reset, with no vendor command and no lock afterwards.
    EXPECT_EQ(drive.bridge_requests, std::vector<int>{NVME_BRIDGE_RESET});
}

}  // namespace
}  // namespace ssd::test
