/*
 * Turns the SMART record that read_smart returns into an ordered JSON object for the host-side
 * comparison. The NVMe health log is read at fixed little-endian offsets. The ATA SMART data
 * sector is read through the ATA_SMART_ATTRI_DATA_STRUCT record layout. Every field goes through
 * get_le or read_record, so a record that is too short fails at the first read past its end.
 */
#include "tests/kernel/guest/smart_fields.hpp"

#include "core/value.hpp"
#include "disk/standard/ata_records.hpp"

namespace ssd::kernel_guest {

nlohmann::ordered_json smart_fields(CBuf record) {
    nlohmann::ordered_json f;
    f["record_size"] = record.size();
    f["critical_warning"] = get_le<std::uint8_t>(record, 0);
    f["temperature"] = get_le<std::uint16_t>(record, 1);
    f["avail_spare"] = get_le<std::uint8_t>(record, 3);
    f["spare_thresh"] = get_le<std::uint8_t>(record, 4);
    f["percent_used"] = get_le<std::uint8_t>(record, 5);
    static constexpr const char* counters[] = {
        "data_units_read",      "data_units_written", "host_read_commands", "host_write_commands",
        "controller_busy_time", "power_cycles",       "power_on_hours",     "unsafe_shutdowns",
        "media_errors",         "num_err_log_entries"};
    // The ten 128-bit counters lie back to back from byte 32, 16 bytes each, low half first. The
    // last one ends at byte 32 + 10 * 16 = 192, where the two 32-bit temperature times begin.
    std::size_t offset = 32;
    for (const char* name : counters) {
        // The two 64-bit halves are joined into one Integer and printed as decimal text, because a
        // 128-bit value can exceed what a JSON integer holds.
        f[name] = Integer::from_halves(get_le<std::uint64_t>(record, offset),
                                       get_le<std::uint64_t>(record, offset + 8))
                      .to_string();
        offset += 16;
    }
    f["warning_temp_time"] = get_le<std::uint32_t>(record, 192);
    f["critical_comp_time"] = get_le<std::uint32_t>(record, 196);
    return f;
}

nlohmann::ordered_json ata_smart_fields(CBuf record) {
    nlohmann::ordered_json f;
    f["record_size"] = record.size();
    const auto data = read_record<ATA_SMART_ATTRI_DATA_STRUCT>(record);
    f["revision"] = data.version;
    // The sum of 512 bytes is at most 512 * 255, so an unsigned cannot overflow here, and only its
    // low byte decides checksum_ok.
    unsigned sum = 0;
    for (auto b : record)
        sum += b;
    f["checksum_ok"] = sum % 256 == 0;
    auto attributes = nlohmann::ordered_json::array();
    for (const auto& entry : data.smartAttriEntry) {
        // Id 0 marks an unused slot, which is skipped without ending the walk through the table.
        if (entry.id == 0) continue;
        const ATA_SMART_ATTRI_ID_ELEMENT_DATA e = entry.elementData;
        attributes.push_back({{"id", entry.id},
                              {"flags", e.flags},
                              {"value", e.nominal},
                              {"worst", e.worst},
                              {"raw", raw_value(e)}});
    }
    f["attributes"] = std::move(attributes);
    return f;
}

}  // namespace ssd::kernel_guest
