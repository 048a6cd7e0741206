#pragma once
// The analysis document as it grows: "version", "serial number", then one section entry per
// collection step ("error" and "info"). Beside the document it keeps the record of every
// section whose step succeeded, so the summary reads its values from the records themselves
// rather than parsing record texts back.
#include <map>
#include <string>

#include "core/value.hpp"

namespace ssd {

class ReportDocument {
  public:
    ReportDocument(std::string version, std::string serial_number);

    // A section whose step succeeded: "error" 0 and "info" the record text of `record`.
    void set_section(const std::string& name, Record record);
    // A section whose step succeeded, given as the record text it stores; the document keeps
    // no record of it (for large tables that no summary reads).
    void set_section_text(const std::string& name, std::string record_text);
    // A section that stores a fixed message: "error" -1 for a failed step, or 0 for a
    // section recognised as not offered.
    void set_section_message(const std::string& name, int error, std::string message);

    // The document, entries in the order they were set.
    const Record& document() const { return document_; }
    // The record of a section whose step succeeded; nullptr when the section holds a message
    // or was never set.
    const Record* section_record(const std::string& name) const;

  private:
    Record document_;
    std::map<std::string, Record> records_;
};

}  // namespace ssd
