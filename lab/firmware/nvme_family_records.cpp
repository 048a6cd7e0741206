/*
 * Lays out the NVMe-family drive's vendor records as little-endian byte images, and generates the
 * seeded content that fills them. The record writers (device info, build info, FTL configuration,
 * internal SMART) first check that the caller's buffer holds kPage bytes, then zero it and place
 * fields at fixed offsets, so any byte they do not write reads as zero. The table builders
 * (bad-block table, event log, panic image) return new byte vectors sized from their constants or
 * spec. The generators draw from SeededRandom, so the same seed and inputs give the same bad
 * blocks, P/E counts, events, panic text or bytes, which lets a lab state be rebuilt from its
 * description.
 */
#include "lab/firmware/nvme_family_records.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <tuple>

namespace ssd::lab::ov_record {

namespace {

// Throws before any byte is written, so a buffer that is too short is left unchanged.
void need(Buf out, std::size_t size) {
    if (out.size() < size) throw bounds_error("record buffer too small");
}

// `text` in a field of `width` bytes, cut or NUL-padded.
void put_text(Buf out, std::size_t offset, std::size_t width, const std::string& text) {
    // The whole field is cleared first, so a shorter text is NUL-padded: "AB" in a width of 8
    // gives 'A', 'B' and six zeros. A text longer than the field is cut with no terminating NUL.
    std::memset(out.data() + offset, 0, width);
    std::memcpy(out.data() + offset, text.data(), std::min(width, text.size()));
}

// Raw-bytes counterpart of put_text: the field is zeroed, then up to `width` bytes are copied; an
// empty source leaves the field all zero.
void put_raw(Buf out, std::size_t offset, std::size_t width, CBuf bytes) {
    std::memset(out.data() + offset, 0, width);
    if (!bytes.empty())
        std::memcpy(out.data() + offset, bytes.data(), std::min(width, bytes.size()));
}

void zero(Buf out, std::size_t size) {
    std::memset(out.data(), 0, size);
}

// Orders by die, then plane, then block; generate_bad_blocks sorts its result with it.
bool before(const BadBlock& a, const BadBlock& b) {
    return std::tie(a.die, a.plane, a.block) < std::tie(b.die, b.plane, b.block);
}

}  // namespace

// Geometry as 32-bit little-endian words from offset 0, then the flash id words, then the P/E
// maximum and the rest of the geometry.
void user_device_info(const FlashGeometry& g, std::uint32_t max_pec, Buf out) {
    need(out, kPage);
    zero(out, kPage);
    put_le<std::uint32_t>(out, 0, g.channel_number);
    put_le<std::uint32_t>(out, 4, g.ce_number);
    put_le<std::uint32_t>(out, 8, g.lun_number);
    put_le<std::uint32_t>(out, 12, g.block_number);
    put_le<std::uint32_t>(out, 16, g.page_number);
    put_le<std::uint32_t>(out, 20, g.page_size);
    put_le<std::uint32_t>(out, 24, g.spare_page_size);
    put_le<std::uint32_t>(out, 28, g.bit_per_cell);
    put_le<std::uint32_t>(out, 32, g.total_raw_size);
    // Each flash id word takes four bytes from offset 36; five words end exactly at 56, where
    // max_pec is written.
    for (std::size_t i = 0; i < g.flash_id.size(); ++i)
        put_le<std::uint32_t>(out, 36 + 4 * i, g.flash_id[i]);
    put_le<std::uint32_t>(out, 56, max_pec);
    // The configuration id is cut or NUL-padded to 8 bytes, between the 32-bit words at 56 and 68.
    put_text(out, 60, 8, g.config_id);
    put_le<std::uint32_t>(out, 68, g.max_rated_pec);
    put_le<std::uint32_t>(out, 72, g.au_size);
    put_le<std::uint32_t>(out, 76, g.raid_config);
    put_le<std::uint32_t>(out, 80, g.die_number);
    put_le<std::uint32_t>(out, 84, g.plane_number);
}

// Version strings go in 8-byte fields, capability and link fields are single bytes at 16 to 20,
// bytes 21 to 23 stay zero, the PCI ids are 16-bit words at 24 to 30 and the bootloader version
// words start at 32.
void device_info(const DeviceInfo& d, Buf out) {
    need(out, kPage);
    zero(out, kPage);
    put_text(out, 0, 8, d.firmware_version);
    // mcu_version is copied as raw bytes rather than as text, so its bytes keep their values,
    // zeros included.
    put_raw(out, 8, 8, d.mcu_version);
    out[16] = d.support;
    out[17] = d.link_speed;
    out[18] = d.link_width;
    out[19] = d.fw_version_type;
    out[20] = d.loader_version_type;
    put_le<std::uint16_t>(out, 24, d.vid);
    put_le<std::uint16_t>(out, 26, d.did);
    put_le<std::uint16_t>(out, 28, d.ssvid);
    put_le<std::uint16_t>(out, 30, d.ssdid);
    put_le<std::uint32_t>(out, 32, d.bootloader_major);
    put_le<std::uint32_t>(out, 36, d.bootloader_minor);
    put_le<std::uint32_t>(out, 40, d.bootloader_build);
    put_text(out, 44, 8, d.cfx_reader_mcu_version);
}

// The entries of `first` come before those of `second`, one per kBbtEntrySize slot; die, plane and
// block sit at +4, +8 and +12, and bytes 0 to 3 of each entry stay zero.
Bytes bad_block_table(const std::vector<BadBlock>& first, const std::vector<BadBlock>& second) {
    Bytes t(kBbtSize, 0);
    std::size_t i = 0;
    for (const auto* list : {&first, &second})
        for (const auto& b : *list) {
            // Once kBbtEntries entries are placed, the rest of both lists is dropped without an
            // error.
            if (i == kBbtEntries) return t;
            // The entry index advances only when an entry is placed: the third entry, i = 2,
            // starts at 2 * kBbtEntrySize.
            const std::size_t at = i++ * kBbtEntrySize;
            put_le<std::uint32_t>(t, at + 4, b.die);
            put_le<std::uint32_t>(t, at + 8, b.plane);
            put_le<std::uint32_t>(t, at + 12, b.block);
        }
    return t;
}

// Slot 0 holds the header and the entries follow from slot 1, so the log takes max_entries + 1
// slots; more entries than slots throws.
Bytes event_log_frame(const EventLogSpec& spec, const std::vector<EventLogEntry>& entries) {
    if (entries.size() > spec.max_entries)
        throw std::invalid_argument("event log of " + std::to_string(entries.size()) +
                                    " entries does not fit its " +
                                    std::to_string(spec.max_entries) + " slots");
    Bytes log((std::size_t{spec.max_entries} + 1) * kEventSlot, 0);
    put_le<std::uint16_t>(log, 0, spec.signature);
    put_le<std::uint16_t>(log, 2, spec.version);
    put_le<std::uint16_t>(log, 4, spec.current_notification_index);
    put_le<std::uint16_t>(log, 6, spec.current_critical_index);
    // The spec's explicit time stamp wins; otherwise the last entry's stamp is used, or 0 when the
    // log is empty.
    const std::uint32_t now =
        spec.current_time_stamp.value_or(entries.empty() ? 0 : entries.back().time_stamp);
    put_le<std::uint32_t>(log, 8, now);
    put_le<std::uint32_t>(log, 12, spec.max_entries);
    return log;
}

// Entry i goes in slot i + 1; slots beyond the entries stay zero.
Bytes event_log(const EventLogSpec& spec, const std::vector<EventLogEntry>& entries) {
    Bytes log = event_log_frame(spec, entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Entry 0 lands at kEventSlot, just past the header slot.
        const std::size_t at = (i + 1) * kEventSlot;
        const auto& e = entries[i];
        put_le<std::uint32_t>(log, at, e.time_stamp);
        put_le<std::uint32_t>(log, at + 4, e.param1);
        put_le<std::uint32_t>(log, at + 8, e.param2);
        put_le<std::uint16_t>(log, at + 12, e.event_id);
        log[at + 14] = e.header;
        log[at + 15] = e.cpu_id;
    }
    return log;
}

// The header block of kPanicHeaderSize bytes holds both the fixed header and the section table at
// kPanicTableOffset; section data follows it, each section padded to a multiple of 4. Type, flags
// and value come from spec.sections[i], while the offset and length come from the data itself.
Bytes panic_image(const PanicSpec& spec, const std::vector<Bytes>& sections,
                  const std::string& firmware_version) {
    // The section table has to fit between its offset and the end of the header block.
    const std::size_t table_room = kPanicHeaderSize - kPanicTableOffset;
    if (sections.size() * kPanicSectionHeaderSize > table_room)
        throw std::invalid_argument("a panic image holds at most " +
                                    std::to_string(table_room / kPanicSectionHeaderSize) +
                                    " sections");
    std::size_t total = kPanicHeaderSize;
    for (const auto& s : sections)
        total += (s.size() + 3) / 4 * 4;
    // The header stores sizes and offsets as 32-bit words, so the whole image must fit in 32 bits.
    if (total > 0xFFFFFFFFu) throw std::invalid_argument("panic image larger than 4 GiB");
    Bytes image(total, 0);
    put_le<std::uint32_t>(image, 0, spec.magic);
    put_le<std::uint32_t>(image, 4, spec.header_version);
    put_le<std::uint32_t>(image, 8, 64);  // the header proper
    const auto payload = static_cast<std::uint32_t>(total - kPanicHeaderSize);
    put_le<std::uint32_t>(image, 12, payload);
    // The payload size is rounded up to a multiple of 64 KiB: a payload of 70000 gives (70000 +
    // 65535) / 65536 = 2, so 131072.
    put_le<std::uint32_t>(image, 16, (payload + 0xFFFF) / 0x10000 * 0x10000);
    put_le<std::uint32_t>(image, 20, static_cast<std::uint32_t>(sections.size()));
    put_le<std::uint32_t>(image, 24, kPanicTableOffset);
    put_le<std::uint32_t>(image, 28, kPanicSectionHeaderSize);
    put_le<std::uint32_t>(image, 32, spec.exception_cpu);
    // The spec's own revision is used when it is set; otherwise the running firmware version goes
    // in, cut to 8 bytes.
    put_text(image, 36, 8,
             spec.firmware_revision.empty() ? firmware_version : spec.firmware_revision);
    put_le<std::uint32_t>(image, 44, spec.data_encoding);
    put_le<std::uint32_t>(image, 48, spec.flags);
    std::size_t data_at = kPanicHeaderSize;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::size_t h = kPanicTableOffset + i * kPanicSectionHeaderSize;
        const auto& s = spec.sections[i];
        put_le<std::uint32_t>(image, h, s.type);
        put_le<std::uint32_t>(image, h + 4, s.flags);
        put_le<std::uint32_t>(image, h + 8, static_cast<std::uint32_t>(data_at));
        // The recorded length is the unpadded size; the padding bytes after it stay zero.
        put_le<std::uint32_t>(image, h + 12, static_cast<std::uint32_t>(sections[i].size()));
        put_le<std::uint32_t>(image, h + 16, s.value);
        if (!sections[i].empty())
            std::memcpy(image.data() + data_at, sections[i].data(), sections[i].size());
        // The next section starts after this one's padding, which keeps every section offset a
        // multiple of 4.
        data_at += (sections[i].size() + 3) / 4 * 4;
    }
    return image;
}

