// A report file for `ssdfile vda show`: its deciphered text (the JSON document, the blanks
// that pad it, each section's record text), enciphered under the report key and read from a
// file as the command does. Promises:
//  - a failure is report_read_error;
//  - a document that reads back is written again byte for byte: its JSON text, read and
//    written once more, is the same text, and so is each section's record text;
//  - `ssdfile vda show`, readable and --json, prints no control character and fails only with
//    its exit status.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "cli/report/json_text.hpp"
#include "cli/report/record_text.hpp"
#include "cli/report/record_text_reader.hpp"
#include "cli/report/report_reader.hpp"
#include "cli/ssdfile/ssdfile.hpp"
#include "fuzz/support/fuzz_support.hpp"

namespace {

using namespace ssd;

void check_json_round_trip(const Record& document) {
    std::string written;
    // A list is read but never written: no report holds one.
    if (!fuzz::fails_only_with<json_text_error>("json_text",
                                                [&] { written = json_text(document); }))
        return;
    std::optional<Record> again;
    fuzz::fails_only_with<>("read_report_text", [&] { again = read_report_text(written); });
    if (json_text(*again) != written)
        fuzz::finding("a report's JSON text is not written back byte for byte");
}

void check_sections(const Record& document) {
    for (const auto& [key, entry] : document) {
        const auto* name = std::get_if<std::string>(&key);
        if (!name || !is_section(entry)) continue;
        const std::string& info = entry.as_record().find(std::string("info"))->as_text();
        std::optional<Value> value;
        if (!fuzz::fails_only_with<report_read_error>("section_info",
                                                      [&] { value = section_info(*name, info); }))
            continue;
        if (value->is_text()) continue;
        const std::string written = record_text(*value);
        std::optional<Value> again;
        fuzz::fails_only_with<>("read_record_text", [&] { again = read_record_text(written); });
        if (record_text(*again) != written)
            fuzz::finding("a section's record text is not written back byte for byte");
    }
}

void check_show(const std::string& file, bool json) {
    std::vector<const char*> argv{"ssdfile", "vda", "show", file.c_str()};
    if (json) argv.push_back("--json");
    std::ostringstream out, err;
    int status = 0;
    fuzz::fails_only_with<>("ssdfile vda show", [&] {
        status = run_ssdfile(static_cast<int>(argv.size()), argv.data(), out, err);
    });
    if (status != 0 && status != 1) fuzz::finding("vda show exits " + std::to_string(status));
    fuzz::expect_printable("vda show", out.str());
    fuzz::expect_printable("vda show's errors", err.str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Secret key = [] {
        fuzz::use_lab_keys();
        return key_settings().get(KeySettings::vda_key);
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto file = fuzz::scratch_file("report.vda");
    fuzz::write_file(file, fuzz::enciphered(text, key.bytes()));

    std::optional<Record> document;
    if (fuzz::fails_only_with<report_read_error>("read_report_file",
                                                 [&] { document = read_report_file(file, key); })) {
        check_json_round_trip(*document);
        check_sections(*document);
    }
    check_show(file.string(), false);
    check_show(file.string(), true);
    return 0;
}
