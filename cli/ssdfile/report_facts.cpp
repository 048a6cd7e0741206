/*
 * Pulls a drive's identity and health figures out of a deciphered report document. view_section
 * turns one named section into a SectionView. It parses the section's info text through
 * section_info and turns any read failure into a damaged view instead of an exception.
 * report_facts then reads the info, smart and panic views, with read_smart sorting the drive into
 * the NVMe or SATA family and taking spare, wear and P/E figures from where each family keeps
 * them. family_name and critical_warning_names turn the results into words for display.
 */
#include "cli/ssdfile/report_facts.hpp"

#include <stdexcept>

#include "cli/report/report_reader.hpp"

namespace ssd {

namespace {

const Value* entry(const Record& r, const char* key) {
    return r.find(std::string(key));
}

// Empty when the key is absent or holds something other than text, so a malformed entry reads as
// missing rather than throwing.
std::optional<std::string> text_entry(const Record& r, const char* key) {
    const Value* v = entry(r, key);
    if (v && v->is_text()) return v->as_text();
    return std::nullopt;
}

// Same rule for integers: an absent or non-integer entry gives an empty optional.
std::optional<Integer> int_entry(const Record& r, const char* key) {
    const Value* v = entry(r, key);
    if (v && v->is_int()) return v->as_int();
    return std::nullopt;
}

// Takes a Key rather than a name, so callers can look up integer keys such as SATA attribute ids
// as well as text keys.
const Record* record_entry(const Record& r, const Key& key) {
    const Value* v = r.find(key);
    return v && v->is_record() ? &v->as_record() : nullptr;
}

// The nominal value of a SATA attribute in the "standard smart" record.
std::optional<Integer> nominal(const Record& standard, int id) {
    // SATA attributes sit under their numeric id, e.g. attribute 170 under key 170; an attribute
    // that is missing or not a record gives no value.
    const Record* attribute = record_entry(standard, Integer(id));
    return attribute ? int_entry(*attribute, "nominal") : std::nullopt;
}

// The "type" text decides the family. "NVME" takes the named log-page fields; any other type, or
// none, counts as SATA only when a "standard smart" record exists, and otherwise the family stays
// unknown. A type of "NVME" sets the family even without a standard record.
void read_smart(ReportFacts& f, const Record& smart) {
    const Record* standard = record_entry(smart, std::string("standard smart"));
    const auto type = text_entry(smart, "type");
    if (type && *type == "NVME") {
        f.family = ReportFamily::nvme;
        if (standard) {
            f.critical_warning = int_entry(*standard, "Critical warning");
            f.spare = int_entry(*standard, "Available spare");
            f.spare_threshold = int_entry(*standard, "Available spare threshold");
            f.percentage_used = int_entry(*standard, "Percentage used");
        }
    } else if (standard) {
        f.family = ReportFamily::sata;
        f.spare = nominal(*standard, 170);
        // Only nominal values 0 to 100 are used; e.g. a nominal of 97 gives 3 percent used, while
        // 140 or a negative value leaves percentage_used empty.
        if (const auto wearout = nominal(*standard, 233);
            wearout && !wearout->negative() && wearout->magnitude() <= 100)
            f.percentage_used = Integer(100 - static_cast<int>(wearout->magnitude()));
    }
    // Read for either family; fields absent here stay empty.
    if (const Record* internal = record_entry(smart, std::string("internal smart"))) {
        f.pe_average = int_entry(*internal, "Average PEC");
        f.grown_bad_blocks = int_entry(*internal, "Grown bad block count");
    }
    // Older SATA firmware without internal SMART still counts erases in attribute 167.
    if (!f.pe_average && f.family == ReportFamily::sata && standard)
        if (const Record* a = record_entry(*standard, Integer(167)))
            f.pe_average = int_entry(*a, "raw");
}

}  // namespace

// The view starts as absent; present is set as soon as the key exists, even when the value turns
// out damaged.
SectionView view_section(const Record& document, const std::string& name) {
    SectionView view;
    const Value* v = document.find(name);
    if (!v) return view;
    view.present = true;
    // A value without the shape of an "error" number and an "info" text cannot be read further, so
    // it is reported as damaged with a fixed message.
    if (!is_section(*v)) {
        view.damaged = true;
        view.message = "the section is not an entry with an \"error\" number and an \"info\" text";
        return view;
    }
    const Record& section = v->as_record();
    view.error = section.at(std::string("error")).as_int().to_i64();
    const std::string& info = section.at(std::string("info")).as_text();
    try {
        // A record result becomes view.record; any other result keeps the info text itself as the
        // section's message. Any exception becomes a damaged view carrying its text, which is how
        // this function avoids throwing on file content.
        Value read = section_info(name, info);
        if (read.is_record())
            view.record = std::move(read.as_record());
        else
            view.message = info;
    } catch (const std::exception& e) {
        view.damaged = true;
        view.message = e.what();
    }
    return view;
}

ReportFacts report_facts(const Record& document, const SectionView& info, const SectionView& smart,
                         const SectionView& panic) {
    // Every fact starts empty, with fatal_error "unknown", and is filled only from sections that
    // carry a record.
    ReportFacts f;
    if (const Value* serial = document.find(std::string("serial number"));
        serial && serial->is_text())
        f.serial = serial->as_text();
    if (info.record) {
        const Record& r = *info.record;
        f.model = text_entry(r, "model name");
        f.firmware = text_entry(r, "firmware version");
        f.product_version = text_entry(r, "product version");
        f.board_config = text_entry(r, "board config");
        f.raw_size = int_entry(r, "total raw size");
    }
    if (smart.record) read_smart(f, *smart.record);
    if (panic.record) {
        const auto text = text_entry(*panic.record, "panic");
        // "yes" only for a non-empty panic text; a panic record without that text, or with empty
        // text, gives "no".
        f.fatal_error = text && !text->empty() ? "yes" : "no";
    }
    return f;
}

// Convenience overload that reads the three sections itself.
ReportFacts report_facts(const Record& document) {
    return report_facts(document, view_section(document, "info"), view_section(document, "smart"),
                        view_section(document, "panic"));
}

const char* family_name(ReportFamily family) {
    switch (family) {
        case ReportFamily::nvme:
            return "NVMe";
        case ReportFamily::sata:
            return "SATA";
        case ReportFamily::unknown:
            break;
    }
    // Reached for unknown and for any value outside the enumerators.
    return "unknown";
}

std::string critical_warning_names(const Integer& warning) {
    static const char* const names[] = {"available spare", "temperature", "reliability",
                                        "read-only", "volatile memory backup"};
    std::string out;
    // A negative warning names nothing.
    if (warning.negative()) return out;
    // Bits 0 to 4 map to the names in order, and higher bits are ignored; e.g. warning 5 sets bits
    // 0 and 2 and gives "available spare, reliability".
    for (unsigned bit = 0; bit < 5; ++bit) {
        if (!(warning.magnitude() & (1u << bit))) continue;
        if (!out.empty()) out += ", ";
        out += names[bit];
    }
    return out;
}

}  // namespace ssd
