/*
 * Tests the analysis steps against a scripted session and a fake platform. Each reader of
 * ScriptedSession answers from a function a test can replace, so one test can make a single step
 * see good data, odd data or a thrown error. The single steps (info, smart, new_bad_blocks,
 * pec_record_text) are checked on the records they return. collect_analysis is checked as a whole
 * chain: its document keeps a fixed section order and turns each failure into an error code and a
 * message inside that section. CollectTest installs a fake platform with a device named "nvme" and
 * a device named "bridge", which the sessions use as their device names.
 */
#include "cli/analysis/collect.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "cli/report/record_text.hpp"
#include "disk/standard/ata_records.hpp"
#include "disk/standard/nvme_records.hpp"
#include "tests/support/fake_platform.hpp"

namespace ssd {
namespace {

// Wraps a C string as a text key, so lookups read like the document's own key names.
Key k(const char* s) {
    return Key(std::string(s));
}

// A session whose readers answer from fields a test sets; a reader left unset fails.
class ScriptedSession : public UserSession {
  public:
    // The identity set here is what the chain reports: the chain test expects "SN1" as the
    // document's serial number.
    explicit ScriptedSession(const std::string& device) : base_(device) {
        serial_number = "SN1";
        model_name = "Model";
        firmware_version = "FW1";
        product_version = "PV1";
    }
    DiskBase& base() override { return base_; }

    // The default readers succeed with plain data, with two exceptions: unecc throws a device
    // error with code -2, and events is left empty.
    std::function<USER_DEVICE_INFO()> config = [] {
        USER_DEVICE_INFO c;
        c.channel_number = 2;
        std::memcpy(c.config_id, "B\rC\0XYZW", 8);
        return c;
    };
    std::function<Record()> build = [] {
        return Record{{k("firmware branch"), Value("main")},
                      {k("firmware type"), Value("release")},
                      {k("firmware compile time"), Value("today")}};
    };
    // A zero-filled log of 4096 bytes; tests that need counters copy a SMART struct into the front
    // of a buffer of this size.
    std::function<Bytes()> smart_log = [] { return Bytes(4096, 0); };
    std::function<Record()> internal = [] {
        return Record{{k("internal smart"), Value(Record{})}};
    };
    std::function<std::vector<std::uint64_t>()> unecc = []() -> std::vector<std::uint64_t> {
        throw report_device_error(-2);
    };
    // While this is empty, read_event_log throws report_io_error(5), which the chain reports as a
    // failed event read.
    std::function<Record()> events;
    std::function<Record()> identify = [] { return Record{{k("support vpd"), Value(0)}}; };

    USER_DEVICE_INFO read_device_configuration_info() override { return config(); }
    Record read_build_info() override { return build(); }
    // Fixed answer: the eight-byte mcu version and "support" of 1 are what the native NVMe info
    // test expects to find copied through.
    Record read_device_info() override {
        return Record{{k("fw version"), Value("FW1")},
                      {k("mcu version"), Value(ByteString{{1, 2, 3, 0, 0, 0, 0, 0}})},
                      {k("support"), Value(1)}};
    }
    Bytes read_smart() override { return smart_log(); }
    Record read_internal_smart() override { return internal(); }
    std::vector<std::uint64_t> read_unecc_table() override { return unecc(); }
    Record read_event_log() override {
        // The emptiness check comes first because calling an empty std::function would throw
        // std::bad_function_call, not the report error the chain expects.
        if (!events) throw report_io_error(5);
        return events();
    }
    Record read_identify() override { return identify(); }

