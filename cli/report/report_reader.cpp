#include "cli/report/report_reader.hpp"

#include <nlohmann/json.hpp>

#include "cli/report/record_text.hpp"
#include "cli/report/record_text_reader.hpp"
#include "core/regular_file.hpp"
#include "disk_utils/aes.hpp"
#include "disk_utils/data_cipher.hpp"

namespace ssd {

namespace {

using json = nlohmann::ordered_json;

// The document is two levels deep; anything past this is not a report.
constexpr int MAX_JSON_DEPTH = 16;

Value from_json(const json& j, int depth) {
    if (depth > MAX_JSON_DEPTH)
        throw report_read_error("the report's JSON text nests deeper than a report");
    switch (j.type()) {
        case json::value_t::string:
            return j.get_ref<const std::string&>();
        case json::value_t::number_integer:
            return Integer(j.get<long long>());
        case json::value_t::number_unsigned:
            return Integer(j.get<unsigned long long>());
        case json::value_t::object: {
            Record r;
            for (const auto& [key, item] : j.items())
                r.set(key, from_json(item, depth + 1));
            return r;
        }
        case json::value_t::array: {
            List l;
            for (const json& item : j)
                l.push_back(from_json(item, depth + 1));
            return l;
        }
        default:
            throw report_read_error(std::string("the report's JSON text holds a ") + j.type_name() +
                                    " value, which no report holds");
    }
}

}  // namespace

Record read_report_text(std::string_view text) {
    json j;
    try {
        j = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        // The parser's own message quotes what it read: deciphered garbage must not reach the
        // terminal, so only the position is kept.
        throw report_read_error("the deciphered content is not a report's JSON text (byte " +
                                std::to_string(e.byte) + ")");
    } catch (const json::exception&) {
        // A number too large for any integer or float (1E400): the reader's message quotes
        // it, so it is not passed on either.
        throw report_read_error(
            "the deciphered content is not a report's JSON text (a number "
            "out of range)");
    }
    if (!j.is_object()) throw report_read_error("the report's JSON text is not a record");
    return from_json(j, 0).as_record();
}

Record read_report_file(const std::filesystem::path& file, const Secret& vda_key) {
    std::string bytes;
    try {
        bytes = read_regular_file(file, MAX_REPORT_FILE_BYTES, "report file");
    } catch (const file_error& e) {
        throw report_read_error(e.what());
    }
    const Buf content(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    if (content.empty() || content.size() % 16 != 0)
        throw report_read_error(file.string() +
                                " is not a report: " + std::to_string(content.size()) +
                                " bytes is not a whole number of cipher blocks");
    decrypt_data_in_place(content, vda_key);
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    try {
        return read_report_text(text);
    } catch (const report_read_error& e) {
        throw report_read_error(file.string() +
                                " does not decipher to a report with the key vda_key (wrong key "
                                "or damaged file): " +
                                e.what());
    }
}

bool is_section(const Value& entry) {
    if (!entry.is_record()) return false;
    const Record& r = entry.as_record();
    const Value* error = r.find(std::string("error"));
    const Value* info = r.find(std::string("info"));
    return error && error->is_int() && info && info->is_text();
}

Value section_info(const std::string& section, const std::string& info) {
    if (info.empty() || info.front() != '{') return info;
    try {
        return read_record_text(info);
    } catch (const record_text_error& e) {
        // The name comes from the file: written as a record text so that it cannot drive the
        // terminal.
        throw report_read_error("section " + record_text(section) + ": " + e.what());
    }
}

}  // namespace ssd
