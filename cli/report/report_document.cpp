/*
 * Keeps the report document and, beside it, the records of the sections whose step succeeded.
 * set_section stores the record text in the document and the record itself in records_. The text
 * and message setters store only the entry and erase any record left under that name, so
 * section_record never returns a record that no longer matches the document.
 */
#include "cli/report/report_document.hpp"

#include "cli/report/record_text.hpp"

namespace ssd {

namespace {
// Built with moves: the info text of a large table runs to megabytes.
Record section_entry(int error, std::string info) {
    Record entry;
    entry.set(std::string("error"), error);
    entry.set(std::string("info"), std::move(info));
    return entry;
}
}  // namespace

ReportDocument::ReportDocument(std::string version, std::string serial_number) {
    document_.set(std::string("version"), std::move(version));
    document_.set(std::string("serial number"), std::move(serial_number));
}

void ReportDocument::set_section(const std::string& name, Record record) {
    std::string text = record_text(record);
    document_.set(name, section_entry(0, std::move(text)));
    // insert_or_assign replaces the record of a section that is set a second time.
    records_.insert_or_assign(name, std::move(record));
}

void ReportDocument::set_section_text(const std::string& name, std::string record_text) {
    document_.set(name, section_entry(0, std::move(record_text)));
    records_.erase(name);
}

void ReportDocument::set_section_message(const std::string& name, int error, std::string message) {
    document_.set(name, section_entry(error, std::move(message)));
    records_.erase(name);
}

const Record* ReportDocument::section_record(const std::string& name) const {
    const auto it = records_.find(name);
    return it == records_.end() ? nullptr : &it->second;
}

}  // namespace ssd