std::string default_build_text(BuildInfoSpec::Form form, const std::string& firmware_version,
                               const std::string& config_id) {
    // The configuration text may hold any byte; the build text keeps its printable part.
    std::string config;
    for (char c : config_id)
        if (c >= 0x20 && c < 0x7F) config += c;
    // The ordinary form is a short banner with the firmware version only; the filtered
    // configuration id appears only in the longer form below.
    if (form == BuildInfoSpec::Form::ordinary)
        return "** n1_user_main\n"
               "* Version: release\n"
               "* Compiling time: 2024-05-02 10:11:12\n"
               "* Firmware: " +
               firmware_version + "\n";
    return "* Firmware Name: N1\n"
           "* Firmware Type: user\n"
           "* Firmware Version: " +
           firmware_version +
           "\n"
           "* Compiling Date: 2024-05-02\n"
           "* Branch Name: n1_user_main\n"
           "* Branch Hash: 3f2a9c17\n"
           "* Branch Commit: 1204\n"
           "* Configuration ID: " +
           config +
           "\n"
           "* Loader Version: 1.2.3\n"
           "* Loader Configuration ID: N1LDR001\n";
}

// The T2 form has a three-word header with its text at 16; any other form has a five-word header
// with its text at header_size. In both, the payload size defaults to the text's length.
void build_info(const BuildInfoSpec& spec, const std::string& text, Buf out) {
    need(out, kPage);
    zero(out, kPage);
    // In the T2 form, bytes 12 to 15 stay zero.
    if (spec.form == BuildInfoSpec::Form::t2) {
        // A small header of the T2 firmware, then the text.
        put_le<std::uint32_t>(out, 0, spec.magic);
        put_le<std::uint32_t>(out, 4, spec.header_version);
        put_le<std::uint32_t>(out, 8,
                              spec.payload_size.value_or(static_cast<std::uint32_t>(text.size())));
        put_text(out, 16, kPage - 16, text);
        return;
    }
    put_le<std::uint32_t>(out, 0, spec.magic);
    put_le<std::uint32_t>(out, 4, spec.header_size);
    put_le<std::uint32_t>(out, 8, spec.header_version);
    put_le<std::uint32_t>(out, 12,
                          spec.payload_size.value_or(static_cast<std::uint32_t>(text.size())));
    put_le<std::uint32_t>(out, 16, spec.dr_type);
    // A header size that leaves no room (a scenario may want one) gets the part that fits.
    if (spec.header_size < kPage) put_text(out, spec.header_size, kPage - spec.header_size, text);
}

