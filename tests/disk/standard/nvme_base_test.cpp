/*
 * Tests NvmeBase over the scripted NVMe fixture: the aligned and swap_word helpers, identify and
 * namespace capacity, SMART, sectors, bridge controls and vendor commands. The same object is
 * opened on the bus "NVME", where each command is one platform call, and on "ASM236X". There,
 * vendor commands pass through a three-call tunnel, and the third call's 16-byte completion
 * decides between success, an encrypter error and a device error. Each test checks the decoded
 * result along with the shape of every call the platform saw, while fake.results scripts each
 * call's return code in order.
 */
#include "disk/standard/nvme_base.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/text.hpp"
#include "tests/disk/standard/nvme_fixture.hpp"
#include "tests/support/bytes.hpp"

namespace ssd {
namespace {

using test::nvme_command;
using test::pattern;
using test::Shape;
using test::shapes;
using test::tunnel_steps;

// Identify Controller data as a drive returns it, written at the standard byte offsets.
Bytes id_ctrl(const std::string& sn, const std::string& fr, const std::string& mn,
              std::uint16_t oacs) {
    // The serial number goes at bytes 4-23, the model at 24-63, the firmware at 64-71, and OACS at
    // byte 256. Each text is cut to its field width and the rest is left zero, so a shorter string
    // ends in NULs.
    Bytes b(4096, 0);
    std::memcpy(b.data() + 4, sn.data(), std::min<std::size_t>(sn.size(), 20));
    std::memcpy(b.data() + 24, mn.data(), std::min<std::size_t>(mn.size(), 40));
    std::memcpy(b.data() + 64, fr.data(), std::min<std::size_t>(fr.size(), 8));
    put_le<std::uint16_t>(b, 256, oacs);
    return b;
}

// Identify Namespace data: NSZE, FLBAS and the LBADS of the first formats.
Bytes id_ns(std::uint64_t nsze, std::uint8_t flbas, std::vector<std::uint8_t> lbads) {
    // NSZE goes at byte 0 and FLBAS at byte 26. LBA format i is a 4-byte entry from byte 128 whose
    // third byte is LBADS, the block size as a power of two.
    Bytes b(4096, 0);
    put_le<std::uint64_t>(b, 0, nsze);
    b[26] = flbas;
    for (std::size_t i = 0; i < lbads.size(); ++i)
        b[128 + 4 * i + 2] = lbads[i];
    return b;
}

void copy_into(Buf dst, const Bytes& src) {
    // ASSERT_EQ in a void helper returns only from the helper, so a size mismatch records a
    // failure and skips the copy instead of writing past dst.
    ASSERT_EQ(dst.size(), src.size());
    std::copy(src.begin(), src.end(), dst.begin());
}

// Every key here is expected to be a string; std::get throws if a key holds another alternative.
std::vector<std::string> keys_of(const Record& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r)
        out.push_back(std::get<std::string>(k));
    return out;
}

class NvmeBaseTest : public test::NvmeFixture {
  protected:
    // Answers the two identify commands.
    void drive_identifies(Bytes ctrl, Bytes ns) {
        // ctrl and ns are captured by value, so the answer outlives the caller's arguments.
        // Non-identify calls are left untouched, and identify calls with flag 8 get namespace data
        // while any other identify call gets controller data.
        answer = [ctrl, ns](const test::FakeCall& c, Buf b) {
            if (c.cmd != 6) return;
            copy_into(b, c.flag == 8 ? ns : ctrl);
        };
    }
};

// ---- utilities

TEST_F(NvmeBaseTest, AlignedRoundsUpToWholePages) {
    NvmeBase& n = open("NVME");
    // Sizes round up to a multiple of 4096, so 4097 takes two pages, 8192 bytes, and 0 stays 0.
    EXPECT_EQ(n.aligned(0), 0u);
    EXPECT_EQ(n.aligned(1), 4096u);
    EXPECT_EQ(n.aligned(4096), 4096u);
    EXPECT_EQ(n.aligned(4097), 8192u);
    // A size the drive reports near the top of the range must not wrap round to 0.
    EXPECT_THROW(n.aligned(std::numeric_limits<std::size_t>::max()), bounds_error);
}

TEST_F(NvmeBaseTest, SwapWordSwapsInPlaceAndStripsSpacesAndNuls) {
    NvmeBase& n = open("NVME");
    struct Case {
        std::string in, swapped, text;
    };
    // Each byte pair is exchanged in b itself, and the text is then trimmed of spaces and NULs at
    // both ends. So "EV1R0." becomes "VER1.0" with its padding kept in the buffer but not in the
    // text.
    const Case cases[] = {
        {std::string("EV1R0.  \0\0", 10), std::string("VER1.0  \0\0", 10), "VER1.0"},
        {std::string(" \0BA", 4), std::string("\0 AB", 4), "AB"},
        {"BAC", "ABC", "ABC"},  // a trailing odd byte stays
        {"T\t", "\tT", "\tT"},  // only spaces and NULs are stripped
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes b(c.in.begin(), c.in.end());
        EXPECT_EQ(n.swap_word(b), c.text);
        EXPECT_EQ(std::string(b.begin(), b.end()), c.swapped);
    }
    // After the swap the first byte is 0xFF, which is not valid UTF-8, so decoding throws instead
    // of dropping it.
    Bytes bad = {'A', 0xFF};
    EXPECT_THROW(n.swap_word(bad), decode_error);
}

// ---- identify

TEST_F(NvmeBaseTest, IdentifyDecodesTheTextFields) {
    struct Case {
        const char* what;
        std::string sn, fr, mn;
        std::uint16_t oacs;
        std::string sn_out, fr_out, mn_out;
        int vpd;
    };
    // The serial and firmware are cut at the first NUL and trimmed of ASCII white space. The model
    // is treated the same way, except that undecodable bytes are dropped; in the serial or
    // firmware they are an error, as the next test shows. support vpd follows OACS bit 6 (0x0040):
    // 0x0047 gives 1, and 0xFFBF, which clears only that bit, gives 0.
    const Case cases[] = {
        {"space padded", "AB12CD34" + std::string(12, ' '), "1.0.2   ",
         "SSD Model 1" + std::string(29, ' '), 0x0040, "AB12CD34", "1.0.2", "SSD Model 1", 1},
        {"NUL padded, bytes after the NUL ignored", std::string("SN9\0junk", 8),
         std::string("FW\0 XYZ", 7), std::string("M\0tail", 6), 0xFFBF, "SN9", "FW", "M", 0},
        {"ASCII white space at both ends", "\t SN1 \r\n\v\f", " 2.0", "  Name  ", 0x0047, "SN1",
         "2.0", "Name", 1},
        {"invalid bytes in the model are dropped", "X\xC3\x84", "Y",
         "Mo\xFF"
         "del\xC3",
         0, "X\xC3\x84", "Y", "Model", 0},
        {"full-width fields without padding", "ABCDEFGHIJKLMNOPQRST", "12345678",
         std::string(40, 'm'), 0, "ABCDEFGHIJKLMNOPQRST", "12345678", std::string(40, 'm'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NvmeBase& n = open("NVME");
        drive_identifies(id_ctrl(c.sn, c.fr, c.mn, c.oacs), id_ns(1000215216, 0, {9}));
        const Record r = n.read_identify();
        EXPECT_EQ(keys_of(r), (std::vector<std::string>{"serial number", "product version",
                                                        "model name", "support vpd", "CAPACITY"}));
        EXPECT_EQ(r.at(std::string("serial number")), Value(c.sn_out));
        EXPECT_EQ(r.at(std::string("product version")), Value(c.fr_out));
        EXPECT_EQ(r.at(std::string("model name")), Value(c.mn_out));
        EXPECT_EQ(r.at(std::string("support vpd")), Value(c.vpd));
        EXPECT_EQ(r.at(std::string("CAPACITY")), Value("512"));
        // Controller identify comes first with flag 2, then namespace identify with flag 8, each
        // reading 4096 bytes; the record's keys keep the order listed above.
        EXPECT_EQ(shapes(fake.calls), (std::vector<Shape>{{6, 0, 0, 4096, 2}, {6, 0, 0, 4096, 8}}));
    }
}

TEST_F(NvmeBaseTest, IdentifyFailsOnInvalidSerialOrFirmwareRevision) {
    NvmeBase& n = open("NVME");
    drive_identifies(id_ctrl("SN\xFF", "1.0", "M", 0), id_ns(1, 0, {9}));
    EXPECT_THROW(n.read_identify(), decode_error);
    drive_identifies(id_ctrl("SN", "1.\xC3", "M", 0), id_ns(1, 0, {9}));
    EXPECT_THROW(n.read_identify(), decode_error);
}

TEST_F(NvmeBaseTest, IdentifyControllerFailurePropagates) {
    NvmeBase& n = open("NVME");
    // The first call returns -2, so read_identify throws report_device_error and never issues the
    // namespace identify.
    fake.results = {-2};
    EXPECT_THROW(n.read_identify(), report_device_error);
    EXPECT_EQ(fake.calls.size(), 1u);
}

TEST_F(NvmeBaseTest, CapacityIsEmptyWhenNamespaceIdentifyFails) {
    // Controller identify succeeds and the second call fails with one of three codes. Whatever the
    // code, CAPACITY becomes empty text while the rest of the record is still returned.
    for (int result : {-2, 5, 16416}) {
        SCOPED_TRACE(result);
        NvmeBase& n = open("NVME");
        drive_identifies(id_ctrl("SN", "FR", "MN", 0), id_ns(1000215216, 0, {9}));
        fake.results = {0, result};
        const Record r = n.read_identify();
        EXPECT_EQ(r.at(std::string("serial number")), Value("SN"));
        EXPECT_EQ(r.at(std::string("CAPACITY")), Value(""));
    }
}

TEST_F(NvmeBaseTest, NamespaceCapacityInDecimalGigabytes) {
    struct Case {
        const char* what;
        std::uint64_t nsze;
        std::uint8_t flbas;
        std::vector<std::uint8_t> lbads;
        std::string text;
    };
    // Capacity is NSZE × 2^LBADS of the format chosen by FLBAS bits 3:0, in decimal gigabytes
    // rounded down. For example, 1,000,215,216 × 512 = 512,110,190,592 gives 512, and 244,190,646
    // × 4096 = 1,000,204,886,016 gives 1000. The product is computed past 64 bits, and an LBADS of
    // 64 or more yields empty text.
    const Case cases[] = {
        {"512 GB of 512-byte blocks", 1000215216, 0, {9}, "512"},
        {"1 TB of 512-byte blocks", 1953525168, 0, {9}, "1000"},
        {"format 0 selected while a 4096-byte format is listed", 1953525168, 0, {9, 12}, "1000"},
        {"bits above 3:0 of FLBAS ignored", 244190646, 0x11, {9, 12}, "1000"},
        {"format 15", 1000, 0x0F, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 30}, "1073"},
        {"empty namespace", 0, 0, {9}, "0"},
        {"product beyond 64 bits",
         std::numeric_limits<std::uint64_t>::max(),
         0,
         {63},
         "170141183460469231722463931679"},
        {"LBADS 64 is no block size", 1, 0, {64}, ""},
        {"LBADS 255", std::numeric_limits<std::uint64_t>::max(), 0, {255}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NvmeBase& n = open("NVME");
        drive_identifies(Bytes(4096, 0), id_ns(c.nsze, c.flbas, c.lbads));
        EXPECT_EQ(n.read_namespace_identify(), c.text);
        // read_namespace_identify issues only the namespace identify call.
        EXPECT_EQ(shapes(fake.calls), (std::vector<Shape>{{6, 0, 0, 4096, 8}}));
    }
}

// ---- SMART, sectors and bridge controls

TEST_F(NvmeBaseTest, SmartReturnsTheWholeHealthRecord) {
    NvmeBase& n = open("ASM236X");
    // The log comes back byte for byte, so markers at the start, at byte 176 and in the last byte
    // must all survive.
    Bytes log(4096, 0);
    log[1] = 0x3F;  // composite temperature 319 K
    log[2] = 0x01;
    put_le<std::uint64_t>(log, 176, 7);  // error log entries, low half
    log[4095] = 0xEE;
    answer = [&](const test::FakeCall&, Buf b) { copy_into(b, log); };
    EXPECT_EQ(n.read_smart(), log);
    EXPECT_EQ(shapes(fake.calls), (std::vector<Shape>{{2, 0, 2, 4096, 2}}));

    // A failing call throws report_device_error rather than returning a partial log.
    fake.results = {-2};
    EXPECT_THROW(n.read_smart(), report_device_error);
}

TEST_F(NvmeBaseTest, SectorRequests) {
    NvmeBase& n = open("NVME");
    // Read and write are one 512-byte call each, commands 37 and 53, with the LBA in the lba field
    // and flags 2 and 4, the same read and write flags the vendor cases use.
    Bytes sector(512, 0);
    n.read_sector(0x1234, sector);
    n.write_sector(0x5678, sector);
    EXPECT_EQ(shapes(fake.calls),
              (std::vector<Shape>{{37, 0, 0x1234, 512, 2}, {53, 0, 0x5678, 512, 4}}));
}

TEST_F(NvmeBaseTest, BridgeControlsAndResetOnlyBehindTheBridge) {
    struct Case {
        const char* bus;
        void (NvmeBase::*op)();
        std::vector<Shape> calls;
    };
    // power_down and relink make one call on both buses. reset makes its call only on ASM236X and
    // makes no call at all on NVME.
    const Case cases[] = {
        {"NVME", &NvmeBase::power_down, {{0, 0, 0, 0, 4}}},
        {"NVME", &NvmeBase::reset, {}},
        {"NVME", &NvmeBase::relink, {{4, 0, 0, 0, 4}}},
        {"ASM236X", &NvmeBase::power_down, {{0, 0, 0, 0, 4}}},
        {"ASM236X", &NvmeBase::reset, {{1, 0, 0, 0, 4}}},
        {"ASM236X", &NvmeBase::relink, {{4, 0, 0, 0, 4}}},
    };
    for (const auto& c : cases) {
        NvmeBase& n = open(c.bus);
        (n.*c.op)();
        EXPECT_EQ(shapes(fake.calls), c.calls) << c.bus;
    }
}

// ---- vendor commands

enum class Dir { read, write, ctrl };

// ctrl_vendor takes no buffer, so data is ignored for Dir::ctrl.
void run_vendor(NvmeBase& n, Dir d, int cmd, int sub, std::uint64_t lba, Buf data) {
    switch (d) {
        case Dir::read:
            n.read_vendor(cmd, sub, lba, data);
            break;
        case Dir::write:
            n.write_vendor(cmd, sub, lba, data);
            break;
        case Dir::ctrl:
            n.ctrl_vendor(cmd, sub, lba);
            break;
    }
}

struct VendorCase {
    Dir dir;
    std::size_t size;
    int flag, opcode;
};
// Each direction comes with its buffer size, its flag and the opcode the bridge tunnel carries;
// the control case moves no data.
const VendorCase VENDOR_CASES[] = {
    {Dir::read, 4096, 2, 0xF2},
    {Dir::write, 512, 4, 0xF1},
    {Dir::ctrl, 0, 0, 0xF0},
};

TEST_F(NvmeBaseTest, NativeVendorCommandIsOneCallWithFeatureWordAnd48BitLba) {
    for (const auto& c : VENDOR_CASES) {
        SCOPED_TRACE(c.opcode);
        NvmeBase& n = open("NVME");
        const Bytes from_drive = pattern(c.size, 0x40);
        answer = [&](const test::FakeCall&, Buf b) {
            if (c.dir == Dir::read) copy_into(b, from_drive);
        };
        Bytes data = pattern(c.size, 0x10);
        const Bytes sent = data;
        // Code and sub-command are cut to a byte each; lba bits above 47 are dropped.
        run_vendor(n, c.dir, 0x1E0, 0x101, 0xFFFF123456789ABCull, data);
        // Natively the call is command 255 with feature (code << 8) | sub, so 0xE0 and 0x01 give
        // 0xE001, and 0xFFFF123456789ABC keeps only its low 48 bits, 0x123456789ABC.
        EXPECT_EQ(shapes(fake.calls),
                  (std::vector<Shape>{{255, 0xE001, 0x123456789ABCull, c.size, c.flag}}));
        // handed records the buffers the platform received, which shows that the drive got the
        // caller's bytes before a read reply overwrote them.
        EXPECT_EQ(handed.at(0), sent);
        EXPECT_EQ(data, c.dir == Dir::read ? from_drive : sent);
    }
}

TEST_F(NvmeBaseTest, BridgeVendorCommandGoesThroughTheThreeStepTunnel) {
    for (const auto& c : VENDOR_CASES) {
        SCOPED_TRACE(c.opcode);
        NvmeBase& n = open("ASM236X");
        const Bytes from_drive = pattern(c.size, 0x40);
        // Only the data step, command 129, returns drive data.
        answer = [&](const test::FakeCall& call, Buf b) {
            if (call.cmd == 129 && c.dir == Dir::read) copy_into(b, from_drive);
        };
        Bytes data = pattern(c.size, 0x10);
        const Bytes sent = data;
        run_vendor(n, c.dir, 0xE0, 0x01, 0x123456789ABCull, data);

        EXPECT_EQ(shapes(fake.calls), tunnel_steps(c.opcode, c.size, c.flag));
        ASSERT_EQ(handed.size(), 3u);
        // The first step carries a command built from the opcode, the data size in 4-byte units
        // (1024 for 4096), and code, sub and the high LBA bits packed as 0xE0011234, followed by
        // the low 32 bits 0x56789ABC. The second step carries the data and the third a zeroed
        // 16-byte completion.
        EXPECT_EQ(handed[0], nvme_command(static_cast<std::uint8_t>(c.opcode),
                                          static_cast<std::uint32_t>(c.size / 4), 0, 0xE0011234u,
                                          0x56789ABCu));
        EXPECT_EQ(handed[1], sent);
        EXPECT_EQ(handed[2], Bytes(16, 0));
        EXPECT_EQ(data, c.dir == Dir::read ? from_drive : sent);
    }
}

TEST_F(NvmeBaseTest, BridgeCompletionRule) {
    struct Case {
        const char* what;
        std::deque<int> results;
        std::uint8_t b14, b15;
        int encrypter;  // expected encrypter code, 0 for none
        int device;     // else the expected device error code, 0 for success
    };
    // The status is the word at bytes 14-15 shifted right past the phase bit, so 0x800D gives
    // 0x4006 and 0x8041 gives 0x4020; both map to encrypter errors. Any other status maps to
    // device error -2, and a third call that returns 31 with zero status bytes ends in success.
    const Case cases[] = {
        {"encrypter status 0x4006 propagates", {}, 0x0D, 0x80, 16390, 0},
        {"encrypter status 0x4020 propagates", {}, 0x41, 0x80, 16416, 0},
        {"any other status is the drive's refusal", {}, 0x05, 0x00, 0, -2},
        {"a bridge that fails to return the completion", {0, 0, 31}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NvmeBase& n = open("ASM236X");
        fake.results = c.results;
        answer = [&](const test::FakeCall& call, Buf b) {
            // Command 130 is the completion step, and bytes 14 and 15 of its entry carry the
            // status the rule reads.
            if (call.cmd != 130) return;
            b[14] = c.b14;
            b[15] = c.b15;
        };
        Bytes data(4096, 0);
        if (c.encrypter) {
            try {
                n.read_vendor(0x07, 0, 0, data);
                FAIL() << "no error";
            } catch (const report_encrypter_error& e) {
                EXPECT_EQ(e.code, c.encrypter);
            }
        } else if (c.device) {
            try {
                n.read_vendor(0x07, 0, 0, data);
                FAIL() << "no error";
            } catch (const report_device_error& e) {
                EXPECT_EQ(e.code, c.device);
            }
        } else {
            EXPECT_NO_THROW(n.read_vendor(0x07, 0, 0, data));
        }
        // All three steps run in every case and the clock records no waits, so the completion is
        // read once rather than polled.
        EXPECT_EQ(fake.calls.size(), 3u);
        EXPECT_TRUE(instant.waits().empty());

        // The next command gets a fresh completion entry, never the last one's status.
        answer = nullptr;
        n.ctrl_vendor(0x03, 0, 0);
        EXPECT_EQ(handed.back(), Bytes(16, 0));
    }
}

TEST_F(NvmeBaseTest, BridgeCommandAndDataStepFailuresPropagate) {
    // The step that fails is the last one sent.
    for (std::size_t failing : {0u, 1u}) {
        SCOPED_TRACE(failing);
        NvmeBase& n = open("ASM236X");
        // The first `failing` calls succeed and the next returns -5, so a failure at the command
        // step stops after one call and a failure at the data step after two.
        fake.results.assign(failing, 0);
        fake.results.push_back(-5);
        Bytes data(64, 0);
        EXPECT_THROW(n.write_vendor(0x06, 0, 0, data), report_device_error);
        EXPECT_EQ(fake.calls.size(), failing + 1);
    }
}

}  // namespace
}  // namespace ssd
