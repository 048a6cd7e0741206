// ssdfile vda summary PATH... [--csv|--json]
//
// One row per report for a fleet: every PATH is a report file or a folder searched, with its
// subfolders, for files named *.vda. Rows are sorted by wear, worst first: percentage used,
// then P/E average, then grown bad blocks, all descending; reports that do not tell their wear
// follow, and reports that cannot be read come last, each with its error.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <set>

#include "cli/report/json_text.hpp"
#include "cli/report/report_reader.hpp"
#include "cli/ssdfile/report_facts.hpp"
#include "cli/ssdfile/ssdfile.hpp"
#include "core/os.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace ssd {

namespace {

namespace fs = std::filesystem;

// Filled by CLI11 before the action runs; --csv and --json cannot both be set.
struct SummaryOptions {
    std::vector<std::string> paths;
    bool csv = false;
    bool json = false;
};

// One line of output. A readable report has `facts`, and its `error` stays empty; an unreadable
// report or a bad path has no facts and has an error instead.
struct Row {
    fs::path file;
    std::string date;  // YYYY-MM-DD, or empty when unknown
    std::optional<ReportFacts> facts;
    std::string error;
};

// The extension is compared case-insensitively, so "a.VDA" counts as a report and "a.vda.bak" does
// not.
bool is_report_name(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".vda";
}

// Every report under the paths given, each once. A path that is neither a file nor a folder
// becomes an error row of its own.
std::vector<fs::path> gather(const std::vector<std::string>& paths, std::vector<Row>& failed) {
    std::vector<fs::path> files;
    std::set<fs::path> seen;
    // Duplicates are found by their weakly canonical path, or by the path as given when that
    // fails. Only the first occurrence is kept, so naming a folder and a file inside it reads the
    // file once.
    auto add = [&](const fs::path& f) {
        std::error_code ec;
        fs::path key = fs::weakly_canonical(f, ec);
        if (ec) key = f;
        if (seen.insert(key).second) files.push_back(f);
    };
    for (const std::string& given : paths) {
        const fs::path p(given);
        std::error_code ec;
        const fs::file_status st = fs::status(p, ec);
        if (fs::is_directory(st)) {
            std::vector<fs::path> found;
            // Folders that cannot be entered are skipped; any other error in the walk ends the
            // search of this folder.
            fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied,
                                                ec);
            for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                std::error_code type_ec;
                // A failing type check reports false through its own error code, so an entry whose
                // type cannot be read is skipped without stopping the walk.
                if (it->is_regular_file(type_ec) && is_report_name(it->path()))
                    found.push_back(it->path());
            }
            // Files found before the walk failed are still read; the folder also gets an error
            // row.
            if (ec)
                failed.push_back(
                    {p, "", std::nullopt, "cannot search the folder: " + ec.message()});
            // Sorted so that a folder's reports come in path order, whatever order the file system
            // lists them in.
            std::sort(found.begin(), found.end());
            for (const fs::path& f : found)
                add(f);
        } else if (fs::exists(st)) {
            add(p);
        } else {
            failed.push_back({p, "", std::nullopt, "no such file or folder"});
        }
    }
    return files;
}

