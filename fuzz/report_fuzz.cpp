// A report file for `ssdfile vda show`: its deciphered text (the JSON document, the blanks
// that pad it, each section's record text), enciphered under the report key and read from a
// file as the command does. Promises:
//  - a failure is report_read_error;
//  - a document that reads back is written again byte for byte: its JSON text, read and
//    written once more, is the same text, and so is each section's record text;
//  - `ssdfile vda show`, readable and --json, and `ssdfile vda summary` print no control
//    character and fail only with their exit status;
//  - the report page is built from any document that reads, never fails, holds no control
//    character but line feeds, and every '<' in it opens or closes one of the page's own
//    elements: nothing from the file becomes markup.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "cli/report/json_text.hpp"
#include "cli/report/record_text.hpp"
#include "cli/report/record_text_reader.hpp"
#include "cli/report/report_reader.hpp"
#include "cli/ssdfile/report_page.hpp"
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

void check_page(const Record& document) {
    static const std::string_view elements[] = {
        "!DOCTYPE", "html",  "head", "meta", "title", "style",   "body",    "header", "h1",
        "h2",       "h3",    "p",    "dl",   "dt",    "dd",      "ul",      "li",     "section",
        "span",     "table", "tr",   "th",   "td",    "details", "summary", "pre",    "div",
        "svg",      "text",  "rect", "line", "g",     "title",   "footer"};
    std::string page;
    fuzz::fails_only_with<>("report_page", [&] { page = report_page(document, "report.vda"); });
    for (std::size_t i = 0; i < page.size(); ++i) {
        const auto c = static_cast<unsigned char>(page[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f)
            fuzz::finding("the page holds a control character");
        if (c != '<') continue;
        std::size_t from = i + 1 + (i + 1 < page.size() && page[i + 1] == '/');
        std::size_t to = from;
        while (to < page.size() &&
               (std::isalnum(static_cast<unsigned char>(page[to])) || page[to] == '!'))
            ++to;
        const std::string_view name(page.data() + from, to - from);
        if (std::find(std::begin(elements), std::end(elements), name) == std::end(elements))
            fuzz::finding("the page holds markup that is not its own: <" + std::string(name));
    }
}

void check_command(const std::string& file, const char* command, bool json) {
    std::vector<const char*> argv{"ssdfile", "vda", command, file.c_str()};
    if (json) argv.push_back("--json");
    std::ostringstream out, err;
    int status = 0;
    fuzz::fails_only_with<>("ssdfile vda", [&] {
        status = run_ssdfile(static_cast<int>(argv.size()), argv.data(), out, err);
    });
    if (status != 0 && status != 1)
        fuzz::finding(std::string("vda ") + command + " exits " + std::to_string(status));
    fuzz::expect_printable(command, out.str());
    fuzz::expect_printable(command, err.str());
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
        check_page(*document);
    }
    check_command(file.string(), "show", false);
    check_command(file.string(), "show", true);
    check_command(file.string(), "summary", false);
    return 0;
}
