/*
 * Encodes the SATA-family firmware's records byte by byte: ATA strings with each byte pair
 * swapped, version sectors, the device configuration cut from the shared user device info page,
 * the event log written over the shared frame, the internal SMART sector built from a name table,
 * and the ECC/UNECC table. It also generates seeded event entries, decides from the version text
 * whether a build carries the diagnostic report, and renders that report and the default build
 * text. Each function builds its output only from its arguments.
 */
#include "lab/firmware/sata_family_records.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "lab/firmware/nvme_family_records.hpp"

namespace ssd::lab::mx_record {

// Character i lands at byte i^1. For example, "S1F" at size 4 gives '1','S',0,'F'. With an odd
// size the last character's partner byte is past the end, so that character is dropped: "ABC" at
// size 3 keeps only 'B','A',0.
Bytes swapped_text(const std::string& text, std::size_t size) {
    Bytes out(size, 0);
    for (std::size_t i = 0; i < text.size() && i < size; ++i) {
        const std::size_t at = i ^ 1;
        if (at < size) out[at] = static_cast<std::uint8_t>(text[i]);
    }
    return out;
}

// Byte i of the text is read from byte i^1. A partner byte past n counts as NUL and ends the text.
// For example, '1','S',0,'F' at width 4 reads 'S', '1', 'F', then stops at the NUL, giving back
// "S1F".
std::string unswapped_text(CBuf data, std::size_t width) {
    std::string s;
    const std::size_t n = std::min(width, data.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = i ^ 1;
        const char c = at < n ? static_cast<char>(data[at]) : '\0';
        if (c == '\0') break;
        s += c;
    }
    return s;
}

// The text is NUL-padded to a full 512-byte sector; a longer text is cut there.
Bytes firmware_version(const std::string& version) {
    return swapped_text(version, kSector);
}

// Only bytes 0 to 2 carry values; the rest of the sector stays zero.
Bytes mcu_version(const SataVersionRecords& v) {
    Bytes r(kSector, 0);
    r[0] = v.mcu_major;
    r[1] = v.mcu_minor;
    r[2] = v.mcu_fw_type;
    return r;
}

// Three little-endian 32-bit words, at bytes 0, 4 and 8.
Bytes bootloader_version(const SataVersionRecords& v) {
    Bytes r(kSector, 0);
    put_le<std::uint32_t>(r, 0, v.bootloader_major);
    put_le<std::uint32_t>(r, 4, v.bootloader_minor);
    put_le<std::uint32_t>(r, 8, v.bootloader_build);
    return r;
}

Bytes version_type(const SataVersionRecords& v) {
    Bytes r(kSector, 0);
    r[0] = v.fw_version_type;
    r[1] = v.loader_version_type;
    return r;
}

// The shared page is filled first; resize then cuts it or zero-pads it to exactly kConfigSize
// bytes.
Bytes device_configuration(const FlashGeometry& g, std::uint32_t max_pec) {
    Bytes page(ov_record::kPage, 0);
    ov_record::user_device_info(g, max_pec, page);
    page.resize(kConfigSize);
    return page;
}

// Each entry overwrites slot i+1, because slot 0 is the header. An entry writes 16 bytes: time
// stamp at 0, id at 4, param1 at 8, param2 at 12. For example, entry 2 starts at byte 48. Bytes
// 6-7 keep whatever the frame left there.
Bytes event_log(const EventLogSpec& spec, const std::vector<EventLogEntry>& entries) {
    Bytes log = ov_record::event_log_frame(spec, entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = (i + 1) * kEventSlot;
        const auto& e = entries[i];
        put_le<std::uint32_t>(log, at, e.time_stamp);
        put_le<std::uint16_t>(log, at + 4, e.event_id);
        put_le<std::uint32_t>(log, at + 8, e.param1);
        put_le<std::uint32_t>(log, at + 12, e.param2);
    }
    return log;
}

// Draws happen in a fixed order per entry (gap, param1, param2, pick, and maybe one more), so a
// given seed always yields the same list, and reordering the draws changes every later entry. Time
// stamps strictly increase by 1 to 5000 each. A pick under 34 gives id pick+1; for example, pick 5
// gives id 6. Any other pick takes an extra draw to choose one of the six ids in the array.
std::vector<EventLogEntry> generate_events(const Generated& g, std::uint32_t first_time_stamp) {
    static constexpr std::uint16_t unnamed[] = {0, 35, 40, 64, 99, 200};
    ov_record::SeededRandom r(g.seed);
    std::vector<EventLogEntry> out(g.count);
    std::uint32_t t = first_time_stamp;
    for (auto& e : out) {
        t += 1 + static_cast<std::uint32_t>(r.below(5000));
        e.time_stamp = t;
        e.param1 = static_cast<std::uint32_t>(r.next());
        e.param2 = static_cast<std::uint32_t>(r.next());
        const std::uint64_t pick = r.below(40);
        e.event_id =
            pick < 34 ? static_cast<std::uint16_t>(1 + pick) : unnamed[r.below(std::size(unnamed))];
    }
    return out;
}

// Built once on the first call. Bytes that no field covers, such as 65 to 71, stay zero in the
// record.
const std::vector<SmartField>& internal_smart_fields() {
    static const std::vector<SmartField> fields = {
        {"powerOnPeriod", 0, 8},
        {"powerCycleCnt", 8, 8},
        {"unexpectedPowerLossCnt", 16, 8},
        {"lastCorrectableEccWhenRecovery", 24, 4},
        {"lastUnCorrectableEccWhenRecovery", 28, 4},
        {"correctableEccWhenRecovery", 32, 4},
        {"unCorrectableEccWhenRecovery", 36, 4},
        {"eccOnTheFlyErrorCnt", 40, 8},
        {"CorrectableEccCnt", 48, 8},
        {"eccEvent", 56, 8},
        {"minRawReadErrorRate", 64, 1},
        {"programFailCnt", 72, 8},
        {"minProgramRate", 80, 1},
        {"eraseFailCnt", 88, 8},
        {"minEraseFailRate", 96, 1},
        {"grownBadBlkCnt", 104, 8},
        {"currentTemperature", 112, 1, true},
        {"minTemperature", 113, 1, true},
        {"maxTemperature", 114, 1, true},
        {"minTemperatureBase", 115, 1, true},
        {"maxTemperatureBase", 116, 1, true},
        {"TemperatureBaseConst", 117, 1, true},
        {"lifetimeWrSector", 120, 8},
        {"lifetimeRdSector", 128, 8},
        {"totalSataInterfaceCrcErrorCount", 136, 4},
        {"curSataInterfaceCrcErrorCount", 140, 4},
        {"recentSataInterfaceCrcErrorCount", 144, 4},
        {"minPec", 148, 2},
        {"maxPec", 150, 2},
        {"averagePec", 152, 2},
        {"totalSataLinkDowngradeCnt.noConnect", 156, 2},
        {"totalSataLinkDowngradeCnt.oneDotFiveG", 158, 2},
        {"totalSataLinkDowngradeCnt.threeG", 160, 2},
        {"curSataLinkDowngradeCnt.noConnect", 164, 2},
        {"curSataLinkDowngradeCnt.oneDotFiveG", 166, 2},
        {"curSataLinkDowngradeCnt.threeG", 168, 2},
        {"recentSataLinkDowngradeCnt.noConnect", 172, 2},
        {"recentSataLinkDowngradeCnt.oneDotFiveG", 174, 2},
        {"recentSataLinkDowngradeCnt.threeG", 176, 2},
        {"curCpuTemperature", 180, 2, true},
        {"maxCpuTemperature", 182, 2, true},
        {"minCpuTemperature", 184, 2, true},
        {"controllerTemperatureMax", 186, 1},
        {"controllerTemperatureMin", 187, 1},
        {"sumOfBadAu", 188, 4},
        {"writeAuCount", 192, 8},
        {"UnexpectedPowerLossPtotectFailCnt", 200, 8},
        {"DdrBitFlipRetryFailCount", 208, 4},
        {"DdrBitFlipRetrySuccessCount", 212, 4},
        {"BaseSumOfBadAuCount", 216, 4},
        {"OpAuCount", 220, 4},
        {"MpeccCorrecErrCnt", 224, 4},
        {"MpeccUncorrecErrCnt", 228, 4},
        {"HlbaTotalErrCnt", 232, 4},
        {"DriveStatus", 240, 8},
    };
    return fields;
}

// Linear search on the exact name; returns null for an unknown name.
const SmartField* find_internal_smart_field(const std::string& name) {
    for (const auto& f : internal_smart_fields())
        if (name == f.name) return &f;
    return nullptr;
}

// The size check comes first so that an 8-byte field never shifts by 64 bits. A signed field takes
// the value as a two's-complement int64 and requires -2^(bits-1) <= v < 2^(bits-1). For example,
// on a 1-byte signed temperature field, 0xFFFFFFFFFFFFFFFF (-1) fits, but 200 does not.
bool fits(const SmartField& f, std::uint64_t value) {
    if (f.size >= 8) return true;
    const unsigned bits = static_cast<unsigned>(8 * f.size);
    if (!f.is_signed) return value >> bits == 0;
    const auto v = static_cast<std::int64_t>(value);
    const std::int64_t half = std::int64_t{1} << (bits - 1);
    return v >= -half && v < half;
}

// Each value is stored low byte first and cut to the field's width, so -1 in a 1-byte signed field
// becomes 0xFF. The first unknown name or oversized value throws, and that leaves the record
// unbuilt.
Bytes internal_smart(const std::map<std::string, std::uint64_t>& values) {
    Bytes r(kSector, 0);
    for (const auto& [name, v] : values) {
        const SmartField* f = find_internal_smart_field(name);
        if (!f) throw std::invalid_argument("no internal SMART field " + name);
        if (!fits(*f, v))
            throw std::invalid_argument("internal SMART field " + name + " holds " +
                                        std::to_string(f->size) + " bytes, too few for " +
                                        std::to_string(v));
        for (std::size_t i = 0; i < f->size; ++i)
            r[f->offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return r;
}

// ECC values are packed first, then UNECC values straight after. For example, four of each fill
// slots 0 to 7 and the rest stay zero.
Bytes unecc_table(const std::vector<std::uint64_t>& ecc, const std::vector<std::uint64_t>& unecc) {
    Bytes r(kUneccValues * 8, 0);
    std::size_t i = 0;
    for (const auto* list : {&ecc, &unecc})
        for (std::uint64_t v : *list) {
            // Returning here ends both loops once 256 values are written; any further values are
            // dropped silently.
            if (i == kUneccValues) return r;
            put_le<std::uint64_t>(r, 8 * i++, v);
        }
    return r;
}

// substr tolerates versions shorter than four characters. For example, with the default
// "S1FW0102", the first four characters "S1FW" hold no "M2" and the third character from the end
// is '1', so the result is false.
bool carries_diag_report(const std::string& v) {
    if (v.substr(0, 4).find("M2") != std::string::npos) return true;
    if (v.size() < 3) return false;
    const char c = v[v.size() - 3];
    return c == '2' || c == '3' || c == 'G';
}

// The channel, CE and LUN counts are clamped to 1 so that the divisions and modulos below never
// divide by zero; a die count of 0 gives empty tables. Counts missing from the lists read as 0,
// and list entries past the die count are neither shown nor totalled. The text puts the UNECC
// column before ECC, the reverse of the argument order.
std::string diag_report(const std::string& firmware_version, const FlashGeometry& g,
                        const std::vector<std::uint64_t>& ecc,
                        const std::vector<std::uint64_t>& unecc) {
    const std::uint32_t dies = g.die_number;
    const std::uint32_t channels = std::max<std::uint32_t>(g.channel_number, 1);
    const std::uint32_t ces = std::max<std::uint32_t>(g.ce_number, 1);
    const std::uint32_t luns = std::max<std::uint32_t>(g.lun_number, 1);
    auto at = [](const std::vector<std::uint64_t>& v, std::size_t i) {
        return i < v.size() ? v[i] : 0;
    };
    std::string s;
    s += "Diagnostic report\n";
    s += "Firmware: " + firmware_version + "\n";
    s += "Dies: " + std::to_string(dies) + "\n\n";
    s += "Die    UNECC    ECC\n";
    s += "--------------------\n";
    std::uint64_t unecc_total = 0, ecc_total = 0;
    for (std::uint32_t d = 0; d < dies; ++d) {
        s += std::to_string(d) + "    " + std::to_string(at(unecc, d)) + "    " +
             std::to_string(at(ecc, d)) + "\n";
        unecc_total += at(unecc, d);
        ecc_total += at(ecc, d);
    }
    s += "UNECC total count: " + std::to_string(unecc_total) + "\n";
    s += "ECC total count: " + std::to_string(ecc_total) + "\n\n";
    s += "Die    Channel    CE    LUN\n";
    s += "---------------------------\n";
    // Die d maps to channel d % channels, CE d / channels % ces and LUN d / channels / ces % luns.
    // With the default 4 channels, 1 CE and 1 LUN, die 3 gives channel 3, CE 0, LUN 0.
    for (std::uint32_t d = 0; d < dies; ++d)
        s += std::to_string(d) + "    " + std::to_string(d % channels) + "    " +
             std::to_string(d / channels % ces) + "    " +
             std::to_string(d / channels / ces % luns) + "\n";
    s += "Total: " + std::to_string(dies) + " dies\n";
    return s;
}

std::string default_build_text(const std::string& firmware_version, const std::string& config_id) {
    std::string config;
    // Only printable ASCII from the config id is kept; control bytes and bytes of 0x7F or above
    // are dropped.
    for (char c : config_id)
        if (c >= 0x20 && c < 0x7F) config += c;
    return "** s1_user_main\n"
           "* Version: release\n"
           "* Compiling time: 2024-05-02 10:11:12\n"
           "* Firmware: " +
           firmware_version +
           "\n"
           "* Configuration: " +
           config + "\n";
}

}  // namespace ssd::lab::mx_record