bool is_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The date of a report: the analysis writes it into a folder named VDA-YYYY-MM-DD; a report
// kept elsewhere is dated by its file's last change, in local time.
std::string report_date(const fs::path& file) {
    const std::string folder = file.parent_path().filename().string();
    // The parent folder must be exactly "VDA-" followed by four digits, a dash, two digits, a dash
    // and two digits (14 characters). Only the digit positions and the dashes are checked, and the
    // 10 characters after "VDA-" are returned as they stand.
    if (folder.size() == 14 && folder.compare(0, 4, "VDA-") == 0 && folder[8] == '-' &&
        folder[11] == '-' && is_digits(folder.substr(4, 4)) && is_digits(folder.substr(9, 2)) &&
        is_digits(folder.substr(12, 2)))
        return folder.substr(4);
    std::error_code ec;
    const auto changed = fs::last_write_time(file, ec);
    if (ec) return "";
    // The file clock is converted to the system clock and then to time_t for os::local_time.
    // tm_year counts from 1900 and tm_mon from 0, which explains the +1900 and +1.
    const auto sys = std::chrono::file_clock::to_sys(changed);
    const std::tm local = os::local_time(std::chrono::system_clock::to_time_t(sys));
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// The date is found even when the report cannot be read. Any exception from reading or from
// report_facts becomes the row's error, so one bad file never stops the summary.
Row read_row(const fs::path& file, const Secret& key) {
    Row row{file, report_date(file), std::nullopt, ""};
    try {
        row.facts = report_facts(read_report_file(file, key));
    } catch (const std::exception& e) {
        row.error = e.what();
    }
    return row;
}

// Worst wear first; see the top of the file.
bool worse(const Row& a, const Row& b) {
    // Rank 0 means at least one of the three wear figures is known, 1 means a readable report
    // without any of them, and 2 means unreadable.
    auto rank = [](const Row& r) {
        if (!r.facts) return 2;
        const ReportFacts& f = *r.facts;
        return f.percentage_used || f.pe_average || f.grown_bad_blocks ? 0 : 1;
    };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (a.facts && b.facts) {
        const ReportFacts& x = *a.facts;
        const ReportFacts& y = *b.facts;
        // Fields are compared in turn, and the first difference decides. A row that knows a field
        // comes before one that does not, and a larger value comes first. So (percentage used 95)
        // precedes (percentage used 80, P/E average 3000).
        for (auto field : {&ReportFacts::percentage_used, &ReportFacts::pe_average,
                           &ReportFacts::grown_bad_blocks}) {
            const auto& u = x.*field;
            const auto& v = y.*field;
            if (u.has_value() != v.has_value()) return u.has_value();
            // Both values are present here, because the check above returned when only one of them
            // was present.
            if (u && *u != *v) return *u > *v;
        }
    }
    // Equal wear, or two unreadable rows, fall back to path order, which makes the order total.
    return a.file < b.file;
}

// `known` false prints "-" in the table, an empty CSV field, or JSON null. `number` cells go into
// CSV and JSON as bare digits, unquoted and unescaped.
struct Cell {
    std::string text;
    bool number = false;
    bool known = true;
};

// The order of these headings is the order of the cells built by cells(), and their count is the
// column count of every readable row.
const char* const HEADINGS[] = {
    "file",        "serial",           "model", "firmware",        "report date",
    "P/E average", "grown bad blocks", "spare", "percentage used", "critical warning",
    "fatal error"};
constexpr std::size_t COLUMNS = std::size(HEADINGS);

Cell text_cell(const std::optional<std::string>& v) {
    return v ? Cell{*v, false, true} : Cell{"", false, false};
}
Cell int_cell(const std::optional<Integer>& v) {
    return v ? Cell{v->to_string(), true, true} : Cell{"", true, false};
}

// The cells of a readable row; the file name is outside input too.
std::vector<Cell> cells(const Row& r) {
    // Only for rows with facts. Serial and fatal error are always taken as known; the file name
    // and the date go through the same escaping as report text.
    const ReportFacts& f = *r.facts;
    return {Cell{r.file.string()},
            Cell{f.serial},
            text_cell(f.model),
            text_cell(f.firmware),
            r.date.empty() ? Cell{"", false, false} : Cell{r.date},
            int_cell(f.pe_average),
            int_cell(f.grown_bad_blocks),
            int_cell(f.spare),
            int_cell(f.percentage_used),
            int_cell(f.critical_warning),
            Cell{f.fatal_error}};
}

// A text cell of the table: escaped for the terminal and cut to a width that keeps a row on a
// line.
std::string table_text(const std::string& text, std::size_t max) {
    // When the escaped text is longer than `max`, it keeps max-3 bytes plus "...". For max 40 and
    // a 50-byte text, that is 37 bytes and the dots.
    std::string t = terminal_text(text);
    if (t.size() <= max) return t;
    std::size_t cut = max - 3;
    // The cut moves back over UTF-8 continuation bytes, so it falls at the start of a character
    // and never splits one.
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80)
        --cut;
    return t.substr(0, cut) + "...";
}

