/*
 * Builds the five summary lines from the "smart" and "panic" section records of a ReportDocument
 * and prints them. A missing smart record or a malformed "internal smart" entry throws
 * summary_error before any line is printed, since summary_lines builds the whole list first.
 */
#include "cli/report/summary.hpp"

#include <fmt/format.h>

namespace ssd {

namespace {

const Value& internal_entry(const Record& internal, const char* name) {
    const Value* v = internal.find(std::string(name));
    if (!v || !v->is_int())
        throw summary_error(std::string("internal SMART record has no integer \"") + name +
                            "\" entry");
    return *v;
}

std::string fatal_error(const Record* panic) {
    // Three answers: no panic record gives "unknown", a non-empty "panic" text "yes", and anything
    // else "no".
    if (!panic) return "unknown";
    const Value* text = panic->find(std::string("panic"));
    return text && text->is_text() && !text->as_text().empty() ? "yes" : "no";
}

}  // namespace

std::vector<std::string> summary_lines(const Record* smart, const Record* panic) {
    if (!smart) throw summary_error("no SMART information for the summary");
    std::string pe_count = "unknown";
    std::string grown = "0";
    const Value* internal = smart->find(std::string("internal smart"));
    // An absent "internal smart" entry or an empty record keeps "unknown" and "0"; any other value
    // that is not a record throws.
    if (internal && !(internal->is_record() && internal->as_record().empty())) {
        if (!internal->is_record())
            throw summary_error("the \"internal smart\" entry is not a record");
        const Record& r = internal->as_record();
        pe_count = internal_entry(r, "Average PEC").as_int().to_string();
        grown = internal_entry(r, "Grown bad block count").as_int().to_string();
    }
    // {:<27} pads the P/E count to 27 columns, so the bad block count starts at the same column
    // whatever the count's length.
    return {
        fmt::format("P/E Count: {:<27} Grown Bad Block Count: {}", pe_count, grown),
        "Fatal Error: " + fatal_error(panic),
        "",
        "The data has saved in \"analysis\" folder",
        "",
    };
}

void print_summary(Console& console, const ReportDocument& document) {
    for (const std::string& line :
         summary_lines(document.section_record("smart"), document.section_record("panic")))
        console.line(line);
}

}  // namespace ssd
