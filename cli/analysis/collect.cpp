/*
 * Builds the analysis report document from ten sections read through a UserSession. The functions
 * in analysis_steps turn the session's raw reads (health logs, bad-block tables, P/E counts, event
 * logs and others) into Records. Each section runs inside a step wrapper that catches exceptions.
 * A failing read therefore becomes an error code and a fixed message in the document instead of
 * stopping the collection. Some wrappers treat report_device_error as a section the drive does not
 * offer and store an empty record. collect_analysis runs the sections in a fixed order, then moves
 * each result into the document as a record, ready-made text or a message.
 */
#include "cli/analysis/collect.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "core/text.hpp"
#include "disk/standard/ata_records.hpp"
#include "disk/standard/nvme_records.hpp"

namespace ssd {

namespace {

Key k(const char* s) {
    return Key(std::string(s));
}

// The health log's 128-bit counters arrive as two 64-bit words. halves[0] and halves[1] are handed
// to Integer::from_halves in that order.
Value u128(const std::uint64_t (&halves)[2]) {
    return Integer::from_halves(halves[0], halves[1]);
}

const Value& entry(const Record& r, const char* key) {
    return r.at(k(key));
}

// The NVMe health log's labels, in the section's order.
Record nvme_standard_smart(CBuf log) {
    const auto s = read_record<NVME_STANDARD_SMART_STRUCT>(log);
    Record r;
    // Keeps only the low five bits of the warning byte; for example, 0xE3 becomes 0x03.
    r.set(k("Critical warning"), s.CriticalWarning & 0x1F);
    // The casts make the byte-sized fields store as numbers rather than as characters.
    r.set(k("Temperature"), static_cast<unsigned>(s.CompositeTemperature));
    r.set(k("Available spare"), static_cast<unsigned>(s.AvailableSpare));
    r.set(k("Available spare threshold"), static_cast<unsigned>(s.AvailableSpareThreshold));
    r.set(k("Percentage used"), static_cast<unsigned>(s.PercentageUsed));
    r.set(k("Data units read"), u128(s.DataUnitsRead));
    r.set(k("Data units written"), u128(s.DataUnitsWritten));
    r.set(k("Host read commands"), u128(s.HostReadCommands));
    r.set(k("Host write commands"), u128(s.HostWriteCommands));
    r.set(k("Controller busy time"), u128(s.ControllerBusyTime));
    r.set(k("Power cycles"), u128(s.PowerCycles));
    r.set(k("Power on hours"), u128(s.PowerOnHours));
    r.set(k("Unsafe shutdowns"), u128(s.UnsafeShutdowns));
    r.set(k("Media errors"), u128(s.MediaErrors));
    r.set(k("Error info log entry count"), u128(s.NumberOfErrorInformationLogEntries));
    return r;
}

const char* sata_attribute_label(unsigned id) {
    switch (id) {
        case 1:
            return "Raw Read Error Rate";
        case 5:
            return "Retired Block Count";
        case 9:
            return "Power On Hours Count";
        case 12:
            return "Power Cycle Count";
        case 165:
            return "Maximum Erase Count";
        case 166:
            return "Minimum Erase Count";
        case 167:
            return "Average Erase Count";
        case 170:
            return "Available Reserved Space";
        case 171:
            return "Program Fail Count";
        case 172:
            return "Erase Fail Count";
        case 174:
            return "Unexpected Power Loss";
        case 183:
            return "Total Satalink Downgrade Link Cnt";
        case 194:
            return "Temperature";
        case 198:
            return "Uncorrectable Error Block Cnt";
        case 199:
            return "Ultra DMA CRC Error Rate";
        case 233:
            return "Media Wearout Indicator";
        case 241:
            return "Host Write Count(GB)";
        case 242:
            return "Host Read Count(GB)";
        case 249:
            return "Total NAND Writes";
        case 250:
            return "Cur Satalink Downgrade Link Cnt";
        case 251:
            return "Total Sata Interface Crc Error";
        default:
            // Any id not listed above, including ids in use, gets this shared label.
            return "Vendor specific";
    }
}

// The SATA attribute table keyed by attribute id, up to the first unused entry.
Record sata_standard_smart(CBuf table) {
    // Entries are read up to the first zero id. Any entries after it are ignored, even if their
    // ids are non-zero.
    const auto s = read_record<ATA_SMART_ATTRI_DATA_STRUCT>(table);
    Record r;
    for (const auto& e : s.smartAttriEntry) {
        const unsigned id = e.id;
        if (id == 0) break;
        const ATA_SMART_ATTRI_ID_ELEMENT_DATA d = e.elementData;
        const std::uint16_t flags = d.flags;
        Record a;
        a.set(k("flag"), static_cast<unsigned>(flags));
        a.set(k("nominal"), static_cast<unsigned>(d.nominal));
        a.set(k("worst"), static_cast<unsigned>(d.worst));
        a.set(k("raw"), static_cast<unsigned long long>(raw_value(d)));
        a.set(k("desc"), sata_attribute_label(id));
        r.set(Key(Integer(id)), std::move(a));  // a repeated id keeps its first position
    }
    return r;
}

// The drive's own device information (its MCU version and OPAL support) is read only from a
// native NVMe controller.
bool reads_device_info(BusType bus) {
    // Every bus type is listed without a default. A value outside the enumeration falls out of the
    // switch and gets false.
    switch (bus) {
        case BusType::NVME:
            return true;
        case BusType::ASM236X:
        case BusType::SCSI:
        case BusType::USB:
        case BusType::SATA:
        case BusType::IDE:
        case BusType::CYPRESS:
            return false;
    }
    return false;
}

// Sorts, then drops adjacent repeats; for example, {7, 3, 7} becomes {3, 7}.
std::vector<Integer> sorted_unique(std::vector<Integer> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

}  // namespace

namespace analysis_steps {

// Any throw from the three reads escapes to the caller's step, which turns the whole info section
// into a failure.
Record info(UserSession& s) {
    Record r;
    r.set(k("model name"), s.model_name);
    r.set(k("firmware version"), s.firmware_version);
    r.set(k("product version"), s.product_version);

    const USER_DEVICE_INFO c = s.read_device_configuration_info();
    r.set(k("channel number"), c.channel_number);
    r.set(k("ce number"), c.ce_number);
    r.set(k("lun number"), c.lun_number);
    r.set(k("block number"), c.block_number);
    r.set(k("plane number"), c.plane_number);
    r.set(k("page number"), c.page_number);
    r.set(k("page size"), c.page_size);
    r.set(k("spare page size"), c.spare_page_size);
    r.set(k("bit per cell"), c.bit_per_cell);
    r.set(k("total raw size"), c.total_raw_size);
    List flash;
    for (std::uint32_t w : c.flash_id)
        flash.emplace_back(w);
    r.set(k("flash id"), std::move(flash));
    r.set(k("board config"), board_config_text(c));
    r.set(k("die number"), c.die_number);
    r.set(k("au size"), c.au_size);
    r.set(k("raid config"), c.raid_config);

    const Record build = s.read_build_info();
    r.set(k("firmware type"), entry(build, "firmware type"));
    r.set(k("firmware branch"), entry(build, "firmware branch"));
    r.set(k("firmware compile time"), entry(build, "firmware compile time"));

    // Device information is read only on a native NVMe bus. On every other bus the section lacks
    // the two keys set below.
    if (reads_device_info(s.base().driver.bus)) {
        const Record dev = s.read_device_info();
        const Value& mcu = entry(dev, "mcu version");
        // A non-byte mcu version fails the whole info section, not just this key.
        if (!mcu.is_bytes()) throw std::runtime_error("mcu version is not a byte string");
        r.set(k("mcu version"), mcu);
        r.set(k("TCG OPAL support or not"), entry(dev, "support"));
    }
    return r;
}

Record smart(UserSession& s) {
    Record r;
    const Bytes raw = s.read_smart();
    // The drive family decides how the raw SMART bytes are parsed. Only NVMe drives get the "type"
    // key.
    if (s.base().driver.traits().family == DriveFamily::Nvme) {
        r.set(k("type"), "NVME");
        r.set(k("standard smart"), nvme_standard_smart(raw));
    } else {
        r.set(k("standard smart"), sata_standard_smart(raw));
    }
    for (const auto& [key, value] : s.read_internal_smart())
        r.set(key, value);
    return r;
}

// For each die and plane in total, keeps the blocks not listed for the same die and plane in
// factory, sorted and without repeats. Planes and dies with no new blocks are left out. For
// example, factory [5, 9] and total [9, 5, 12, 12] give [12].
Record new_bad_blocks(const Record& factory, const Record& total) {
    Record out;
    for (const auto& [die, planes] : total) {
        const Value* f_die = factory.find(die);
        for (const auto& [plane, blocks] : planes.as_record()) {
            std::set<Integer> known;
            // A die missing from factory means every block listed for it in total counts as new.
            if (f_die) {
                if (const Value* f_plane = f_die->as_record().find(plane))
                    for (const auto& b : f_plane->as_list())
                        known.insert(b.as_int());
            }
            std::vector<Integer> fresh;
            for (const auto& b : blocks.as_list())
                if (!known.count(b.as_int())) fresh.push_back(b.as_int());
            fresh = sorted_unique(std::move(fresh));
            if (fresh.empty()) continue;
            List l(fresh.begin(), fresh.end());
            // The die's first plane with new blocks creates its record; later planes are added to
            // that record.
            if (Value* d = out.find(die))
                d->as_record().set(plane, std::move(l));
            else
                out.set(die, Record{{plane, Value(std::move(l))}});
        }
    }
    return out;
}

Record bbt(UserSession& s) {
    Record factory = s.read_factory_bbt();
    Record total = s.read_total_bbt();
    // The new blocks are computed before factory and total are moved into the result.
    Record fresh = new_bad_blocks(factory, total);
    Record r;
    r.set(k("factory"), std::move(factory));
    r.set(k("total"), std::move(total));
    r.set(k("new"), std::move(fresh));
    return r;
}

Record pec(UserSession& s) {
    const auto counts = s.read_pec_table();
    List l;
    l.reserve(counts.size());
    for (auto c : counts)
        l.emplace_back(static_cast<unsigned>(c));
    // Set rather than listed in braces: a braced list would copy the whole table.
    Record r;
    r.set(k("pec"), std::move(l));
    return r;
}

// Writes the record text directly, without building a value per block; for example, counts {12,
// 65535} give "{'pec': [12, 65535]}". Each count takes at most 7 bytes: five digits plus ", ". The
// last count has no separator, so the buffer always fits.
std::string pec_record_text(const std::vector<std::uint16_t>& counts) {
    static constexpr std::string_view head = "{'pec': [", tail = "]}";
    // Room for every count at its widest ("65535, "), cut to the length written.
    std::string out(head.size() + counts.size() * 7 + tail.size(), '\0');
    char* p = std::copy(head.begin(), head.end(), out.data());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i) {
            *p++ = ',';
            *p++ = ' ';
        }
        // A 16-bit count has at most five digits, so p + 5 is always room enough.
        p = std::to_chars(p, p + 5, counts[i]).ptr;
    }
    p = std::copy(tail.begin(), tail.end(), p);
    // Cuts the unused tail; for example, a count of 12 uses 4 of its 7 bytes.
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

Record die(UserSession& s) {
    List l;
    for (const DIE_INFO& d : s.read_die_table())
        l.emplace_back(Record{{k("Channel"), Value(static_cast<unsigned>(d.chn))},
                              {k("CE"), Value(static_cast<unsigned>(d.dev))},
                              {k("LUN"), Value(static_cast<unsigned>(d.lun))}});
    return Record{{k("die"), Value(std::move(l))}};
}

Record panic(UserSession& s) {
    auto text = s.read_panic_log();
    // A missing or empty log gives an empty record and counts as a successful read.
    if (!text || text->empty()) return {};
    Record r;
    r.set(k("panic"), std::move(*text));
    return r;
}

Record ftl(UserSession& s) {
    const NVME_FTL_CONFIGURATION_INFO f = s.get_ftl_configuration_info();
    Record r;
    r.set(k("FTL major version"), f.FTLMajorVersion);
    r.set(k("FTL minor version"), f.FTLMinorVersion);
    r.set(k("Map Band Block Count"), f.MapBandBlockCount);
    r.set(k("Cache Band Block Count"), f.CacheBandBlockCount);
    r.set(k("Is SLC Cache Enabled"), f.IsSLCCacheEnabled);
    r.set(k("Total Row Block Count"), f.TotalRowBlockCount);
    r.set(k("Good Block Threshold"), f.GoodBlockThreshold);
    r.set(k("Extended Good Block Threshold"), f.ExtendedGoodBlockThreshold);
    r.set(k("Extended Row Block Start Id"), f.ExtendedRowBlockStartId);
    r.set(k("Performance Guarantee"), f.PerformanceGuarantee);
    const FtlBlockPools pools = ftl_block_pools(f);  // fails when M + C words do not fit
    r.set(k("Map Band Block Pool"), List(pools.map_band.begin(), pools.map_band.end()));
    r.set(k("Cache Band Block Pool"), List(pools.cache_band.begin(), pools.cache_band.end()));
    return r;
}

}  // namespace analysis_steps

namespace {

// collect_analysis checks record first, then text, and falls back to message with error.
struct SectionResult {
    const char* name;
    int error;                     // 0 read (or recognised as not offered), -1 failed
    std::optional<Record> record;  // nullopt when `text` or `message` stands instead
    std::string message;
    std::optional<std::string> text;  // the record text, written straight from the reply
};

SectionResult ok(const char* name, Record r) {
    return {name, 0, std::move(r), "", std::nullopt};
}
SectionResult failed(const char* name, const char* message) {
    return {name, -1, {}, message, std::nullopt};
}

// Catches every exception type, so one section's failure never stops the others. The fixed
// per-section message replaces the exception's own text.
template <typename F>
SectionResult step(const char* name, const char* message, F&& f) {
    try {
        return ok(name, f());
    } catch (...) {
        return failed(name, message);
    }
}

// The P/E table goes into the document as its record text at once: as a record it would take
// a value per block.
SectionResult pec_step(UserSession& s) {
    try {
        return {"pec", 0, std::nullopt, "", analysis_steps::pec_record_text(s.read_pec_table())};
    } catch (...) {
        return failed("pec", "Read PEC table failed(disk not found)!");
    }
}

SectionResult unecc_step(UserSession& s) {
    const char* msg = "Read ECC & UNECC table failed(disk not found)!";
    try {
        const auto counts = s.read_unecc_table();
        // The first half, rounded up, goes to ecc and the rest to unecc; for example, 5 counts
        // give 3 ecc and 2 unecc.
        const std::size_t half = (counts.size() + 1) / 2;
        List ecc, unecc;
        for (std::size_t i = 0; i < counts.size(); ++i)
            (i < half ? ecc : unecc).emplace_back(static_cast<unsigned long long>(counts[i]));
        Record r;
        r.set(k("ecc"), std::move(ecc));
        r.set(k("unecc"), std::move(unecc));
        return ok("unecc", std::move(r));
    } catch (const report_device_error&) {
        return ok("unecc", Record{});
    } catch (...) {
        return failed("unecc", msg);
    }
}

SectionResult die_step(UserSession& s) {
    try {
        return ok("die", analysis_steps::die(s));
    } catch (const report_device_error&) {
        return ok("die", Record{});
    } catch (...) {
        return failed("die", "Read die information failed(disk not found)!");
    }
}

// Sorts the event list by the integer "time stamp", keeping the order of equal stamps.
bool sort_events(Record& r) {
    // Returns false if "event" is missing or not a list, or if any entry is not a record with an
    // integer "time stamp". All these checks happen before anything is moved, so on false r is
    // left as it was.
    Value* list = r.find(k("event"));
    if (!list || !list->is_list()) return false;
    auto& v = list->as_list();
    // Each time stamp is looked up once, not at every comparison: a full log holds thousands.
    std::vector<std::pair<Integer, std::size_t>> order;
    order.reserve(v.size());
    const Key stamp = k("time stamp");
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_record()) return false;
        const Value* t = v[i].as_record().find(stamp);
        if (!t || !t->is_int()) return false;
        order.emplace_back(t->as_int(), i);
    }
    // Stable, so entries with equal stamps keep their order; for example, stamps [5, 3, 5] give
    // index order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    List sorted;
    sorted.reserve(v.size());
    for (const auto& [time, i] : order)
        sorted.push_back(std::move(v[i]));
    // The moved-from entries of the old list are discarded when it is replaced.
    v = std::move(sorted);
    return true;
}