// The pool-size check comes before the zeroing, so a spec that does not fit throws with `out`
// unchanged.
void ftl_configuration(const FtlSpec& spec, Buf out) {
    need(out, kPage);
    if (spec.map_band.size() + spec.cache_band.size() > kFtlPoolIds)
        throw std::invalid_argument("the FTL pools hold at most 768 block ids");
    zero(out, kPage);
    put_le<std::uint32_t>(out, 0, spec.major);
    put_le<std::uint32_t>(out, 4, spec.minor);
    put_le<std::uint32_t>(out, 8, static_cast<std::uint32_t>(spec.map_band.size()));
    put_le<std::uint32_t>(out, 12, static_cast<std::uint32_t>(spec.cache_band.size()));
    put_le<std::uint32_t>(out, 16, spec.slc_cache);
    put_le<std::uint32_t>(out, 20, spec.total_row_block_count);
    put_le<std::uint32_t>(out, 24, spec.good_block_threshold);
    put_le<std::uint32_t>(out, 28, spec.extended_good_block_threshold);
    put_le<std::uint32_t>(out, 32, spec.extended_row_block_start);
    put_le<std::uint32_t>(out, 36, spec.performance_guarantee);
    // Cache band ids follow the map band ids with no gap from byte 1024, so a reader splits them
    // by the two counts at 8 and 12.
    std::size_t at = 1024;
    for (const auto* pool : {&spec.map_band, &spec.cache_band})
        for (std::uint32_t id : *pool) {
            put_le<std::uint32_t>(out, at, id);
            at += 4;
        }
}

