// OvUser construction, lock rules and the readers of identity, device and build information.
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "disk/calls/disk_cmd.hpp"
#include "disk/standard/device_records.hpp"
#include "tests/disk/projects/ov_fixture.hpp"

namespace ssd::test {
namespace {

using namespace disk_cmd;

// An empty subclass so these tests are grouped by name while using the fixture's `drive`, `fake`,
// `open()` and key installation.
class OvUserSession : public OvFixture {};

// Construction is expected to read a 4096-byte challenge, answer with a 16384-byte response at LBA
// 3, then read device info with sub-command 3. Identity comes from the identify strings, and the
// firmware version comes from the device-info reply.
TEST_F(OvUserSession, ConstructionUnlocksReadsIdentityAndDestructionLocksOnce) {
    NVME_DEVICE_INFO info;
    // The eighth byte copied is a NUL, so the expected firmware version stops after seven
    // characters.
    std::memcpy(info.FwVersion, "OVN1A05\0", 8);
    drive.reply(NVME_VU_GET_DEVICE_INFO, 3, bytes_of(info));
    drive.serial = "S1234";
    drive.model = "ORVANTIS N1 1TB";
    drive.product = "2.1.0";
    {
        auto s = open();
        EXPECT_EQ(s->serial_number, "S1234");
        EXPECT_EQ(s->model_name, "ORVANTIS N1 1TB");
        EXPECT_EQ(s->product_version, "2.1.0");
        EXPECT_EQ(s->firmware_version, "OVN1A05");
        // Zero here because the construction's cipher-text call went to LBA 3, while locks()
        // counts only LBA 0 calls of that code.
        EXPECT_EQ(drive.locks(), 0u);

        // ASSERT, not EXPECT, so the indexing into calls[0..2] below never reads past the vector.
        ASSERT_GE(drive.calls.size(), 3u);
        const VendorCall& challenge = drive.calls[0];
        EXPECT_EQ(challenge.code, NVME_VU_PLAIN_TEXT_VERFIY);
        EXPECT_EQ(challenge.subcmd, 0);
        EXPECT_EQ(challenge.lba, 0u);
        EXPECT_EQ(challenge.flag, NVME_FLAGS_DATA_IN);
        EXPECT_EQ(challenge.size, 4096u);
        const VendorCall& response = drive.calls[1];
        EXPECT_EQ(response.code, NVME_VU_CIPHER_TEXT_VERIFY);
        // LBA 3 marks the unlock response; the same code at LBA 0 is the lock, which is how
        // locks() and after_unlock() tell them apart.
        EXPECT_EQ(response.lba, 3u);
        EXPECT_EQ(response.size, 16384u);  // the responder also checked the XTS answer
        const VendorCall& version = drive.calls[2];
        EXPECT_EQ(version.code, NVME_VU_GET_DEVICE_INFO);
        EXPECT_EQ(version.subcmd, 3);
    }
    // After the scope ends, the lock must be the last recorded call: a DATA_OUT write of 4096 zero
    // bytes with sub-command 0.
    ASSERT_EQ(drive.locks(), 1u);
    const VendorCall& lock = drive.calls.back();
    EXPECT_EQ(lock.code, NVME_VU_CIPHER_TEXT_VERIFY);
    EXPECT_EQ(lock.subcmd, 0);
    EXPECT_EQ(lock.flag, NVME_FLAGS_DATA_OUT);
    EXPECT_EQ(lock.data, Bytes(4096));
}

// The responder always checks against the lab-file keys, so installing other client keys makes the
// response mismatch and return -2. open() must throw that code, send no device-info read and no
// lock, and close its handle.
TEST_F(OvUserSession, WrongHandshakeKeyIsDeviceErrorAndNoLockIsEverSent) {
    // A key that is not the drive's: the drive refuses the response.
    set_key_settings(KeySettings::parse("nvme_xts_key = " + std::string(128, '5') +
                                            "\nnvme_xts_tweak = " + std::string(32, '5') + "\n",
                                        "wrong.keys"));
    // If open() returns, FAIL marks the test; the catch checks both the exception type and its
    // code.
    try {
        open();
        FAIL() << "a refused unlock built a session";
    } catch (const report_device_error& e) {
        EXPECT_EQ(e.code, -2);
    }
    EXPECT_EQ(drive.locks(), 0u);
    EXPECT_EQ(drive.calls.size(), 2u);  // challenge and response only
    EXPECT_EQ(fake.closed.size(), 1u);  // the facade went with the failure
}

// Errors raised after a successful unlock (an empty serial, or a refused version read) must still
// send exactly one lock. A lock that is also refused must not replace the first error's message.
TEST_F(OvUserSession, FailureAfterUnlockSendsTheLockOnceAndKeepsItsOwnError) {
    struct Case {
        const char* name;
        std::string serial;
        bool refuse_version;
        bool refuse_lock;
        std::string message;
    };
    const Case cases[] = {
        {"empty serial", "", false, false, "Tool report error(invalid device)"},
        {"version read refused", "S1", true, false, "Device report error(code: -2)"},
        {"empty serial, lock refused too", "", false, true, "Tool report error(invalid device)"},
        {"version refused, lock refused too", "S1", true, true, "Device report error(code: -2)"},
    };
    // Each iteration's responder takes over from the fixture's and hands control back at the end
    // of the iteration, so calls and refusals never carry over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorResponder d(fake, DRIVE, "NVME");
        d.serial = c.serial;
        if (c.refuse_version) d.refuse(NVME_VU_GET_DEVICE_INFO, 3, -2);
        // The refusal is limited to LBA 0, so the unlock response at LBA 3 with the same code and
        // sub-command still succeeds and only the lock gets -7.
        if (c.refuse_lock) d.refuse(NVME_VU_CIPHER_TEXT_VERIFY, 0, -7, 0);
        try {
            open();
            FAIL() << "built";
        } catch (const report_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(d.locks(), 1u);
        // fake.closed keeps growing across iterations, and &c - cases is the case index, so case k
        // (counting from 0) expects k+1 closes, one per failed open; the third case expects 3.
        EXPECT_EQ(fake.closed.size(), static_cast<std::size_t>(&c - cases + 1));
    }
}

// A session that downloaded microcode or rebooted must send no lock when destroyed; an untouched
// session and one that only read must send exactly one.
TEST_F(OvUserSession, DownloadAndRebootLeaveNoLockEveryOtherSessionLocksOnce) {
    struct Case {
        const char* name;
        void (*use)(OvUser&);
        std::size_t locks;
    };
    const Case cases[] = {
        {"untouched", [](OvUser&) {}, 1},
        {"reader used", [](OvUser& s) { s.read_build_info(); }, 1},
        {"download", [](OvUser& s) { s.download_microcode(Bytes(10)); }, 0},
        {"reboot", [](OvUser& s) { s.reboot(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorResponder d(fake, DRIVE, "NVME");
        // Writes a header with headerSize 32 and payloadSize 4, then "main" at offset 32, so the
        // build-info read sees a one-line payload. This needs a buffer of at least 36 bytes.
        d.reply(NVME_VU_BUILD_INFO, 0, [](const VendorCall&, Buf b) {
            NVME_DRIVE_INFO_T h;
            h.headerSize = 32;
            h.payloadSize = 4;
            std::memcpy(b.data(), &h, sizeof h);
            std::memcpy(b.data() + 32, "main", 4);
            return 0;
        });
        {
            auto s = open();
            c.use(*s);
        }
        EXPECT_EQ(d.locks(), c.locks);
    }
}

// The refusal is added after open(), so the unlock has already succeeded. reset() runs the
// destructor, whose refused lock must not escape, yet the lock is still recorded and counted once.
TEST_F(OvUserSession, DestructionSwallowsARefusedLock) {
    auto s = open();
    drive.refuse(NVME_VU_CIPHER_TEXT_VERIFY, 0, -2, 0);
    EXPECT_NO_THROW(s.reset());
    EXPECT_EQ(drive.locks(), 1u);
}

// The session's firmware version reads the reply up to the first NUL and drops blanks and bytes
// that are not UTF-8. The record's "fw version" keeps only the first 8 bytes: "OVN1A05X12" against
// "OVN1A05X", and an inner NUL survives in "V1\0X".
TEST_F(OvUserSession, FirmwareVersionRunsOnWhileDeviceInfoKeepsTheEightBytes) {
    struct Case {
        const char* name;
        Bytes head;  // the first bytes of the reply
        std::string firmware_version;
        std::string fw_version;
    };
    const Case cases[] = {
        {"run-on into MCU bytes", Bytes{'O', 'V', 'N', '1', 'A', '0', '5', 'X', '1', '2', 0},
         "OVN1A05X12", "OVN1A05X"},
        {"blanks stripped, inner NUL kept by the 8-byte rule",
         Bytes{' ', 'V', '1', 0, 'X', ' ', 0, 0}, "V1", std::string("V1\0X", 4)},
        {"undecodable bytes dropped", Bytes{'V', 0xFF, '2', 0xC3, 0}, "V2", "V2"},
        {"empty", Bytes{0}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorResponder d(fake, DRIVE, "NVME");
        d.reply(NVME_VU_GET_DEVICE_INFO, 3, c.head);
        auto s = open();
        EXPECT_EQ(s->firmware_version, c.firmware_version);
        EXPECT_EQ(s->read_firmware_version(), c.firmware_version);
        EXPECT_EQ(s->read_device_info().at(std::string("fw version")).as_text(), c.fw_version);
    }
}

// The record keys must come in this fixed order, and the MCU version must stay raw bytes, 0xFF
// included. The bootloader is formatted as major.minor with 2 digits.build with 4 digits (1, 2, 3
// gives "1.02.0003"). The reader version is trimmed, and type codes 2 and 1 read as "release" and
// "debug".
TEST_F(OvUserSession, DeviceInfoRecordKeysValuesAndTextRules) {
    NVME_DEVICE_INFO info;
    std::memcpy(info.FwVersion, "OVN1\0\0\0\0", 8);
    const std::uint8_t mcu[8] = {1, 2, 0, 0xFF, 5, 6, 7, 8};
    std::memcpy(info.MCUVersion, mcu, 8);
    info.SupportOrNot = 1;
    info.LinkSpeed = 4;
    info.LinkWidth = 8;
    info.FwVersionType = 2;
    info.LoaderVersionType = 1;
    info.bootloader_major = 1, info.bootloader_minor = 2, info.bootloader_build = 3;
    std::memcpy(info.CFX_Reader_MCU_version, " RDR12 \0", 8);
    drive.reply(NVME_VU_GET_DEVICE_INFO, 3, bytes_of(info));
    auto s = open();
    const Record r = s->read_device_info();
    EXPECT_EQ(keys_of(r),
              (std::vector<std::string>{"fw version", "mcu version", "bootloader",
                                        "CFX Reader MCU version", "link speed", "link width",
                                        "support", "fw version type", "loader version type"}));
    EXPECT_EQ(r.at(std::string("fw version")).as_text(), "OVN1");
    EXPECT_EQ(r.at(std::string("mcu version")).as_bytes().bytes, Bytes(mcu, mcu + 8));
    EXPECT_EQ(r.at(std::string("bootloader")).as_text(), "1.02.0003");
    EXPECT_EQ(r.at(std::string("CFX Reader MCU version")).as_text(), "RDR12");
    EXPECT_EQ(r.at(std::string("link speed")).as_int(), Integer(4));
    EXPECT_EQ(r.at(std::string("link width")).as_int(), Integer(8));
    EXPECT_EQ(r.at(std::string("support")).as_int(), Integer(1));
    EXPECT_EQ(r.at(std::string("fw version type")).as_text(), "release");
    EXPECT_EQ(r.at(std::string("loader version type")).as_text(), "debug");
}

// In these cases major 16 gives "N/A" while 15, 0 and 2 are formatted, and the minor and build
// widths are minimums (100 and 12345 stay whole). Eight-character readers and a blank or NUL
// reader give "N/A", while "ABC" and "OVQ1000" are kept. Type codes 0 and 3 give "unknown".
TEST_F(OvUserSession, DeviceInfoBootloaderReaderVersionAndTypeRules) {
    struct Case {
        std::uint32_t major, minor, build;
        std::string reader;  // 8 bytes
        std::uint8_t type;
        std::string bootloader, reader_text, type_text;
    };
    const Case cases[] = {
        {16, 1, 2, "ABC", 1, "N/A", "ABC", "debug"},
        {0, 5, 12, "ovq10000", 3, "0.05.0012", "N/A", "unknown"},
        {15, 0, 0, std::string(" \0 \0 \0\0\0", 8), 0, "15.00.0000", "N/A", "unknown"},
        {2, 100, 12345, "OVQ10000", 2, "2.100.12345", "N/A", "release"},
        {1, 0, 1, "OVQ1000", 2, "1.00.0001", "OVQ1000", "release"},
    };
    for (const Case& c : cases) {
        // Case has no name, so the expected bootloader text, which differs in every case, labels
        // the trace.
        SCOPED_TRACE(c.bootloader);
        VendorResponder d(fake, DRIVE, "NVME");
        NVME_DEVICE_INFO info;
        info.bootloader_major = c.major, info.bootloader_minor = c.minor;
        info.bootloader_build = c.build;
        // At most 8 bytes are copied; a shorter reader leaves the rest of the field as the struct
        // was constructed.
        std::memcpy(info.CFX_Reader_MCU_version, c.reader.data(),
                    std::min<size_t>(8, c.reader.size()));
        info.FwVersionType = c.type;
        d.reply(NVME_VU_GET_DEVICE_INFO, 3, bytes_of(info));
        const Record r = open()->read_device_info();
        EXPECT_EQ(r.at(std::string("bootloader")).as_text(), c.bootloader);
        EXPECT_EQ(r.at(std::string("CFX Reader MCU version")).as_text(), c.reader_text);
        EXPECT_EQ(r.at(std::string("fw version type")).as_text(), c.type_text);
    }
}

// Only read_device_info decodes the reader field, so a 0xFF byte there fails that call with
// report_tool_error while open() still succeeds.
TEST_F(OvUserSession, DeviceInfoFailsOnAReaderVersionThatIsNotUtf8) {
    NVME_DEVICE_INFO info;
    std::memcpy(info.CFX_Reader_MCU_version, "AB\xFF", 3);
    drive.reply(NVME_VU_GET_DEVICE_INFO, 3, bytes_of(info));
    auto s = open();  // the firmware version itself never fails to decode
    EXPECT_THROW(s->read_device_info(), report_tool_error);
}

// Two different byte patterns (i*13+1 and i*5+7 mod 256) mean a swapped, shifted or cut buffer
// cannot pass as the other record.
TEST_F(OvUserSession, ConfigurationAndFtlRecordsComeBackAsReceived) {
    Bytes config(4096), ftl(4096);
    for (std::size_t i = 0; i < 4096; ++i) {
        config[i] = static_cast<std::uint8_t>(i * 13 + 1);
        ftl[i] = static_cast<std::uint8_t>(i * 5 + 7);
    }
    drive.reply(NVME_VU_GET_DEVICE_CONFIGURATION_INFO, 0, config);
    drive.reply(NVME_VU_GET_FTL_CONFIGURATION_INFO, 0, ftl);
    auto s = open();
    EXPECT_EQ(bytes_of(s->read_device_configuration_info()), config);
    EXPECT_EQ(bytes_of(s->get_ftl_configuration_info()), ftl);
}

// A build-information page: the header, then `text` at `header_size`.
Bytes build_page(const std::string& text, std::uint32_t header_size = 32,
                 std::optional<std::uint32_t> payload_size = std::nullopt) {
    // The header sits at offset 0, and payloadSize defaults to the text length unless a case
    // overrides it to run past the page.
    NVME_DRIVE_INFO_T h;
    h.headerSize = header_size;
    h.payloadSize = payload_size ? *payload_size : static_cast<std::uint32_t>(text.size());
    Bytes page(4096);
    std::memcpy(page.data(), &h, sizeof h);
    // Text is copied only when its offset is inside the page, and it is cut at the page end. With
    // offset 4080, the 17-byte "cut\n* Version: v\n" keeps 16 bytes, losing the final newline.
    if (header_size < 4096)
        std::memcpy(page.data() + header_size, text.data(),
                    std::min<std::size_t>(text.size(), 4096 - header_size));
    return page;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Turns a record into ordered (key, text) pairs; every key must hold a std::string, or std::get
// throws.
Pairs pairs_of(const Record& r) {
    Pairs p;
    for (const auto& [k, v] : r)
        p.emplace_back(std::get<std::string>(k), v.as_text());
    return p;
}

// The first line, with leading '*', blanks and tabs stripped, is the branch. "* Version:" and "*
// Compiling time:" lines give the type and compile time in the order first seen, and a later
// duplicate overwrites in place. Lines break on LF, CR LF or CR, and a payload that runs past the
// 4096-byte page is cut at its end.
TEST_F(OvUserSession, BuildInformationLinesAndKeyOrder) {
    struct Case {
        const char* name;
        Bytes page;
        Pairs expected;
    };
    const Case cases[] = {
        {"all three, LF",
         build_page("** main_dev\n* Version: release\n* Compiling time: 2024-05-01 10:00\n"),
         {{"firmware branch", "main_dev"},
          {"firmware type", "release"},
          {"firmware compile time", "2024-05-01 10:00"}}},
        {"CR LF and CR breaks, compile time first",
         build_page("*\t* br\r\n* Compiling time:   t1\r* Version:\tdebug\r\n"),
         {{"firmware branch", "br"}, {"firmware compile time", "t1"}, {"firmware type", "debug"}}},
        {"a later line overwrites in place",
         build_page("b\n* Version: one\n* Compiling time: c\n* Version: two"),
         {{"firmware branch", "b"}, {"firmware type", "two"}, {"firmware compile time", "c"}}},
        {"a version on the first line is the branch",
         build_page("* Version: release"),
         {{"firmware branch", "Version: release"}}},
        {"no version lines", build_page("only\nfree text\n"), {{"firmware branch", "only"}}},
        {"payload runs past the page: cut at its end",
         build_page("cut\n* Version: v\n", 4080, 0xFFFFFFFF),
         {{"firmware branch", "cut"}, {"firmware type", "v"}}},
        {"payload reaches just past the page end",
         build_page("edge\n* Version: v\n", 32, 4096 - 32 + 1),
         {{"firmware branch", "edge"}, {"firmware type", "v"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorResponder d(fake, DRIVE, "NVME");
        d.reply(NVME_VU_BUILD_INFO, 0, c.page);
        EXPECT_EQ(pairs_of(open()->read_build_info()), c.expected);
    }
}

// Each page must make read_build_info throw: empty text, bytes that are not UTF-8, or a text
// offset at or past 4096. In 32-bit arithmetic, 0xFFFFFFF0 plus 0x20 wraps to 0x10.
TEST_F(OvUserSession, BuildInformationFailures) {
    struct Case {
        const char* name;
        Bytes page;
    };
    const Case cases[] = {
        {"no text", build_page("")},
        {"not UTF-8", build_page("br\xC3\n")},
        {"header offset past the page", build_page("x", 4097, 1)},
        {"header offset far past the page", build_page("x", 0xFFFFFFF0u, 0x20)},
        {"text starts at the page end", build_page("", 4096, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorResponder d(fake, DRIVE, "NVME");
        d.reply(NVME_VU_BUILD_INFO, 0, c.page);
        auto s = open();
        EXPECT_THROW(s->read_build_info(), report_tool_error);
    }
}

// The seven labels read for every firmware type, then the lines each case adds.
std::string t2_text(const std::string& type, const std::string& extra) {
    return "* Firmware Name: N1T2\n* Firmware Type: " + type +
           "\n* Firmware Version: OVT2A01\n* Compiling Date: 2024-06-01\n"
           "* Branch Name: t2_main\n* Branch Hash: abc123\n* Branch Commit: fix it\n" +
           extra;
}

Bytes t2_page(const std::string& text) {
    return page_with(text, 16);
}

// After the seven fixed labels come Config and four optional keys. User firmware fills the loader
// pair, loader firmware fills the user pair, and any other type leaves both empty. A label is
// found at its first occurrence anywhere, even inside a longer label. A three-part numeric loader
// version is reformatted ("1.2.3" gives "1.02.0003"), while "1.2" and "1.x.3" stay as they are. A
// value runs on over lines that do not start with '*'.
TEST_F(OvUserSession, T2DeviceInformation) {
    struct Case {
        const char* name;
        std::string type;
        std::string extra;
        Pairs tail;  // "Config" and the four optional keys
    };
    const Case cases[] = {
        {"user firmware: loader version reformatted",
         "user",
         std::string("* Configuration ID: CFG1\n* Loader Version: 1.2.3\n"
                     "* Loader Configuration ID: LCFG\n"),
         {{"Config", "CFG1"},
          {"User version", ""},
          {"User configuration", ""},
          {"Loader version", "1.02.0003"},
          {"Loader configuration", "LCFG"}}},
        {"loader firmware reads the user keys",
         "loader",
         "* Configuration ID: CFG2\n* User Version: 3.4.5\n"
         "* User Configuration ID: UCFG\n",
         {{"Config", "CFG2"},
          {"User version", "3.4.5"},
          {"User configuration", "UCFG"},
          {"Loader version", ""},
          {"Loader configuration", ""}}},
        {"first occurrence inside a longer label counts",
         "user",
         "* Loader Configuration ID: LC\n* Configuration ID: C\n* Loader Version: 1.2\n",
         {{"Config", "LC"},
          {"User version", ""},
          {"User configuration", ""},
          {"Loader version", "1.2"},
          {"Loader configuration", "LC"}}},
        {"non-numeric part stays",
         "user",
         "* Configuration ID: C\n* Loader Version: 1.x.3\n* Loader Configuration ID: L\n",
         {{"Config", "C"},
          {"User version", ""},
          {"User configuration", ""},
          {"Loader version", "1.x.3"},
          {"Loader configuration", "L"}}},
        {"value runs over lines that do not start with *, stops at a repeated label",
         "other",
         "* Configuration ID: A\n  B Configuration ID: Z\n",
         {{"Config", "A\n  B"},
          {"User version", ""},
          {"User configuration", ""},
          {"Loader version", ""},
          {"Loader configuration", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorResponder d(fake, DRIVE, "NVME");
        d.reply(NVME_VU_BUILD_INFO, 0, t2_page(t2_text(c.type, c.extra)));
        const Record r = open()->get_t2_device_info();
        Pairs expected = {{"Firmware name", "N1T2"},       {"Firmware type", c.type},
                          {"Firmware version", "OVT2A01"}, {"Compiling date", "2024-06-01"},
                          {"Branch name", "t2_main"},      {"Branch hash", "abc123"},
                          {"Branch commit", "fix it"}};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(pairs_of(r), expected);
    }
}

// Each text must make get_t2_device_info throw: a fixed label missing, user firmware without its
// loader labels, or bytes that are not UTF-8.
TEST_F(OvUserSession, T2DeviceInformationFailures) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"missing always-read label", "* Firmware Name: x\n"},
        {"missing loader label on user firmware", t2_text("user", "* Configuration ID: C\n")},
        {"not UTF-8", t2_text("user", "* Configuration ID: \xFF\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorResponder d(fake, DRIVE, "NVME");
        d.reply(NVME_VU_BUILD_INFO, 0, t2_page(c.text));
        auto s = open();
        EXPECT_THROW(s->get_t2_device_info(), report_tool_error);
    }
}

}  // namespace
}  // namespace ssd::test
