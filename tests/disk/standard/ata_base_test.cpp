// The ATA command set on a scripted platform: how identify reads its words, the utilities the
// vendor sessions borrow, and the erase time-out. The end-to-end behaviour over every ATA stack
// is in tests/integration/ata_stacks_test.cpp.
#include "disk/standard/ata_base.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "disk/calls/errors.hpp"
#include "tests/support/fake_platform.hpp"

namespace ssd {
namespace {

using test::FakeCall;
using test::FakeDevice;
using test::FakePlatform;

// An IDENTIFY DEVICE sector written at the standard word offsets, independent of the
// product's record type.
struct IdentifySector {
    Bytes b = Bytes(512, 0);
    void word(std::size_t w, std::uint16_t v) {
        b[2 * w] = static_cast<std::uint8_t>(v);
        b[2 * w + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    // ATA string order: first character in the high byte of each word.
    void text(std::size_t first_word, std::size_t words, const std::string& s) {
        for (std::size_t i = 0; i < 2 * words; ++i)
            b[2 * first_word + (i ^ 1)] = static_cast<std::uint8_t>(i < s.size() ? s[i] : ' ');
    }
};

class AtaBaseTest : public ::testing::Test {
  protected:
    FakePlatform fake;
    PlatformOverride use{fake.modules};
    InstantClock instant;
    ClockOverride use_clock{instant};
    IdentifySector id;
    std::unique_ptr<DiskDriver> driver;
    std::unique_ptr<AtaBase> ata;

    AtaBaseTest() {
        fake.devices["d"] = FakeDevice{"SATA", 0};
        driver = std::make_unique<DiskDriver>("d");
        ata = std::make_unique<AtaBase>(*driver);
        id.text(10, 10, "SN0001");
        id.text(23, 4, "FW01");
        id.text(27, 20, "LAB MODEL");
        fake.on_call = [this](const FakeCall& c, Buf b) {
            if (c.cmd == 0xEC) std::copy(id.b.begin(), id.b.end(), b.begin());
        };
    }
    std::string key(const char* k) { return ata->read_identify().at(std::string(k)).as_text(); }
};

TEST_F(AtaBaseTest, IdentifyTextsAndCapacity) {
    const Record r = ata->read_identify();
    EXPECT_EQ(r.at(std::string("serial number")).as_text(), "SN0001");
    EXPECT_EQ(r.at(std::string("product version")).as_text(), "FW01");
    EXPECT_EQ(r.at(std::string("model name")).as_text(), "LAB MODEL");
    EXPECT_EQ(r.at(std::string("CAPACITY")).as_text(), "0");
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].flag, 2);
    EXPECT_EQ(fake.calls[0].devhead, 0);
    EXPECT_EQ(fake.calls[0].buf_size, 512u);
    EXPECT_EQ(fake.calls[0].timeout_s, 16u);