SectionResult events_step(UserSession& s) {
    Record r;
    try {
        r = s.read_event_log();
    } catch (...) {
        return failed("events", "Read event log failed(disk not found)");
    }
    // A log that was read but cannot be sorted is reported as a failure with its own message.
    if (!sort_events(r)) return failed("events", "Parse event log failed(old event format)!");
    return ok("events", std::move(r));
}

SectionResult vpd_step(UserSession& s) {
    try {
        const Record id = s.read_identify();
        const Value& support = entry(id, "support vpd");
        // A support value of 0 gives error 0 with a message and no record, so get_get_vpd_info is
        // never called.
        if (support.as_int() == Integer(0))
            return {"vpd", 0, std::nullopt, "Read VPD info NOT support!", std::nullopt};
        const Bytes vpd = s.get_get_vpd_info();
        // Only the first 257 bytes are kept, stored as a list of byte values.
        const CBuf first = slice(vpd, 0, 257);
        List l(first.begin(), first.end());
        return ok("vpd", Record{{k("vpd"), Value(std::move(l))}});
    } catch (...) {
        return failed("vpd", "Read VPD info failed!");
    }
}

}  // namespace

ReportDocument collect_analysis(UserSession& s) {
    using namespace analysis_steps;
    // Aggregate initializers run in order, so the drive is read section by section in this order.
    // Every section runs even after an earlier one fails.
    SectionResult sections[] = {
        step("info", "Read disk information failed(disk not found)!", [&] { return info(s); }),
        step("smart", "Read SMART information failed(disk not found)!", [&] { return smart(s); }),
        step("bbt", "Read bad block table faild(disk not found)!", [&] { return bbt(s); }),
        pec_step(s),
        unecc_step(s),
        die_step(s),
        events_step(s),
        step("panic", "Read panic log failed(disk not found)!", [&] { return panic(s); }),
        step("ftl", "Read FTL configuration info NOT support!", [&] { return ftl(s); }),
        vpd_step(s),
    };
    ReportDocument doc(ANALYSIS_FORMAT_VERSION, s.serial_number);
    for (auto& sec : sections) {
        // Each section lands in the document as exactly one of a record, ready-made text or an
        // error code with its message.
        if (sec.record)
            doc.set_section(sec.name, std::move(*sec.record));
        else if (sec.text)
            doc.set_section_text(sec.name, std::move(*sec.text));
        else
            doc.set_section_message(sec.name, sec.error, sec.message);
    }
    return doc;
}

}  // namespace ssd
