// ssdfile vda show FILE.vda [--json]
//
// Deciphers a report with vda_key and prints it: readable (each section's "error" and its
// record, entry by entry) or, with --json, as the report's JSON document in which every
// section's "info" record text has become JSON values (see value_json.hpp for the forms).
// A section that stores its fixed message keeps it as a text.
#include <CLI/CLI.hpp>

#include <ostream>
#include <stdexcept>

#include "cli/report/report_reader.hpp"
#include "cli/ssdfile/readable_value.hpp"
#include "cli/ssdfile/ssdfile.hpp"
#include "cli/ssdfile/value_json.hpp"
#include "core/settings.hpp"

namespace ssd {

namespace {

struct ShowOptions {
    std::string file;
    bool json = false;
};

// The document with every section's "info" read into what it stands for. Everything is read
// before anything is printed: a damaged section gives its error alone.
Record shown_document(const Record& document) {
    Record shown;
    for (const auto& [key, value] : document) {
        const auto* name = std::get_if<std::string>(&key);
        if (!name || !is_section(value)) {
            shown.set(key, value);
            continue;
        }
        Record section;
        for (const auto& [k, v] : value.as_record()) {
            if (k == Key(std::string("info")))
                section.set(k, section_info(*name, v.as_text()));
            else
                section.set(k, v);
        }
        shown.set(key, std::move(section));
    }
    return shown;
}

// A section of the shown document: an integer "error" and the "info" read from its text.
bool is_shown_section(const Value& value) {
    if (!value.is_record()) return false;
    const Value* error = value.as_record().find(std::string("error"));
    return error && error->is_int() && value.as_record().contains(std::string("info"));
}

std::string readable(const Record& shown) {
    std::string out;
    for (const auto& [key, value] : shown) {
        const auto* name = std::get_if<std::string>(&key);
        if (!name || !is_shown_section(value)) {
            append_readable(out, Record{{key, value}}, 0);
            continue;
        }
        const Record& section = value.as_record();
        const Value& info = section.at(std::string("info"));
        out += '\n';
        out += escaped_text(*name) + ": error " +
               section.at(std::string("error")).as_int().to_string() + "\n";
        if (info.is_record())
            append_readable(out, info.as_record(), 2);
        else
            out += "  " + escaped_text(info.as_text()) + "\n";
    }
    return out;
}

int vda_show(const ShowOptions& o, std::ostream& out) {
    const Secret key = key_settings().get(KeySettings::vda_key);
    const Record document = read_report_file(o.file, key);
    Record shown;
    try {
        shown = shown_document(document);
    } catch (const std::exception& e) {
        throw std::runtime_error(o.file + ": " + e.what());
    }
    std::string text;
    if (o.json) {
        append_value_json(text, shown);
        text += '\n';
    } else {
        text = readable(shown);
    }
    out << text;
    out.flush();
    return out ? 0 : 1;
}

}  // namespace

void add_vda_show(CLI::App& vda, SsdfileAction& chosen) {
    auto options = std::make_shared<ShowOptions>();
    CLI::App* show = vda.add_subcommand("show", "decipher a report and print it");
    show->add_option("file", options->file, "the report file (.vda)")->required();
    show->add_flag("--json", options->json,
                   "print the JSON document, each section's record as JSON values");
    show->callback([options, &chosen] {
        chosen = [options](std::ostream& out, std::ostream&) { return vda_show(*options, out); };
    });
}

}  // namespace ssd
