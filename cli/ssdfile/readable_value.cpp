/*
 * Renders a keyed record as indented terminal lines. append_readable hands each entry to
 * append_value_after_label, which picks a form by the value's kind: a text with line feeds goes
 * below a "|" head, a plain value or a short plain list stays on the label's line, a long plain
 * list is wrapped by append_wrapped, and anything else goes to append_block. append_block recurses
 * through append_readable for records and through itself for nested lists, so every level adds two
 * blanks.
 */
#include "cli/ssdfile/readable_value.hpp"

#include "cli/report/record_text.hpp"

namespace ssd {

namespace {

// Empty records and lists count as plain, so they print inline through record_text rather than as
// an empty block.
bool is_empty_container(const Value& v) {
    return (v.is_record() && v.as_record().empty()) || (v.is_list() && v.as_list().empty());
}

bool is_plain(const Value& v) {
    return v.is_int() || v.is_text() || v.is_bytes() || is_empty_container(v);
}

bool all_plain(const List& list) {
    for (const Value& item : list)
        if (!is_plain(item)) return false;
    return true;
}

std::string key_label(const Key& key) {
    // Text keys are escaped but unquoted; integer keys print in decimal.
    if (const auto* text = std::get_if<std::string>(&key)) return escaped_text(*text);
    return std::get<Integer>(key).to_string();
}

void append_line(std::string& out, std::size_t indent, const std::string& text) {
    out.append(indent, ' ');
    out += text;
    out.push_back('\n');
}

void append_value_after_label(std::string& out, const std::string& label, const Value& v,
                              std::size_t indent);

// The items of a list of plain values, wrapped at the width.
void append_wrapped(std::string& out, const List& list, std::size_t indent) {
    std::string line;
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::string item = record_text(list[i]);
        if (i + 1 < list.size()) item += ",";
        // A line is flushed only when it already holds an item, so an item wider than the limit
        // still gets a line of its own. Example: indent 2, line of 95 characters, next item "12,":
        // 2 + 95 + 1 + 3 = 101 > 100, so the line is written first.
        if (!line.empty() && indent + line.size() + 1 + item.size() > READABLE_WIDTH) {
            append_line(out, indent, line);
            line.clear();
        }
        if (!line.empty()) line.push_back(' ');
        line += item;
    }
    if (!line.empty()) append_line(out, indent, line);
}

// A record or a list that is not plain, below its label.
void append_block(std::string& out, const Value& v, std::size_t indent) {
    if (v.is_record()) {
        append_readable(out, v.as_record(), indent);
        return;
    }
    for (const Value& item : v.as_list()) {
        if (is_plain(item)) {
            append_line(out, indent, "- " + record_text(item));
            continue;
        }
        // The item's block two blanks deeper, its first line marked with "- ".
        const std::size_t start = out.size();
        // A list of plain items inside a list is printed with "-" as its label, as "- [1, 2]"
        // inline or "- (n items)" with the items wrapped below.
        if (item.is_list() && all_plain(item.as_list())) {
            append_value_after_label(out, "-", item, indent);
            continue;
        }
        append_block(out, item, indent + 2);
        // The nested block's first line starts with indent + 2 blanks; overwriting the blank at
        // column indent gives "- " before its first entry, as in "  - id: 1".
        out[start + indent] = '-';
    }
}

void append_value_after_label(std::string& out, const std::string& label, const Value& v,
                              std::size_t indent) {
    // A "-" label takes a blank alone, any other label ": ".
    const std::string head = label + (label == "-" ? " " : ": ");
    if (v.is_text() && v.as_text().find('\n') != std::string::npos) {
        append_line(out, indent, head + "|");
        const std::string& text = v.as_text();
        std::size_t from = 0;
        while (from <= text.size()) {
            std::size_t to = text.find('\n', from);
            if (to == std::string::npos) to = text.size();
            // A text that ends with a line feed has no further line.
            if (to == text.size() && from == text.size() && from != 0) break;
            append_line(out, indent + 2, escaped_text(text.substr(from, to - from)));
            from = to + 1;
        }
        return;
    }
    if (is_plain(v)) {
        append_line(out, indent, head + record_text(v));
        return;
    }
    if (v.is_list() && all_plain(v.as_list())) {
        const std::string inline_text = record_text(v);
        // The inline form is kept while indent, head and text fit in 100 columns together.
        if (indent + head.size() + inline_text.size() <= READABLE_WIDTH) {
            append_line(out, indent, head + inline_text);
        } else {
            append_line(out, indent, head + "(" + std::to_string(v.as_list().size()) + " items)");
            append_wrapped(out, v.as_list(), indent + 2);
        }
        return;
    }
    // A block's label line carries no value; a list item's label stays a bare "-" so the block's
    // own lines follow.
    append_line(out, indent, label == "-" ? "-" : label + ":");
    append_block(out, v, indent + 2);
}

}  // namespace

std::string escaped_text(const std::string& text) {
    const std::string quoted = record_text(text);
    // The record text of a text is enclosed in quotes; dropping its first and last characters
    // leaves only the escaped body.
    return quoted.substr(1, quoted.size() - 2);
}

void append_readable(std::string& out, const Record& record, std::size_t indent) {
    if (record.empty()) {
        append_line(out, indent, "{}");
        return;
    }
    for (const auto& [key, value] : record)
        append_value_after_label(out, key_label(key), value, indent);
}

}  // namespace ssd