std::string table(const std::vector<Row>& rows) {
    constexpr std::size_t MAX_TEXT = 40;
    std::vector<std::vector<std::string>> lines;
    lines.emplace_back();
    for (const char* h : HEADINGS)
        lines.back().push_back(h);
    // errors[n] holds the error text of lines[n]. Index 0 is the heading line, so the two vectors
    // stay aligned.
    std::vector<std::string> errors(1);
    for (const Row& r : rows) {
        lines.emplace_back();
        // An unreadable row has a single cell, the file name, followed by its error.
        if (!r.facts) {
            lines.back().push_back(table_text(r.file.string(), MAX_TEXT));
            errors.push_back("error: " + terminal_text(r.error));
            continue;
        }
        for (const Cell& c : cells(r))
            lines.back().push_back(c.known ? table_text(c.text, MAX_TEXT) : "-");
        errors.emplace_back();
    }
    // Column widths come only from full rows, so an error row's single cell does not widen the
    // other columns.
    std::vector<std::size_t> width(COLUMNS, 0);
    for (const auto& line : lines)
        for (std::size_t i = 0; i < line.size(); ++i)
            if (line.size() == COLUMNS) width[i] = std::max(width[i], line[i].size());
    // The file column is then widened to fit every line, error rows included.
    width[0] = std::max(width[0], std::string_view(HEADINGS[0]).size());
    for (const auto& line : lines)
        width[0] = std::max(width[0], line[0].size());
    std::string out;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const auto& line = lines[n];
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (i) text += "  ";
            // Columns 5 to 9 (P/E average through critical warning) are right-aligned in data
            // rows; the heading line stays left-aligned.
            const bool right = i >= 5 && i <= 9 && n > 0;
            const std::size_t pad = width[i] > line[i].size() ? width[i] - line[i].size() : 0;
            if (right) text.append(pad, ' ');
            text += line[i];
            // The last cell gets no padding after it.
            if (!right && i + 1 < line.size()) text.append(pad, ' ');
        }
        if (!errors[n].empty()) text += "  " + errors[n];
        // Trailing blanks are dropped so that no line ends in spaces.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out += text + '\n';
    }
    return out;
}