  private:
    DiskBase base_;
};

// A section entry of the document: its "error" and, when it holds a message, that message.
struct Section {
    int error;
    std::string info;
    const Record* record;
};

// Reads the section's "error" as a 64-bit integer narrowed to int and its "info" as text; record
// is whatever section_record returns for that name, and tests check it against nullptr before
// using it.
Section section(const ReportDocument& doc, const char* name) {
    const Record& e = doc.document().at(k(name)).as_record();
    return {static_cast<int>(*e.at(k("error")).as_int().to_i64()), e.at(k("info")).as_text(),
            doc.section_record(name)};
}

class CollectTest : public ::testing::Test {
  protected:
    test::FakePlatform fake;
    // fake is declared before use, so it is constructed first and destroyed last, and it outlives
    // the override that refers to its modules.
    PlatformOverride use{fake.modules};
    // Registers "nvme" with model text NVME and "bridge" with ASM236X; the sessions pick one of
    // them by the name they are given.
    void SetUp() override {
        fake.devices["nvme"] = {std::string("NVME"), 0};
        fake.devices["bridge"] = {std::string("ASM236X"), 0};
    }
};

// The P/E table's record text is written straight from the counts; it must be the record text
// of the record the table stands for.
TEST(PecRecordText, IsTheRecordTextOfThePecRecord) {
    // The counts cover an empty list, a single zero, several values and the largest 16-bit count
    // 65535. Each case compares the direct text writer with the general record_text.
    for (const std::vector<std::uint16_t>& counts :
         {std::vector<std::uint16_t>{}, {0}, {3, 5, 4}, {65535, 0, 10, 999, 1000}}) {
        List l;
        for (auto c : counts)
            l.emplace_back(static_cast<unsigned>(c));
        EXPECT_EQ(analysis_steps::pec_record_text(counts),
                  record_text(Record{{k("pec"), Value(std::move(l))}}));
    }
    // Pins the exact format, with quoted key and comma-space separators, independently of
    // record_text.
    EXPECT_EQ(analysis_steps::pec_record_text({3, 5, 4}), "{'pec': [3, 5, 4]}");
}

TEST_F(CollectTest, InfoOnNativeNvmeCarriesMcuVersionAndBridgeDoesNot) {
    ScriptedSession native("nvme"), bridged("bridge");
    // The native device has "support" 1 in its device info; it comes back as the TCG OPAL entry,
    // next to the mcu version.
    const Record n = analysis_steps::info(native);
    EXPECT_EQ(n.at(k("board config")), Value("BMC"));
    EXPECT_EQ(n.at(k("mcu version")), Value(ByteString{{1, 2, 3, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(n.at(k("TCG OPAL support or not")), Value(1));
    const Record b = analysis_steps::info(bridged);
    EXPECT_FALSE(b.contains(k("mcu version")));
    EXPECT_FALSE(b.contains(k("TCG OPAL support or not")));
    // Collects the bridged record's keys in order. "firmware compile time" is the last entry of
    // read_build_info's record and is expected last overall.
    std::vector<std::string> keys;
    for (const auto& e : b)
        keys.push_back(std::get<std::string>(e.first));
    EXPECT_EQ(keys.front(), "model name");
    EXPECT_EQ(keys[3], "channel number");
    EXPECT_EQ(keys.back(), "firmware compile time");
}

TEST_F(CollectTest, SmartNvmeCountersAndInternalMerge) {
    ScriptedSession s("bridge");
    s.smart_log = [] {
        NVME_STANDARD_SMART_STRUCT log;
        log.CriticalWarning = 0xFF;
        log.CompositeTemperature = 310;
        // The upper 64-bit word is 1 and the lower is 0, so the count is 1 × 2^64 =
        // 18446744073709551616; it is read back as decimal text because it does not fit in 64
        // bits.
        log.DataUnitsRead[1] = 1;  // upper word 1, lower 0
        Bytes b(4096);
        std::memcpy(b.data(), &log, sizeof log);
        return b;
    };
    s.internal = [] {
        return Record{{k("internal smart"), Value(Record{{k("Average PEC"), Value(123)}})}};
    };
    const Record r = analysis_steps::smart(s);
    EXPECT_EQ(r.at(k("type")), Value("NVME"));
    const Record& std_smart = r.at(k("standard smart")).as_record();
    // All 15 standard counters are present, not only the three the log sets.
    EXPECT_EQ(std_smart.size(), 15u);
    // A warning byte of 0xFF is expected as 31, which is 0xFF & 0x1F: only the low five bits
    // survive.
    EXPECT_EQ(std_smart.at(k("Critical warning")), Value(31));
    EXPECT_EQ(std_smart.at(k("Temperature")), Value(310));
    EXPECT_EQ(std_smart.at(k("Data units read")).as_int().to_string(), "18446744073709551616");
    EXPECT_TRUE(r.contains(k("internal smart")));

    // Within smart() a failed internal read leaves as the thrown exception; only collect_analysis
    // turns failures into section entries.
    s.internal = []() -> Record { throw report_device_error(-2); };
    EXPECT_THROW(analysis_steps::smart(s), report_device_error);
}

TEST_F(CollectTest, NewBadBlocksPerDieAndPlane) {
    // Builds die → plane → list records. A die's record is created on its first row and found
    // again on later rows, so all planes of one die end up under the same entry.
    auto table = [](std::initializer_list<std::tuple<int, int, std::vector<int>>> rows) {
        Record t;
        for (const auto& [die, plane, blocks] : rows) {
            List l;
            for (int b : blocks)
                l.emplace_back(b);
            Value* d = t.find(Key(Integer(die)));
            if (!d) {
                t.set(Key(Integer(die)), Record{});
                d = t.find(Key(Integer(die)));
            }
            d->as_record().set(Key(Integer(plane)), std::move(l));
        }
        return t;
    };
    const Record factory = table({{0, 0, {12, 40}}});
    const Record total = table({{1, 1, {9, 7, 9}}, {0, 0, {40, 12, 5}}, {0, 1, {3}}});
    // Die 0 plane 0: total {40,12,5} minus factory {12,40} leaves {5}. Die 1 plane 1 has no
    // factory entry, and {9,7,9} comes out as {7,9}, sorted and without the duplicate. Dies keep
    // the order of total.
    const Record fresh = analysis_steps::new_bad_blocks(factory, total);
    EXPECT_EQ(fresh, table({{1, 1, {7, 9}}, {0, 0, {5}}, {0, 1, {3}}}));
    // When nothing is new, the result holds no die entries at all, not dies with empty lists.
    EXPECT_TRUE(analysis_steps::new_bad_blocks(total, total).empty());
}

TEST_F(CollectTest, ChainContainsFailuresAndKeepsOrder) {
    ScriptedSession s("nvme");
    // Error code 5 is expected to show as "disk not found", and the info section gets error -1.
    s.config = []() -> USER_DEVICE_INFO { throw report_driver_error(5); };
    s.events = [] {
        auto ev = [](int id, unsigned long long ts) {
            return Value(Record{{k("id"), Value(id)}, {k("time stamp"), Value(ts)}});
        };
        // Time stamps are 300, 100, 300 and 0 for ids 1 to 4. The expected order 4, 2, 1, 3 is
        // ascending time, with ids 1 and 3 keeping their input order on the tie.
        return Record{{k("event"), Value(List{ev(1, 300), ev(2, 100), ev(3, 300), ev(4, 0)})}};
    };
    const ReportDocument doc = collect_analysis(s);
    std::vector<std::string> names;
    for (const auto& e : doc.document())
        names.push_back(std::get<std::string>(e.first));
    // Every section is present in this order even though several of them failed.
    EXPECT_EQ(names,
              (std::vector<std::string>{"version", "serial number", "info", "smart", "bbt", "pec",
                                        "unecc", "die", "events", "panic", "ftl", "vpd"}));
    EXPECT_EQ(doc.document().at(k("version")), Value("0.0.1"));
    EXPECT_EQ(doc.document().at(k("serial number")), Value("SN1"));
    auto sec = [&](const char* n) { return section(doc, n); };
    EXPECT_EQ(sec("info").error, -1);
    EXPECT_EQ(sec("info").info, "Read disk information failed(disk not found)!");
    EXPECT_EQ(sec("smart").error, 0);
    EXPECT_EQ(sec("bbt").info, "Read bad block table faild(disk not found)!");
    // The default unecc reader throws a device error with code -2; this yields error 0 and an
    // empty "{}" table rather than a failure.
    EXPECT_EQ(sec("unecc").error, 0);
    EXPECT_EQ(sec("unecc").info, "{}");
    EXPECT_EQ(sec("die").info, "Read die information failed(disk not found)!");
    std::vector<int> ids;
    ASSERT_NE(sec("events").record, nullptr);
    for (const auto& e : sec("events").record->at(k("event")).as_list())
        ids.push_back(static_cast<int>(*e.as_record().at(k("id")).as_int().to_i64()));
    EXPECT_EQ(ids, (std::vector<int>{4, 2, 1, 3}));
    EXPECT_EQ(sec("panic").info, "Read panic log failed(disk not found)!");
    EXPECT_EQ(sec("ftl").info, "Read FTL configuration info NOT support!");
    // Identify reports "support vpd" as 0, which is an answer and not a failure: error 0 with the
    // NOT support message.
    EXPECT_EQ(sec("vpd").error, 0);
    EXPECT_EQ(sec("vpd").info, "Read VPD info NOT support!");
}

TEST_F(CollectTest, EventsAndVpdFailureMessages) {
    ScriptedSession s("nvme");
    // The default session has no events function, so the event read throws.
    EXPECT_EQ(section(collect_analysis(s), "events").info, "Read event log failed(disk not found)");
    s.events = [] {
        // A text time stamp is taken as the old event format.
        return Record{{k("event"), Value(List{Value(Record{{k("time stamp"), Value("x")}})})}};
    };
    s.identify = [] { return Record{}; };  // no "support vpd" entry
    const ReportDocument doc = collect_analysis(s);
    EXPECT_EQ(section(doc, "events").info, "Parse event log failed(old event format)!");
    EXPECT_EQ(section(doc, "vpd").error, -1);
    EXPECT_EQ(section(doc, "vpd").info, "Read VPD info failed!");
}

TEST_F(CollectTest, UneccSplitsFirstHalfRoundedUp) {
    ScriptedSession s("nvme");
    // Five values split into the first (5 + 1) / 2 = 3 as ecc and the remaining 2 as unecc.
    s.unecc = [] { return std::vector<std::uint64_t>{1, 2, 3, 4, 5}; };
    EXPECT_EQ(section(collect_analysis(s), "unecc").info, "{'ecc': [1, 2, 3], 'unecc': [4, 5]}");
    // An I/O error here marks the section failed, unlike the default device error -2.
    s.unecc = []() -> std::vector<std::uint64_t> { throw report_io_error(5); };
    EXPECT_EQ(section(collect_analysis(s), "unecc").error, -1);
}

}  // namespace
}  // namespace ssd