// Fills whatever size `out` has, with no kPage check; a buffer under 32 bytes comes back all zero,
// without the SID.
void sid_info(const std::string& sid, Buf out) {
    zero(out, out.size());
    if (out.size() >= 32) put_text(out, 0, 32, sid);
}

// Each field gives a name, a byte offset and a byte width in the kPage record; the offsets leave
// gaps (248 to 255, for one) that internal_smart leaves zero. The table is a function-local
// static, built once on the first call.
const std::vector<SmartField>& internal_smart_fields() {
    static const std::vector<SmartField> fields = {
        {"minTemperature", 0, 2},
        {"maxTemperature", 2, 2},
        {"curTemperature", 4, 2},
        {"warningTempTime", 8, 8},
        {"criticalTempTime", 16, 8},
        {"powerCycleCnt", 24, 8},
        {"unexpectedPowerLossCnt", 32, 8},
        {"powerOnPeriod", 40, 8},
        {"controlBusyTime1", 48, 8},
        {"controlBusyTime2", 56, 8},
        {"lifetimeRdSector", 64, 8},
        {"lifetimeWrSector", 72, 8},
        {"hostReadCommand", 80, 8},
        {"hostWriteCommand", 88, 8},
        {"errorCountLog", 96, 8},
        {"minPec", 104, 2},
        {"maxPec", 106, 2},
        {"averagePec", 108, 2},
        {"grownBadBlkCnt", 112, 8},
        {"totalEccCount", 120, 8},
        {"correctableEccCnt", 128, 8},
        {"uncorrectableEccCount", 136, 8},
        {"programFailCnt", 144, 8},
        {"eraseFailCnt", 152, 8},
        {"correctableEccWhenRecovery", 160, 8},
        {"unCorrectableEccWhenRecovery", 168, 8},
        {"lastCorrectableEccWhenRecovery", 176, 8},
        {"lastUnCorrectableEccWhenRecovery", 184, 8},
        {"totalCorrectableEccInAllRecovery", 192, 8},
        {"totalUncorrectableEccInAllRecovery", 200, 8},
        {"TotalPCIelinkdowncount", 208, 8},
        {"TotalPCIelinktrainingtoGen1count", 216, 8},
        {"TotalPCIelinktrainingtoGen2count", 224, 8},
        {"TotalPCIelinktrainingtoGen3count", 232, 8},
        {"TotalPCIelinktrainingtoGen4count", 240, 8},
        {"unsafePowerLossProtectionFailtureCycleCount", 256, 8},
        {"mediaAndDataIntegrityErrors", 264, 8},
        {"unrecoveredReadCommandCount", 272, 8},
        {"CurrentCPUtemperature", 280, 2},
        {"MaximumCPUtemperature", 282, 2},
        {"MinimumCPUtemperature", 284, 2},
        {"grownBadBlockCountInThisPowerOn", 976, 4},
        {"totalBadBlockCountInLifeTime", 980, 4},
        {"hostBadAUCountInLifeTime", 984, 4},
        {"spareBlockRatio", 988, 1},
        {"availableReservedSpace", 989, 1},
        {"opAuCount", 992, 4},
        {"grownBadAuCount", 996, 4},
        {"sumOfPec", 1000, 4},
        {"programeFailCountInThisPowerOn", 1488, 4},
        {"eraseFailCountInThisPowerOn", 1492, 4},
        {"correctableEccInThisPowerOn", 1496, 4},
        {"unCorrectableEccInThisPowerOn", 1500, 4},
        {"correctableMPECCAUCountInThisPowerOn", 1504, 4},
        {"uncorrectableMPECCAUCountInThisPowerOn", 1508, 4},
        {"totalErrHLBAAUCountInThisPowerOn", 1512, 4},
        {"writeNandPlanePageCount", 1520, 8},
        {"readNandAuCount", 1528, 8},
    };
    return fields;
}