// A CSV field (RFC 4180). Text from a report is escaped like terminal text, and a text that a
// spreadsheet would take for a formula (it starts with = + - @) is led by a single quote.
std::string csv_field(const Cell& c) {
    // Unknown values leave the field empty, and numbers are digits that need neither escaping nor
    // quotes.
    if (!c.known) return "";
    if (c.number) return c.text;
    std::string t = terminal_text(c.text);
    if (!t.empty() && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@')) t = "'" + t;
    // Quoting is needed only for a comma, a double quote or a newline. Inside quotes each " is
    // doubled, so a"b becomes "a""b".
    if (t.find_first_of(",\"\n") == std::string::npos) return t;
    std::string quoted = "\"";
    for (char ch : t) {
        if (ch == '"') quoted += '"';
        quoted += ch;
    }
    return quoted + '"';
}

std::string csv(const std::vector<Row>& rows) {
    std::string out;
    for (std::size_t i = 0; i < COLUMNS; ++i)
        out += std::string(i ? "," : "") + HEADINGS[i];
    // The file has one more column than the table, "error", and every line ends in CRLF as RFC
    // 4180 asks.
    out += ",error\r\n";
    for (const Row& r : rows) {
        std::vector<Cell> row;
        if (r.facts) {
            row = cells(r);
            // A readable row's error field is empty.
            row.push_back(Cell{"", false, false});
        } else {
            // An unreadable row leaves every field empty except the file name and the error.
            row.assign(COLUMNS + 1, Cell{"", false, false});
            row.front() = Cell{r.file.string()};
            row.back() = Cell{r.error};
        }
        for (std::size_t i = 0; i < row.size(); ++i)
            out += (i ? "," : "") + csv_field(row[i]);
        out += "\r\n";
    }
    return out;
}

// A JSON text of any bytes: file names need not be UTF-8, so they are escaped first.
void append_json_text(std::string& out, const std::string& text) {
    append_json_string(out, terminal_text(text));
}

std::string json(const std::vector<Row>& rows) {
    std::string out = "[";
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const Row& r = rows[n];
        // Each object begins on its own line, indented by one space.
        out += n ? ",\n " : "\n ";
        out += "{";
        // Unreadable rows hold only "file" and "error"; readable rows hold every heading as a key
        // and have no "error".
        if (!r.facts) {
            out += "\"file\": ";
            append_json_text(out, r.file.string());
            out += ", \"error\": ";
            append_json_text(out, r.error);
            out += "}";
            continue;
        }
        const std::vector<Cell> row = cells(r);
        for (std::size_t i = 0; i < COLUMNS; ++i) {
            if (i) out += ", ";
            append_json_string(out, HEADINGS[i]);
            out += ": ";
            if (!row[i].known)
                out += "null";
            else if (row[i].number)
                out += row[i].text;
            else
                append_json_text(out, row[i].text);
        }
        out += "}";
    }
    // An empty list prints as "[]".
    out += rows.empty() ? "]\n" : "\n]\n";
    return out;
}

int vda_summary(const SummaryOptions& o, std::ostream& out, std::ostream& err) {
    const Secret key = key_settings().get(KeySettings::vda_key);
    std::vector<Row> failed;
    // Every path is resolved before any report is read. Bad paths become rows without facts.
    const std::vector<fs::path> files = gather(o.paths, failed);
    std::vector<Row> rows;
    rows.reserve(files.size() + failed.size());
    for (const fs::path& f : files)
        rows.push_back(read_row(f, key));
    // Bad-path rows have rank 2 like unreadable reports, so after the stable sort they fall among
    // those in path order.
    rows.insert(rows.end(), failed.begin(), failed.end());
    std::stable_sort(rows.begin(), rows.end(), worse);

    // --json is checked first, though the two flags exclude each other anyway.
    out << (o.json ? json(rows) : o.csv ? csv(rows) : table(rows));
    out.flush();
    // The headings, or an empty list, are printed even when nothing was found, and then the status
    // is 1.
    if (files.empty() && failed.empty()) {
        err << "ssdfile: no report (*.vda) found\n";
        return 1;
    }
    const bool all_read =
        std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.facts.has_value(); });
    // The exit status is 0 only when every row was read and the output stream took all the text; a
    // bad path also makes it 1.
    return out && all_read ? 0 : 1;
}

}  // namespace

void add_vda_summary(CLI::App& vda, SsdfileAction& chosen) {
    auto options = std::make_shared<SummaryOptions>();
    CLI::App* summary = vda.add_subcommand(
        "summary",
        "one row per report, worst wear first (percentage used, then P/E average, then grown "
        "bad blocks); exit status 1 when a report could not be read or none was found");
    summary
        ->add_option("paths", options->paths,
                     "report files, or folders searched with their subfolders for *.vda")
        ->required();
    CLI::Option* csv_flag = summary->add_flag("--csv", options->csv, "comma-separated values");
    CLI::Option* json_flag = summary->add_flag("--json", options->json, "a JSON list of rows");
    // Giving both flags is a usage error reported by CLI11.
    csv_flag->excludes(json_flag);
    // The callback runs only when this subcommand is chosen. The action holds the shared options,
    // so they outlive this function.
    summary->callback([options, &chosen] {
        chosen = [options](std::ostream& out, std::ostream& err) {
            return vda_summary(*options, out, err);
        };
    });
}

}  // namespace ssd
