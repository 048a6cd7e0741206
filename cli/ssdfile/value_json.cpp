/*
 * Writes a Value as one line of JSON by visiting its variant. Each alternative appends its own
 * form to `out`, and lists and records call append_value_json again, so nesting goes as deep as
 * the value does. Records keep their own iteration order.
 */
#include "cli/ssdfile/value_json.hpp"

#include "cli/report/json_text.hpp"
#include "cli/report/text_escape.hpp"

namespace ssd {

void append_value_json(std::string& out, const Value& value) {
    struct Visitor {
        std::string& out;
        void operator()(const Integer& i) const { append_decimal(out, i); }
        void operator()(const std::string& s) const { append_json_string(out, s); }
        void operator()(const ByteString& b) const {
            out.push_back('[');
            for (std::size_t i = 0; i < b.bytes.size(); ++i) {
                if (i) out += ", ";
                out += std::to_string(b.bytes[i]);
            }
            out.push_back(']');
        }
        void operator()(const List& list) const {
            out.push_back('[');
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) out += ", ";
                append_value_json(out, list[i]);
            }
            out.push_back(']');
        }
        void operator()(const Record& record) const {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : record) {
                if (!first) out += ", ";
                first = false;
                // Text keys are written as JSON strings. Any other key is taken as an Integer
                // (std::get throws otherwise) and written as its decimal text, so key 7 becomes
                // "7".
                if (const auto* text = std::get_if<std::string>(&key))
                    append_json_string(out, *text);
                else
                    append_json_string(out, std::get<Integer>(key).to_string());
                out += ": ";
                append_value_json(out, item);
            }
            out.push_back('}');
        }
    };
    std::visit(Visitor{out}, value.variant());
}

}  // namespace ssd