// A linear search for an exact name match; nullptr when no field has that name.
const SmartField* find_internal_smart_field(const std::string& name) {
    for (const auto& f : internal_smart_fields())
        if (name == f.name) return &f;
    return nullptr;
}

// Each named value is written little-endian into its field. An unknown name or a value too wide
// for its field throws, possibly after earlier fields are already written into `out`.
void internal_smart(const std::map<std::string, std::uint64_t>& values, Buf out) {
    need(out, kPage);
    zero(out, kPage);
    for (const auto& [name, v] : values) {
        const SmartField* f = find_internal_smart_field(name);
        if (!f) throw std::invalid_argument("no internal SMART field " + name);
        // For a 2-byte field, 65535 >> 16 is 0 and fits, while 65536 >> 16 is 1 and throws. 8-byte
        // fields skip the check, since a shift by 64 would be undefined.
        if (f->size < 8 && v >> (8 * f->size))
            throw std::invalid_argument("internal SMART field " + name + " holds " +
                                        std::to_string(f->size) + " bytes, too few for " +
                                        std::to_string(v));
        for (std::size_t i = 0; i < f->size; ++i)
            out[f->offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// splitmix64
std::uint64_t SeededRandom::next() {
    // The state moves by a fixed increment on every call, so a seed fixes the whole sequence; the
    // two multiply-xorshift rounds then mix that counter into the returned value.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Returns a value in [0, bound) as a remainder; `bound` must not be zero.
std::uint64_t SeededRandom::below(std::uint64_t bound) {
    return next() % bound;
}

// Each (die, plane, block) is flattened into one index; a die or plane count of zero is treated as
// one, and the blocks per plane are at least one. Taken blocks outside the geometry are ignored,
// and duplicates among them count once. Asking for more blocks than are free throws. Otherwise the
// loop keeps drawing until `count` new, distinct indices are found, and the result is returned
// sorted.
std::vector<BadBlock> generate_bad_blocks(const Generated& g, const FlashGeometry& geometry,
                                          const std::vector<BadBlock>& taken) {
    const std::uint64_t dies = std::max<std::uint32_t>(geometry.die_number, 1);
    const std::uint64_t planes = std::max<std::uint32_t>(geometry.plane_number, 1);
    // A block_number of 2048 with 2 dies and 4 planes gives 2048 / 8 = 256 blocks per plane.
    const std::uint64_t per_plane =
        std::max<std::uint64_t>(geometry.block_number / (dies * planes), 1);
    const std::uint64_t space = dies * planes * per_plane;
    auto index_of = [&](const BadBlock& b) {
        // With 4 planes and 256 blocks per plane, die 1, plane 2, block 5 gives (1 * 4 + 2) * 256
        // + 5 = 1541.
        return (std::uint64_t{b.die} * planes + b.plane) * per_plane + b.block;
    };
    std::set<std::uint64_t> used;
    for (const auto& b : taken)
        if (b.die < dies && b.plane < planes && b.block < per_plane) used.insert(index_of(b));
    if (g.count > space - used.size())
        throw std::invalid_argument("cannot place " + std::to_string(g.count) +
                                    " more bad blocks in " + std::to_string(space - used.size()) +
                                    " free blocks");
    SeededRandom r(g.seed);
    std::vector<BadBlock> out;
    out.reserve(g.count);
    while (out.size() < g.count) {
        const std::uint64_t i = r.below(space);
        // A draw that hits a taken block or an earlier draw fails the set insert and is drawn
        // again.
        if (!used.insert(i).second) continue;
        // This inverts index_of: for 1541, 1541 / 256 = 6, so die 6 / 4 = 1, plane 6 % 4 = 2,
        // block 1541 % 256 = 5.
        out.push_back(BadBlock{static_cast<std::uint32_t>(i / per_plane / planes),
                               static_cast<std::uint32_t>(i / per_plane % planes),
                               static_cast<std::uint32_t>(i % per_plane)});
    }
    std::sort(out.begin(), out.end(), before);
    return out;
}

// Gives one count per block, each in [min, max] inclusive, from the range's own seed.
std::vector<std::uint16_t> generate_pec(const PecSpec::Range& range, std::uint32_t blocks) {
    if (range.min > range.max) throw std::invalid_argument("P/E range with min above max");
    SeededRandom r(range.seed);
    std::vector<std::uint16_t> out(blocks);
    // The span is computed in 64 bits so it cannot wrap: min 100 and max 199 give a span of 100
    // and values from 100 to 199.
    const std::uint64_t span = std::uint64_t{range.max} - range.min + 1;
    for (auto& v : out)
        v = static_cast<std::uint16_t>(range.min + r.below(span));
    return out;
}

// Time stamps rise strictly from first_time_stamp, by 1 to 5000 each. The event id comes from a
// pick in 0 to 47: picks 0 to 21 give ids 1 to 22, picks 22 to 39 give ids 81 to 98, and picks 40
// to 47 choose from `unnamed`. The header is always 0x80, and the cpu id is 0 to 3.
std::vector<EventLogEntry> generate_events(const Generated& g, std::uint32_t first_time_stamp) {
    // Mostly events the tool names, some it leaves out, as a real log holds.
    static constexpr std::uint16_t unnamed[] = {0, 23, 40, 80, 99, 120};
    SeededRandom r(g.seed);
    std::vector<EventLogEntry> out(g.count);
    std::uint32_t t = first_time_stamp;
    for (auto& e : out) {
        t += 1 + static_cast<std::uint32_t>(r.below(5000));
        e.time_stamp = t;
        e.param1 = static_cast<std::uint32_t>(r.next());
        e.param2 = static_cast<std::uint32_t>(r.next());
        const std::uint64_t pick = r.below(48);
        if (pick < 22)
            e.event_id = static_cast<std::uint16_t>(1 + pick);
        else if (pick < 40)
            e.event_id = static_cast<std::uint16_t>(81 + pick - 22);
        else
            e.event_id = unnamed[r.below(std::size(unnamed))];
        e.header = 0x80;
        e.cpu_id = static_cast<std::uint8_t>(r.below(4));
    }
    return out;
}

// Appends whole lines of a rising time stamp, a cpu number and a message until the text reaches
// `size`, then cuts it to exactly `size`, so the last line may be cut off; a size of 0 gives an
// empty result.
Bytes generate_panic_text(std::uint32_t size, std::uint64_t seed) {
    static constexpr const char* what[] = {"assert failed in ftl_gc.c:1184",
                                           "read retry exhausted on ch3 ce1",
                                           "watchdog expired, dumping stack",
                                           "map band uecc, rebuilding l2p",
                                           "pc=0x0004a3f0 lr=0x0004a1c8 sp=0x2001ff40",
                                           "nand status 0xE1 on erase"};
    SeededRandom r(seed);
    std::string text;
    text.reserve(size + 80);
    std::uint32_t t = 1000;
    char line[96];
    while (text.size() < size) {
        t += 1 + static_cast<std::uint32_t>(r.below(900));
        const int n =
            std::snprintf(line, sizeof line, "[%08u] cpu%u: %s\n", t,
                          static_cast<unsigned>(r.below(4)), what[r.below(std::size(what))]);
        text.append(line, static_cast<std::size_t>(n));
    }
    // The loop can overshoot by up to one line, which the reserve of size + 80 allows for; the
    // resize trims it off.
    text.resize(size);
    return Bytes(text.begin(), text.end());
}

// Each next() supplies eight bytes, lowest byte first; a final partial word gives only its low
// bytes, so a size of 10 takes two draws and uses 2 bytes of the second.
Bytes generate_bytes(std::size_t size, std::uint64_t seed) {
    SeededRandom r(seed);
    Bytes out(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = r.next();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k)
            out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return out;
}

}  // namespace ssd::lab::ov_record
