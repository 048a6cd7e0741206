#pragma once
// What a report says about its drive at a glance: identity and the health verdict, taken from
// the "info", "smart" and "panic" sections of a deciphered document. Shared by the report page
// and the fleet summary.
//
// The two families keep their health in different places:
//   NVMe family  the standard SMART log page: "Critical warning", "Available spare" against
//                "Available spare threshold", "Percentage used"
//   SATA family  attribute 170 "Available Reserved Space" (its nominal value) as the spare,
//                100 minus the nominal value of attribute 233 "Media Wearout Indicator" as the
//                percentage used; there is no critical warning and no spare threshold
// Both give the P/E average and the grown bad blocks in their internal SMART record ("Average
// PEC", "Grown bad block count"), as the console summary of an analysis reads them.
#include <optional>
#include <string>

#include "core/value.hpp"

namespace ssd {

// A section of a document as the page shows it: its "error" number and either the record its
// "info" holds or a message (the section's fixed message, or why its record text could not be
// read). `present` is false when the document has no such section.
struct SectionView {
    bool present = false;
    std::optional<long long> error;
    std::optional<Record> record;
    std::string message;
    // The record text did not read: `message` says why (the file is damaged, not the drive).
    bool damaged = false;
};

// Reads section `name` of `document`; never throws for what the file holds.
SectionView view_section(const Record& document, const std::string& name);

enum class ReportFamily { nvme, sata, unknown };

struct ReportFacts {
    std::string serial;
    ReportFamily family = ReportFamily::unknown;
    std::optional<std::string> model, firmware, product_version, board_config;
    std::optional<Integer> raw_size;
    std::optional<Integer> pe_average, grown_bad_blocks;
    std::optional<Integer> spare, spare_threshold, percentage_used, critical_warning;
    // "yes" (the drive holds a panic log), "no", or "unknown" (the panic step failed).
    std::string fatal_error = "unknown";
};

// The facts of a document; a value the report does not hold stays empty. The "smart" section
// is read once more here; pass it when the caller has it already.
ReportFacts report_facts(const Record& document);
ReportFacts report_facts(const Record& document, const SectionView& info, const SectionView& smart,
                         const SectionView& panic);

// Family name for people: "NVMe", "SATA" or "unknown".
const char* family_name(ReportFamily family);

// The critical warning bits the analysis keeps (bits 0 to 4), named: "available spare",
// "temperature", "reliability", "read-only", "volatile memory backup".
std::string critical_warning_names(const Integer& warning);

}  // namespace ssd