    // 1,000,215,216 sectors in words 100-103, least significant word first.
    id.word(100, 1000215216 & 0xFFFF);
    id.word(101, 1000215216 >> 16);
    EXPECT_EQ(key("CAPACITY"), "512");
    // The largest count there is does not overflow.
    for (std::size_t w = 100; w < 104; ++w)
        id.word(w, 0xFFFF);
    EXPECT_EQ(key("CAPACITY"), "9444732965739");
    id.text(27, 20, "");  // forty spaces
    EXPECT_EQ(key("model name"), "");
    id.b[54] = 0xC3;  // a lone lead byte
    EXPECT_THROW(ata->read_identify(), std::exception);
}

TEST_F(AtaBaseTest, IdentifyFlagsAndModes) {
    struct Case {
        std::size_t word;
        std::uint16_t value;
        const char* key;
        const char* want;
    };
    const Case cases[] = {
        {88, 0x007F, "UDMA MODE", "6"},
        {88, 0x407F, "UDMA MODE", "0"},
        {83, 0x0400, "LBA48", "Y"},
        {83, 0x0000, "LBA48", "N"},
        {76, 0x0100, "NCQ", "Y"},
        {169, 0x0001, "TRIM", "Y"},
        {82, 0x0001, "SMART", "Y"},
        {48, 0x4001, "TCG", "Y"},
        {48, 0x0001, "TCG", "N"},  // bits 15:14 do not mark the word valid
        {76, 0x0000, "transfer mode", "Unknown"},
        {76, 0x00FF, "transfer mode", "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " word " + std::to_string(c.word));
        IdentifySector saved = id;
        id.word(c.word, c.value);
        EXPECT_EQ(key(c.key), c.want);
        id = saved;
    }
    // Supported generation from word 76, current from word 77 bits 2:1.
    struct Mode {
        std::uint16_t w76, w77;
        const char* want;
    };
    for (const Mode m :
         {Mode{0x000E, 0x0004, "Sata3.0|Sata2.0"}, Mode{0x0006, 0x0006, "Sata2.0|Sata3.0"},
          Mode{0x0002, 0x0002, "Sata1.0|Sata1.0"}, Mode{0x0100, 0x0000, "Unknown|Unknown"}}) {
        id.word(76, m.w76);
        id.word(77, m.w77);
        EXPECT_EQ(key("transfer mode"), m.want);
    }
    id.word(128, 0x0123);
    EXPECT_EQ(ata->read_identify().at(std::string("security_status")).as_int().to_i64(), 0x0123);
}

TEST_F(AtaBaseTest, UtilitiesTheSessionsBorrow) {
    EXPECT_EQ(ata->aligned(0), 0u);
    EXPECT_EQ(ata->aligned(1), 512u);
    EXPECT_EQ(ata->aligned(512), 512u);
    EXPECT_EQ(ata->aligned(65537), 66048u);
    Bytes s = {'B', 'A', 'D', 'C', ' ', 'E', 0, ' '};
    EXPECT_EQ(ata->swap_word(s), "ABCDE");
    EXPECT_EQ(s[0], 'A');  // swapped in place
    Bytes odd = {'B', 'A', 'Z'};
    EXPECT_EQ(ata->swap_word(odd), "ABZ");  // the odd last byte stays
}

TEST_F(AtaBaseTest, EraseTimeOutFromWord89) {
    struct Case {
        std::uint16_t w89;
        unsigned seconds;
    };
    for (const Case c : {Case{0, AtaBase::ERASE_TIMEOUT_UNREPORTED_S},  // not given
                         Case{1, 120 + 120},                            // 2 min, 2 min margin
                         Case{10, 1200 + 600},                          // 20 min, half again
                         Case{0x00FF, AtaBase::ERASE_TIMEOUT_UNREPORTED_S},
                         Case{0x8064, 100 * 120 + 100 * 60},  // extended form: bits 14:0
                         Case{0x80FF, AtaBase::ERASE_TIMEOUT_UNREPORTED_S},  // capped
                         Case{0x0A0A, 1200 + 600},  // bits 14:8 are not the time
                         Case{0xFFFF, AtaBase::ERASE_TIMEOUT_UNREPORTED_S}}) {
        SCOPED_TRACE(c.w89);
        EXPECT_EQ(AtaBase::erase_timeout_s(c.w89), c.seconds);
    }
}

TEST_F(AtaBaseTest, VendorControlFeatureWord) {
    ata->ctrl_vendor(0x28, 0, 0);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].cmd, 0xFF);
    EXPECT_EQ(fake.calls[0].feature, 0x2800);
    EXPECT_EQ(fake.calls[0].buf_size, 0u);
    EXPECT_EQ(fake.calls[0].flag, 0x18);
    EXPECT_EQ(fake.calls[0].devhead, 0xE0);
    // Only the low byte of each half is kept.
    ata->ctrl_vendor(0x1128, 0x2201, 0);
    EXPECT_EQ(fake.calls[1].feature, 0x2801);
}

}  // namespace
}  // namespace ssd
