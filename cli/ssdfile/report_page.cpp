/*
 * Builds a single self-contained HTML page from a deciphered report document. report_page reads
 * the info, smart and panic sections once and derives the ReportFacts for the header verdict. It
 * then appends fixed sections in order: wear, bad blocks, events, SMART, panic, drive info and
 * four generic sections, followed by one section for each top-level entry not in the known list.
 * Each section opens with section_state, which explains a missing, damaged or error-carrying
 * section, and shows content only when a record was read. Arbitrary values go through the
 * recursive append_value family, which bounds depth, list items and table rows, and document text
 * passes through html_text.
 */
#include "cli/ssdfile/report_page.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/report/record_text.hpp"
#include "cli/report/report_reader.hpp"
#include "cli/ssdfile/report_charts.hpp"
#include "cli/ssdfile/report_facts.hpp"

namespace ssd {

namespace {

// Items of a plain list and rows of a list of records shown in the generic tables.
constexpr std::size_t MAX_LIST_ITEMS = 256;
// Row cap for lists of records; only these first rows are also scanned for columns.
constexpr std::size_t MAX_TABLE_ROWS = 1000;
// Nesting limit for append_value; values nested deeper are replaced by a note.
constexpr int MAX_DEPTH = 6;

// The whole style sheet is inlined into the page. The chart classes (bin, factory, grown, event,
// min, avg, max) style the SVG the chart functions emit, so a class renamed there needs the same
// change here.
const char* const STYLE = R"(
:root{--ok:#1b7f3b;--warn:#b26a00;--bad:#b3261e;--ink:#1d2430;--soft:#5b6472;--line:#d9dee5}
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--ink);
 margin:0 auto;max-width:1000px;padding:16px 20px}
h1{font-size:24px;margin:0}h2{font-size:18px;margin:28px 0 8px;border-bottom:1px solid var(--line)}
h3{font-size:15px;margin:16px 0 6px}
.serial{color:var(--soft);margin:2px 0 10px;font-family:ui-monospace,monospace}
dl.identity{display:grid;grid-template-columns:max-content 1fr max-content 1fr;gap:2px 14px;margin:0}
dl.identity dt{color:var(--soft)}dl.identity dd{margin:0;font-weight:600}
.verdict{display:flex;flex-wrap:wrap;gap:8px;margin:14px 0 4px;padding:0;list-style:none}
.verdict li{border-radius:12px;padding:3px 12px;border:1px solid currentColor}
.ok{color:var(--ok)}.warn{color:var(--warn)}.bad{color:var(--bad)}.na{color:var(--soft)}
.failed{color:var(--bad);font-weight:600}.note{color:var(--soft)}
.stats{color:var(--soft)}
table{border-collapse:collapse;margin:4px 0}td,th{padding:1px 10px 1px 0;text-align:left;
 vertical-align:top}th{color:var(--soft);font-weight:normal}td.n{text-align:right;
 font-variant-numeric:tabular-nums}
table.events td{font-family:ui-monospace,monospace;font-size:12px}
.columns{display:flex;flex-wrap:wrap;gap:0 48px}
pre{font:12px/1.35 ui-monospace,monospace;white-space:pre-wrap;overflow-wrap:anywhere;
 background:#f5f6f8;padding:8px;margin:6px 0}
details>summary{cursor:pointer;color:var(--soft)}
svg{display:block;max-width:100%;height:auto;font:11px system-ui,sans-serif}
svg .bin{fill:#4a78b5}svg .base{stroke:#888}svg .mark{stroke-width:1.5}
svg line.min{stroke:var(--ok)}svg line.avg{stroke:var(--warn)}svg line.max{stroke:var(--bad)}
svg text.min{fill:var(--ok)}svg text.avg{fill:var(--warn)}svg text.max{fill:var(--bad)}
svg .lane{fill:#f0f2f5}svg .factory,svg .legend-factory{fill:#7d8796}svg .grown,svg .legend-grown{fill:var(--bad)}
svg .event{fill:#4a78b5}svg .axis,svg .label,svg .count{fill:var(--soft)}
footer{margin-top:32px;color:var(--soft);font-size:12px}
@media print{body{max-width:none;padding:0}section{break-inside:avoid-page}
 details>summary{color:var(--ink)}}
)";

std::string esc(std::string_view text) {
    return html_text(text);
}

// Integer keys print as numbers, which need no escaping; text keys are escaped.
std::string key_text(const Key& key) {
    if (const auto* t = std::get_if<std::string>(&key)) return esc(*t);
    return std::get<Integer>(key).to_string();
}

bool is_plain(const Value& v) {
    return v.is_int() || v.is_text() || v.is_bytes();
}

void append_value(std::string& out, const Value& v, int depth);

// Bytes are shown in their record-text form and then escaped.
void append_plain(std::string& out, const Value& v) {
    if (v.is_int())
        out += v.as_int().to_string();
    else if (v.is_text())
        out += esc(v.as_text());
    else
        out += esc(record_text(v));
}

// Values inside the table go one level deeper; integer cells get class n for right alignment.
void append_record_table(std::string& out, const Record& r, int depth) {
    if (r.empty()) {
        out += "<span class=\"note\">(empty)</span>";
        return;
    }
    out += "<table class=\"kv\">";
    for (const auto& [key, value] : r) {
        out += "<tr><th>" + key_text(key) + "</th><td";
        out += value.is_int() ? " class=\"n\">" : ">";
        append_value(out, value, depth + 1);
        out += "</td></tr>\n";
    }
    out += "</table>";
}

// A list of records: one row each, the columns of every key met.
void append_rows_table(std::string& out, const List& list, int depth) {
    // Columns are collected in first-seen order over the shown rows, at most 32; keys beyond that
    // are not displayed. The caller passes only lists whose items are all records.
    std::vector<Key> columns;
    const std::size_t rows = std::min(list.size(), MAX_TABLE_ROWS);
    for (std::size_t i = 0; i < rows; ++i)
        for (const auto& [key, value] : list[i].as_record())
            if (std::find(columns.begin(), columns.end(), key) == columns.end() &&
                columns.size() < 32)
                columns.push_back(key);
    out += "<table><tr>";
    for (const Key& k : columns)
        out += "<th>" + key_text(k) + "</th>";
    out += "</tr>\n";
    for (std::size_t i = 0; i < rows; ++i) {
        out += "<tr>";
        for (const Key& k : columns) {
            // A row lacking a column gets an empty cell.
            const Value* v = list[i].as_record().find(k);
            out += v && v->is_int() ? "<td class=\"n\">" : "<td>";
            if (v) append_value(out, *v, depth + 1);
            out += "</td>";
        }
        out += "</tr>\n";
    }
    out += "</table>";
    if (list.size() > rows)
        out += fmt::format("<p class=\"note\">{} more rows (ssdfile vda show lists them all)</p>",
                           list.size() - rows);
}

// The checks run in order: depth limit, plain values, records as key/value tables, non-empty lists
// of records as row tables, and any other list inline as bracketed items. An empty list prints
// "[]".
void append_value(std::string& out, const Value& v, int depth) {
    if (depth > MAX_DEPTH) {
        out += "<span class=\"note\">(nested too deep to show)</span>";
        return;
    }
    if (is_plain(v)) {
        append_plain(out, v);
        return;
    }
    if (v.is_record()) {
        append_record_table(out, v.as_record(), depth);
        return;
    }
    const List& list = v.as_list();
    if (!list.empty() &&
        std::all_of(list.begin(), list.end(), [](const Value& i) { return i.is_record(); })) {
        append_rows_table(out, list, depth);
        return;
    }
    out += "[";
    const std::size_t shown = std::min(list.size(), MAX_LIST_ITEMS);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        // Plain items are appended directly, so the depth note never replaces them; only nested
        // items go a level deeper.
        if (is_plain(list[i]))
            append_plain(out, list[i]);
        else
            append_value(out, list[i], depth + 1);
    }
    // e.g. a list of 300 items shows 256 and ends with ", … 44 more".
    if (list.size() > shown) out += fmt::format(", … {} more", list.size() - shown);
    out += "]";
}

// How the section stands when it has no record to show; empty when it has one.
std::string section_state(const SectionView& v, const std::string& name) {
    // The checks run in order: absent section, damaged file, then the stored error, where a
    // missing error counts as -1. Without a record, a non-zero error shows the message as a
    // failure and error 0 shows it as a plain note. With a record, a non-zero error is still
    // reported, and an empty result tells the caller to go on and show the record.
    if (!v.present)
        return "<p class=\"failed\">The report has no \"" + esc(name) + "\" section.</p>\n";
    if (v.damaged)
        return "<p class=\"failed\">This section of the report file is damaged: " + esc(v.message) +
               "</p>\n";
    const long long error = v.error.value_or(-1);
    if (!v.record) {
        if (error != 0)
            return fmt::format(
                "<p class=\"failed\">{} <span class=\"note\">(error {})</span></p>\n",
                esc(v.message), error);
        return "<p class=\"note\">" + esc(v.message) + "</p>\n";
    }
    if (error != 0)
        return fmt::format("<p class=\"failed\">The section stores error {}.</p>\n", error);
    return "";
}

// id and title are constants from this file and are inserted as they are.
std::string open_section(const char* id, const char* title) {
    return fmt::format("<section id=\"{}\"><h2>{}</h2>\n", id, title);
}

const Value* find(const Record& r, const char* key) {
    return r.find(std::string(key));
}

// ---- header -------------------------------------------------------------------------------

struct Pill {
    const char* cls;
    std::string text;
};

// Always four pills, in order: critical warning, spare, percentage used and fatal error. SATA
// drives keep no critical warning, so that pill is "na" rather than unknown.
std::vector<Pill> verdict(const ReportFacts& f) {
    std::vector<Pill> pills;
    if (f.family == ReportFamily::sata) {
        pills.push_back({"na", "Critical warning: none kept by SATA drives"});
    } else if (f.critical_warning) {
        const std::string names = critical_warning_names(*f.critical_warning);
        // A zero warning is "ok". Any other value is "bad" with its bit names, e.g. 5 reads
        // "Critical warning 5: available spare, reliability".
        if (f.critical_warning->magnitude() == 0)
            pills.push_back({"ok", "Critical warning: none"});
        else
            pills.push_back({"bad", "Critical warning " + f.critical_warning->to_string() +
                                        (names.empty() ? "" : ": " + names)});
    } else {
        pills.push_back({"warn", "Critical warning: unknown"});
    }
    if (f.spare && f.spare_threshold) {
        // Only a spare strictly below the threshold is "bad"; e.g. spare 10 with threshold 10 is
        // "ok".
        const bool low = *f.spare < *f.spare_threshold;
        pills.push_back({low ? "bad" : "ok", "Spare " + f.spare->to_string() + "% (threshold " +
                                                 f.spare_threshold->to_string() + "%)"});
    } else if (f.spare) {
        pills.push_back({"na", "Spare " + f.spare->to_string() + "% (no threshold kept)"});
    } else {
        pills.push_back({"warn", "Spare: unknown"});
    }
    if (f.percentage_used) {
        const Integer& u = *f.percentage_used;
        // 100 and above is "bad", 80 to 99 is "warn" and lower is "ok"; e.g. 85 gives "warn".
        const char* cls = u >= Integer(100) ? "bad" : u >= Integer(80) ? "warn" : "ok";
        pills.push_back(
            {cls, u.to_string() + "% used" +
                      (f.family == ReportFamily::sata ? " (Media Wearout Indicator)" : "")});
    } else {
        pills.push_back({"warn", "Percentage used: unknown"});
    }
    // fatal_error is "yes", "no" or "unknown", mapped to bad, ok and warn.
    const char* fatal = f.fatal_error == "yes" ? "bad" : f.fatal_error == "no" ? "ok" : "warn";
    pills.push_back({fatal, "Fatal error: " + f.fatal_error});
    return pills;
}

std::string header(const Record& document, const ReportFacts& f) {
    // Missing text fields show an "unknown" marker; present values are escaped.
    auto text = [](const std::optional<std::string>& v) {
        return v ? esc(*v) : std::string("<span class=\"na\">unknown</span>");
    };
    std::string out = "<header>\n<h1>" + (f.model ? esc(*f.model) : std::string("Drive")) +
                      "</h1>\n<p class=\"serial\">serial " + esc(f.serial) + "</p>\n";
    out += "<dl class=\"identity\">";
    // Each value here is already HTML, either escaped text or a span marker, so the loop below
    // inserts it unchanged.
    const std::pair<const char*, std::string> items[] = {
        {"Model", text(f.model)},
        {"Serial", esc(f.serial)},
        {"Firmware", text(f.firmware)},
        {"Product version", text(f.product_version)},
        {"Capacity (total raw size)",
         f.raw_size ? f.raw_size->to_string() : "<span class=\"na\">unknown</span>"},
        {"Board", text(f.board_config)},
        {"Family", family_name(f.family)},
        {"Report version",
         [&] {
             const Value* v = document.find(std::string("version"));
             return v && v->is_text() ? esc(v->as_text()) : std::string("?");
         }()},
    };
    for (const auto& [label, value] : items)
        out += fmt::format("<dt>{}</dt><dd>{}</dd>", label, value);
    out += "</dl>\n<ul class=\"verdict\">";
    for (const Pill& p : verdict(f))
        out += fmt::format("<li class=\"{}\">{}</li>", p.cls, esc(p.text));
    out += "</ul>\n</header>\n";
    return out;
}

// ---- sections -----------------------------------------------------------------------------

std::string wear_section(const Record& document, const ReportFacts& f) {
    std::string out = open_section("wear", "P/E counts");
    // The P/E table is read here rather than through view_section, so its counts go straight to
    // read_pec_counts without a value built per block.
    const Value* entry = document.find(std::string("pec"));
    if (!entry || !is_section(*entry)) {
        SectionView v;
        v.present = entry != nullptr;
        // A "pec" entry that exists but lacks the section shape counts as damaged; an absent one
        // is reported as a missing section.
        v.damaged = v.present;
        v.message = "the section is not an entry with an \"error\" number and an \"info\" text";
        return out + section_state(v, "pec") + "</section>\n";
    }
    const Record& section = entry->as_record();
    const std::string& info = section.at(std::string("info")).as_text();
    const auto error = section.at(std::string("error")).as_int().to_i64();
    // Info text that does not start with '{' is the section's fixed message rather than record
    // text, so it is shown with the stored error instead of being parsed.
    if (info.empty() || info.front() != '{') {
        SectionView v{true, error, std::nullopt, info, false};
        return out + section_state(v, "pec") + "</section>\n";
    }
    std::vector<std::uint32_t> counts;
    try {
        counts = read_pec_counts(info);
    } catch (const pec_text_error& e) {
        // A pec_text_error turns into a damaged-section notice carrying its message.
        SectionView v{true, error, std::nullopt, e.what(), true};
        return out + section_state(v, "pec") + "</section>\n";
    }
    if (counts.empty()) return out + "<p class=\"note\">The P/E table is empty.</p></section>\n";
    const PecStats s = pec_stats(counts);
    out += fmt::format("<p class=\"stats\">{} blocks: minimum {}, average {:.1f}, maximum {}",
                       s.count, s.min, s.average, s.max);
    // The drive's own average, when known, is shown beside the computed one.
    if (f.pe_average) out += "; the drive's own average: " + f.pe_average->to_string();
    out += "</p>\n" + pec_histogram(counts) + "</section>\n";
    return out;
}

// Values from 0 to 2^40 pass. Negative, larger or missing values give nothing, and the geometry
// that depends on them is left out.
std::optional<std::uint64_t> small(const std::optional<Integer>& v) {
    if (!v || v->negative() || v->magnitude() > (std::uint64_t{1} << 40)) return std::nullopt;
    return static_cast<std::uint64_t>(v->magnitude());
}

// Integer entries of the info record; nothing when the section has no record or the entry is not
// an integer.
std::optional<Integer> info_int(const SectionView& info, const char* key) {
    if (!info.record) return std::nullopt;
    const Value* v = find(*info.record, key);
    return v && v->is_int() ? std::optional<Integer>(v->as_int()) : std::nullopt;
}

std::string bad_block_section(const Record& document, const SectionView& info) {
    std::string out = open_section("bad-blocks", "Bad blocks");
    const SectionView v = view_section(document, "bbt");
    out += section_state(v, "bbt");
    if (!v.record) return out + "</section>\n";
    const auto dies = info_int(info, "die number");
    const auto planes = info_int(info, "plane number");
    std::size_t left_out = 0;
    const std::vector<PlaneBlocks> rows = bad_block_rows(*v.record, dies, planes, left_out);
    // The totals cover only the rows bad_block_rows returned, not the dies and planes it left out.
    std::size_t factory = 0, grown = 0;
    for (const PlaneBlocks& r : rows) {
        factory += r.factory.size();
        grown += r.grown.size();
    }
    std::optional<std::uint64_t> per_plane;
    const auto blocks = small(info_int(info, "block number"));
    const auto d = small(dies);
    const auto p = small(planes);
    // Blocks per plane is the drive's block count divided by dies times planes; e.g. 8192 blocks
    // over 4 dies and 2 planes gives 1024. Zero dies or planes leave it unset, and the map takes
    // its width from the tables alone.
    if (blocks && d && p && *d > 0 && *p > 0) per_plane = *blocks / (*d * *p);
    out += fmt::format(
        "<p class=\"stats\">{} factory bad blocks, {} grown in the field, over {} dies and "
        "planes</p>\n",
        factory, grown, rows.size());
    if (rows.empty()) return out + "</section>\n";
    out += bad_block_map(rows, per_plane);
    if (left_out)
        out +=
            fmt::format("<p class=\"note\">{} more dies and planes are not drawn.</p>\n", left_out);
    return out + "</section>\n";
}

// Values from 0 to 0xFFFFFFFF print as eight hex digits, e.g. 255 as "000000ff". Negative or
// larger values print in decimal, and a missing or non-integer value prints nothing.
std::string hex32(const Value* v) {
    if (!v || !v->is_int()) return "";
    const Integer& i = v->as_int();
    if (i.negative() || i.magnitude() > 0xFFFFFFFFu) return i.to_string();
    return fmt::format("{:08x}", static_cast<std::uint32_t>(i.magnitude()));
}

std::string events_section(const Record& document) {
    std::string out = open_section("events", "Events");
    const SectionView v = view_section(document, "events");
    out += section_state(v, "events");
    if (!v.record) return out + "</section>\n";
    const Value* list = find(*v.record, "event");
    // An events record without an "event" list is shown generically instead.
    if (!list || !list->is_list()) {
        append_value(out, Value(*v.record), 0);
        return out + "</section>\n";
    }
    const List& events = list->as_list();
    out += fmt::format("<p class=\"stats\">{} events</p>\n", events.size());
    if (events.empty()) return out + "</section>\n";
    out += event_timeline(events);
    // The timeline covers every event, while the table lists only the first PAGE_MAX_EVENT_ROWS.
    const std::size_t rows = std::min(events.size(), PAGE_MAX_EVENT_ROWS);
    out += fmt::format(
        "<details><summary>All {} events</summary>\n<table class=\"events\"><tr><th>time "
        "stamp</th><th>id</th><th>event</th><th>param0</th><th>param1</th></tr>\n",
        events.size());
    for (std::size_t i = 0; i < rows; ++i) {
        // Items that are not records are skipped but still count toward the row cap.
        if (!events[i].is_record()) continue;
        const Record& e = events[i].as_record();
        const Value* ts = find(e, "time stamp");
        const Value* id = find(e, "id");
        const Value* desc = find(e, "desc");
        // The cells rely on HTML's optional end tags for td and tr.
        out += "<tr><td class=n>";
        if (ts && ts->is_int()) out += ts->as_int().to_string();
        out += "<td class=n>";
        if (id && id->is_int()) out += id->as_int().to_string();
        out += "<td>";
        if (desc && desc->is_text()) append_html_text(out, desc->as_text());
        out += "<td>" + hex32(find(e, "param0")) + "<td>" + hex32(find(e, "param1")) + "\n";
    }
    out += "</table>\n";
    if (events.size() > rows)
        out += fmt::format("<p class=\"note\">{} more events (ssdfile vda show lists them all)</p>",
                           events.size() - rows);
    return out + "</details>\n</section>\n";
}

// One row per attribute id; an entry that is not a record fills the five columns with one generic
// cell.
void append_sata_attributes(std::string& out, const Record& standard) {
    out +=
        "<table><tr><th>id</th><th>attribute</th><th>flags</th><th>nominal</th><th>worst</th>"
        "<th>raw</th></tr>\n";
    for (const auto& [key, value] : standard) {
        out += "<tr><td class=n>" + key_text(key) + "</td>";
        if (!value.is_record()) {
            out += "<td colspan=5>";
            append_value(out, value, 1);
            out += "</td></tr>\n";
            continue;
        }
        const Record& a = value.as_record();
        out += "<td>";
        if (const Value* d = find(a, "desc"); d && d->is_text())
            append_html_text(out, d->as_text());
        out += "</td><td class=n>";
        if (const Value* fl = find(a, "flag"); fl && fl->is_int()) {
            const auto v = fl->as_int().to_i64();
            // A flag that fits a non-negative 64-bit value shows in hex, e.g. 51 as "0x0033"; any
            // other flag shows in decimal.
            out += v && *v >= 0 ? fmt::format("0x{:04x}", *v) : fl->as_int().to_string();
        }
        for (const char* k : {"nominal", "worst", "raw"}) {
            out += "</td><td class=n>";
            // Only int, text or bytes values are written; anything else leaves the cell empty.
            if (const Value* x = find(a, k); x && is_plain(*x)) append_plain(out, *x);
        }
        out += "</td></tr>\n";
    }
    out += "</table>";
}

std::string smart_section(const SectionView& v) {
    std::string out = open_section("smart", "SMART");
    out += section_state(v, "smart");
    if (!v.record) return out + "</section>\n";
    const Record& smart = *v.record;
    out += "<div class=\"columns\">";
    if (const Value* standard = find(smart, "standard smart")) {
        out += "<div><h3>Standard SMART</h3>";
        const Value* type = find(smart, "type");
        // The attribute table is used only when the type is not "NVME" and the standard entry is a
        // record; everything else renders generically.
        if (!(type && type->is_text() && type->as_text() == "NVME") && standard->is_record())
            append_sata_attributes(out, standard->as_record());
        else
            append_value(out, *standard, 0);
        out += "</div>";
    }
    if (const Value* internal = find(smart, "internal smart")) {
        out += "<div><h3>Internal SMART</h3>";
        append_value(out, *internal, 0);
        out += "</div>";
    }
    // Entries other than the two SMART records and the type are gathered here so none of them goes
    // unseen.
    Record rest;
    for (const auto& [key, value] : smart) {
        if (key == Key(std::string("standard smart")) ||
            key == Key(std::string("internal smart")) || key == Key(std::string("type")))
            continue;
        rest.set(key, value);
    }
    if (!rest.empty()) {
        out += "<div><h3>Other entries</h3>";
        append_value(out, Value(rest), 0);
        out += "</div>";
    }
    return out + "</div></section>\n";
}

std::string panic_section(const SectionView& v) {
    std::string out = open_section("panic", "Panic log");
    out += section_state(v, "panic");
    if (!v.record) return out + "</section>\n";
    const Value* text = find(*v.record, "panic");
    // An empty record means no panic log. A record without a non-empty panic text is shown
    // generically.
    if (!text || !text->is_text() || text->as_text().empty()) {
        if (v.record->empty())
            return out + "<p class=\"ok\">The drive holds no panic log.</p></section>\n";
        append_value(out, Value(*v.record), 0);
        return out + "</section>\n";
    }
    std::string_view log = text->as_text();
    const std::size_t whole = log.size();
    // The cut moves back past UTF-8 continuation bytes (10xxxxxx) so the shown part does not end
    // inside a multi-byte character; e.g. a limit falling on the second byte of a two-byte
    // character moves cut back by one.
    std::size_t cut = std::min(whole, PAGE_MAX_PANIC_BYTES);
    while (cut < whole && cut > 0 && (static_cast<unsigned char>(log[cut]) & 0xC0) == 0x80)
        --cut;
    log = log.substr(0, cut);
    // Lines are counted over the shown part only: the newlines plus one for a final unterminated
    // line, so "a\nb" gives 2 and "a\n" gives 1. The byte figure below is the whole log's size.
    const std::size_t lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) +
                              (log.empty() || log.back() == '\n' ? 0 : 1);
    out += fmt::format(
        "<p class=\"bad\">The drive holds a panic log.</p>\n<details><summary>Panic log: {} "
        "lines, {} bytes</summary>\n<pre>",
        lines, whole);
    // Each line is escaped on its own and followed by a real newline, since html_text would turn a
    // newline inside its input into an escape.
    std::size_t from = 0;
    while (from < log.size()) {
        std::size_t to = log.find('\n', from);
        if (to == std::string_view::npos) to = log.size();
        append_html_text(out, log.substr(from, to - from));
        out += '\n';
        from = to + 1;
    }
    out += "</pre>\n";
    if (cut < whole)
        out += fmt::format(
            "<p class=\"note\">The log goes on for {} more bytes (ssdfile vda show prints it "
            "all).</p>\n",
            whole - cut);
    return out + "</details>\n</section>\n";
}

std::string generic_section(const Record& document, const std::string& name, const char* id,
                            const char* title) {
    std::string out = open_section(id, title);
    const SectionView v = view_section(document, name);
    out += section_state(v, name);
    if (v.record) append_value(out, Value(*v.record), 0);
    return out + "</section>\n";
}

}  // namespace

std::string report_page(const Record& document, const std::string& file_name) {
    // The three views are read once and shared between the facts and their sections.
    const SectionView info = view_section(document, "info");
    const SectionView smart = view_section(document, "smart");
    const SectionView panic = view_section(document, "panic");
    const ReportFacts facts = report_facts(document, info, smart, panic);

    // The Content-Security-Policy allows only the inline style, so the page loads nothing from
    // elsewhere and runs no script.
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Drive "
        "report " +
        esc(facts.serial) + "</title>\n<style>" + STYLE + "</style></head>\n<body>\n";
    // The order of these calls is the order of the sections on the page.
    page += header(document, facts);
    page += wear_section(document, facts);
    page += bad_block_section(document, info);
    page += events_section(document);
    page += smart_section(smart);
    page += panic_section(panic);
    {
        std::string out = open_section("drive", "Drive");
        out += section_state(info, "info");
        if (info.record) append_value(out, Value(*info.record), 0);
        page += out + "</section>\n";
    }
    page += generic_section(document, "unecc", "unecc", "ECC counts");
    page += generic_section(document, "die", "die", "Dies");
    page += generic_section(document, "ftl", "ftl", "Flash translation layer");
    page += generic_section(document, "vpd", "vpd", "VPD");
    // Anything else the document holds, so that nothing in the file goes unseen.
    static const char* const known[] = {"version", "serial number", "info",  "smart",
                                        "bbt",     "pec",           "unecc", "die",
                                        "events",  "panic",         "ftl",   "vpd"};
    // Entries appear in document order. Integer keys never match a known name, so they are always
    // shown. A value with the section shape is read through view_section like the known sections;
    // anything else renders generically.
    for (const auto& [key, value] : document) {
        const auto* name = std::get_if<std::string>(&key);
        if (name && std::find(std::begin(known), std::end(known), *name) != std::end(known))
            continue;
        page += "<section class=\"extra\"><h2>" + key_text(key) + "</h2>\n";
        if (name && is_section(value)) {
            const SectionView v = view_section(document, *name);
            page += section_state(v, *name);
            if (v.record) append_value(page, Value(*v.record), 0);
        } else {
            append_value(page, value, 0);
        }
        page += "</section>\n";
    }
    page += "<footer>From the report file " + esc(file_name) +
            ", by ssdfile vda html.</footer>\n</body></html>\n";
    return page;
}

}  // namespace ssd
