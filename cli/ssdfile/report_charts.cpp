/*
 * Builds a report's drive pictures as SVG text and the helpers they need: a strict reader that
 * turns the P/E table's record text into 32-bit counts, HTML escaping of texts, P/E statistics, a
 * P/E histogram, a bad-block map per die and plane, and an event timeline. pec_stats feeds
 * pec_histogram; bad_block_rows collects and caps the rows that bad_block_map then draws;
 * event_timeline reads a list of event records itself. All three pictures share one geometry, 960
 * pixels wide, labels right-aligned in the first 200 pixels and the plot in the next 680, and
 * write pixel positions with one decimal through number().
 */
#include "cli/ssdfile/report_charts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "cli/ssdfile/readable_value.hpp"

namespace ssd {

namespace {

// Geometry shared by the pictures: a label column on the left, the plot to its right.
constexpr int SVG_WIDTH = 960;
// Label column plus plot take 880 pixels, leaving 80 at the right for row counts and axis end
// labels.
constexpr int LABEL_WIDTH = 200;
constexpr int PLOT_WIDTH = 680;
constexpr int PLOT_LEFT = LABEL_WIDTH;

void skip_blanks(std::string_view t, std::size_t& i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
        ++i;
}

void expect(std::string_view t, std::size_t& i, std::string_view what) {
    skip_blanks(t, i);
    // The match is exact after blanks; on a mismatch the error names the byte offset reached.
    if (t.substr(i, what.size()) != what)
        throw pec_text_error("the P/E table's record text is not {'pec': [counts]} (byte " +
                             std::to_string(i) + ")");
    i += what.size();
}

std::string number(double v) {
    return fmt::format("{:.1f}", v);
}

std::string integer_text(const Integer& i) {
    return i.to_string();
}

// A mark's pixel column for `value` on an axis from `lo` to `hi` (inclusive).
int column(long double value, long double lo, long double hi, int width) {
    // A degenerate axis, as when every value is equal, puts every mark at column 0.
    if (hi <= lo) return 0;
    // Example: value 50 on 0..100 with width 681 gives 0.5 × 680 = 340; values outside the axis
    // are clamped to its edges, and the cast truncates rather than rounds.
    const long double x = (value - lo) / (hi - lo) * (width - 1);
    return static_cast<int>(std::clamp<long double>(x, 0, width - 1));
}

std::optional<long double> as_real(const Value* v) {
    if (!v || !v->is_int()) return std::nullopt;
    const Integer& i = v->as_int();
    const long double m = static_cast<long double>(i.magnitude());
    return i.negative() ? -m : m;
}

}  // namespace

// Accepts only one record whose single key is 'pec' or "pec" and whose value is a list of unsigned
// decimal integers, with blanks allowed between tokens; "{'pec': []}" gives an empty vector, and
// anything else throws pec_text_error with a byte offset.
std::vector<std::uint32_t> read_pec_counts(std::string_view t) {
    std::size_t i = 0;
    expect(t, i, "{");
    skip_blanks(t, i);
    // Any other key falls through to expect, which then throws with the key's offset.
    if (t.substr(i, 5) == "'pec'" || t.substr(i, 5) == "\"pec\"")
        i += 5;
    else
        expect(t, i, "'pec'");
    expect(t, i, ":");
    expect(t, i, "[");
    std::vector<std::uint32_t> counts;
    skip_blanks(t, i);
    if (i < t.size() && t[i] == ']') {
        ++i;
    } else {
        for (;;) {
            skip_blanks(t, i);
            std::uint64_t v = 0;
            const std::size_t start = i;
            // Accumulation stops as soon as the value passes 32 bits, so the 64-bit value cannot
            // overflow; "4294967296" reaches 2^32 on its tenth digit and is rejected just below. A
            // sign such as in "-1" reads no digit and is rejected too.
            while (i < t.size() && t[i] >= '0' && t[i] <= '9' && v <= 0xFFFFFFFFu) {
                v = v * 10 + static_cast<std::uint64_t>(t[i] - '0');
                ++i;
            }
            if (i == start)
                throw pec_text_error("the P/E table holds something other than a count (byte " +
                                     std::to_string(i) + ")");
            if (v > 0xFFFFFFFFu)
                throw pec_text_error("the P/E table holds a count too large for 32 bits (byte " +
                                     std::to_string(start) + ")");
            counts.push_back(static_cast<std::uint32_t>(v));
            skip_blanks(t, i);
            // A comma always asks for another count, so a trailing comma before "]" finds no
            // digits and throws.
            if (i < t.size() && t[i] == ',') {
                ++i;
                continue;
            }
            expect(t, i, "]");
            break;
        }
    }
    expect(t, i, "}");
    skip_blanks(t, i);
    // Only blanks may follow the closing brace.
    if (i != t.size())
        throw pec_text_error("the P/E table's record text goes on after its end (byte " +
                             std::to_string(i) + ")");
    return counts;
}

// Each run between quotes is first escaped as in the record text, which turns control characters
// into visible escapes, and then &, < and > become entity references. Example: a"b<c gives a,
// &quot;, b&lt;c.
void append_html_text(std::string& out, std::string_view text) {
    // Quotes are written as references rather than through the record text's escapes, which
    // would add a backslash before one of them.
    while (!text.empty()) {
        const std::size_t quote = text.find_first_of("'\"");
        const std::string_view run = text.substr(0, quote);
        if (!run.empty()) {
            for (char c : escaped_text(std::string(run))) {
                if (c == '&')
                    out += "&amp;";
                else if (c == '<')
                    out += "&lt;";
                else if (c == '>')
                    out += "&gt;";
                else
                    out += c;
            }
        }
        if (quote == std::string_view::npos) break;
        out += text[quote] == '"' ? "&quot;" : "&#39;";
        text.remove_prefix(quote + 1);
    }
}

std::string html_text(std::string_view text) {
    std::string out;
    append_html_text(out, text);
    return out;
}

// Empty counts leave the default PecStats. The sum is kept as long double, so many 32-bit counts
// cannot wrap as a 32-bit sum would.
PecStats pec_stats(const std::vector<std::uint32_t>& counts) {
    PecStats s;
    if (counts.empty()) return s;
    s.count = counts.size();
    s.min = *std::min_element(counts.begin(), counts.end());
    s.max = *std::max_element(counts.begin(), counts.end());
    long double sum = 0;
    for (std::uint32_t c : counts)
        sum += c;
    s.average = static_cast<double>(sum / counts.size());
    return s;
}

std::string pec_histogram(const std::vector<std::uint32_t>& counts) {
    constexpr int HEIGHT = 240, TOP = 30, PLOT_HEIGHT = 160, MAX_BINS = 48;
    const PecStats s = pec_stats(counts);
    if (counts.empty()) return "";
    // The span is taken in 64 bits, so min 0 and max 4294967295 give 2^32 without wrapping.
    const std::uint64_t span = std::uint64_t{s.max} - s.min + 1;
    // Example: min 10, max 109: span 100, per_bin = ceil(100 / 48) = 3, bins = ceil(100 / 3) = 34,
    // and the last bin starts at 109 and covers only one count.
    const std::uint64_t per_bin = (span + MAX_BINS - 1) / MAX_BINS;
    const std::uint64_t bins = (span + per_bin - 1) / per_bin;
    std::vector<std::uint64_t> n(bins, 0);
    for (std::uint32_t c : counts)
        ++n[(c - s.min) / per_bin];
    // The last bin may cover fewer counts than the others: it is drawn narrower, and every
    // bar's height is its blocks per count covered, so that bins compare fairly.
    auto covered = [&](std::uint64_t b) {
        const std::uint64_t from = s.min + b * per_bin;
        return std::min<std::uint64_t>(from + per_bin - 1, s.max) - from + 1;
    };
    double densest = 0;
    for (std::uint64_t b = 0; b < bins; ++b)
        densest = std::max(densest, static_cast<double>(n[b]) / static_cast<double>(covered(b)));
    if (densest == 0) densest = 1;
    const double bar = static_cast<double>(PLOT_WIDTH) / static_cast<double>(bins);
    // The axis runs to the nominal end of the last bin, 10 + 34 × 3 = 112 in the example, so x_of
    // puts a value at the same pixel as the bar that holds it: 34 bars of 20 pixels over 102
    // counts.
    const long double axis_hi = static_cast<long double>(s.min) + bins * per_bin;
    auto x_of = [&](long double value) {
        return PLOT_LEFT + static_cast<double>((value - s.min) / (axis_hi - s.min) * PLOT_WIDTH);
    };

    std::string svg = fmt::format(
        "<svg id=\"pec-histogram\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" "
        "width=\"{}\" height=\"{}\" role=\"img\" aria-label=\"P/E count histogram\">\n",
        SVG_WIDTH, HEIGHT, SVG_WIDTH, HEIGHT);
    svg += fmt::format(
        "<text x=\"{}\" y=\"{}\" class=\"axis\" text-anchor=\"end\">blocks per bin</text>\n",
        PLOT_LEFT - 8, TOP + PLOT_HEIGHT / 2);
    for (std::uint64_t b = 0; b < bins; ++b) {
        // The last bin's bar is narrowed to the share of per_bin it covers, and every bar leaves a
        // gap of a tenth of the full bar width.
        const double share = static_cast<double>(covered(b)) / static_cast<double>(per_bin);
        // Heights are blocks per count covered, scaled so the densest bin reaches the full 160
        // pixels.
        const double h =
            static_cast<double>(n[b]) / static_cast<double>(covered(b)) / densest * PLOT_HEIGHT;
        const std::uint64_t from = s.min + b * per_bin;
        const std::uint64_t to = from + covered(b) - 1;
        svg += fmt::format(
            "<rect class=\"bin\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"><title>{}{}: {} "
            "blocks</title></rect>\n",
            number(PLOT_LEFT + b * bar), number(TOP + PLOT_HEIGHT - h),
            number(bar * share - bar * 0.1), number(h), from,
            from == to ? std::string() : fmt::format("–{}", to), n[b]);
    }
    const int base = TOP + PLOT_HEIGHT;
    svg += fmt::format("<line class=\"base\" x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>\n",
                       PLOT_LEFT, base, PLOT_LEFT + PLOT_WIDTH, base);
    struct Mark {
        const char* name;
        long double at;
        std::string label;
    };
    // Each mark sits at its value plus 0.5, the middle of that count's unit on the axis; the
    // average label is rounded to a whole count.
    const Mark marks[] = {
        {"min", static_cast<long double>(s.min) + 0.5L, fmt::format("min {}", s.min)},
        {"avg", static_cast<long double>(s.average) + 0.5L, fmt::format("avg {:.0f}", s.average)},
        {"max", static_cast<long double>(s.max) + 0.5L, fmt::format("max {}", s.max)},
    };
    int row = 0;
    for (const Mark& m : marks) {
        const double x = x_of(m.at);
        svg += fmt::format(
            "<line class=\"mark {}\" x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>\n"
            "<text class=\"mark {}\" x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n",
            m.name, number(x), TOP - 6, number(x), base + 4, m.name, number(x),
            base + 18 + 14 * row, m.label);
        ++row;
    }
    svg += fmt::format(
        "<text class=\"axis\" x=\"{}\" y=\"{}\" text-anchor=\"middle\">P/E count of {} blocks"
        "</text>\n</svg>\n",
        PLOT_LEFT + PLOT_WIDTH / 2, HEIGHT - 4, s.count);
    return svg;
}

// Reads the "factory" and "new" tables, each keyed by die then plane with lists of block numbers;
// "new" fills the grown lists. Non-integer keys, values of the wrong kind and negative or
// non-integer blocks are skipped. left_out receives how many rows were cut.
std::vector<PlaneBlocks> bad_block_rows(const Record& bbt, std::optional<Integer> dies,
                                        std::optional<Integer> planes, std::size_t& left_out) {
    // (die, plane) -> blocks; std::map keeps the ascending order of the picture.
    std::map<std::pair<Integer, Integer>, PlaneBlocks> rows;
    auto row = [&](const Integer& die, const Integer& plane) -> PlaneBlocks& {
        // try_emplace creates each (die, plane) row once, so both tables and the geometry share
        // it.
        auto [it, added] = rows.try_emplace({die, plane});
        if (added) {
            it->second.die = die;
            it->second.plane = plane;
        }
        return it->second;
    };
    // The pointer to member chooses which of the row's two lists a table fills.
    auto read_table = [&](const char* name, std::vector<Integer> PlaneBlocks::*into) {
        const Value* table = bbt.find(std::string(name));
        if (!table || !table->is_record()) return;
        for (const auto& [die_key, die_value] : table->as_record()) {
            const Integer* die = std::get_if<Integer>(&die_key);
            if (!die || !die_value.is_record()) continue;
            for (const auto& [plane_key, blocks] : die_value.as_record()) {
                const Integer* plane = std::get_if<Integer>(&plane_key);
                if (!plane || !blocks.is_list()) continue;
                auto& list = row(*die, *plane).*into;
                for (const Value& b : blocks.as_list())
                    if (b.is_int() && !b.as_int().negative()) list.push_back(b.as_int());
            }
        }
    };
    read_table("factory", &PlaneBlocks::factory);
    read_table("new", &PlaneBlocks::grown);
    // The drive's geometry adds the dies and planes without bad blocks, when there are few
    // enough to draw them all.
    if (dies && planes && !dies->negative() && !planes->negative() &&
        dies->magnitude() * planes->magnitude() <= MAP_MAX_ROWS) {
        // Geometry rows are added only when dies × planes fits within MAP_MAX_ROWS, so an empty
        // plane shows as a bare lane.
        for (unsigned long long d = 0; d < dies->magnitude(); ++d)
            for (unsigned long long p = 0; p < planes->magnitude(); ++p)
                row(Integer(d), Integer(p));
    }
    std::vector<PlaneBlocks> out;
    left_out = 0;
    // Rows past MAP_MAX_ROWS, in ascending die and then plane order, are counted in left_out
    // rather than returned.
    for (auto& [key, blocks] : rows) {
        if (out.size() < MAP_MAX_ROWS)
            out.push_back(std::move(blocks));
        else
            ++left_out;
    }
    return out;
}

std::string bad_block_map(const std::vector<PlaneBlocks>& rows,
                          std::optional<std::uint64_t> blocks_per_plane) {
    constexpr int TOP = 28, ROW = 14, BAR = 10;
    // The axis covers the plane's stated block count or one past the highest bad block, whichever
    // is larger, and at least one block.
    long double extent = blocks_per_plane ? static_cast<long double>(*blocks_per_plane) : 0;
    for (const PlaneBlocks& r : rows)
        for (const auto* list : {&r.factory, &r.grown})
            for (const Integer& b : *list)
                extent = std::max(extent, static_cast<long double>(b.magnitude()) + 1);
    if (extent < 1) extent = 1;
    const int height = TOP + ROW * static_cast<int>(rows.size()) + 30;
    std::string svg = fmt::format(
        "<svg id=\"bad-block-map\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" "
        "width=\"{}\" height=\"{}\" role=\"img\" aria-label=\"bad-block map\">\n",
        SVG_WIDTH, height, SVG_WIDTH, height);
    svg += fmt::format(
        "<rect class=\"legend-factory\" x=\"{}\" y=\"6\" width=\"10\" height=\"10\"/><text "
        "class=\"axis\" "
        "x=\"{}\" y=\"15\">factory</text>\n<rect class=\"legend-grown\" x=\"{}\" y=\"6\" "
        "width=\"10\" "
        "height=\"10\"/><text class=\"axis\" x=\"{}\" y=\"15\">grown</text>\n",
        PLOT_LEFT, PLOT_LEFT + 14, PLOT_LEFT + 80, PLOT_LEFT + 94);
    // A mark is one block's width of the plot but never under 2 pixels: with 1024 blocks, 680 /
    // 1024 ≈ 0.66 becomes 2.
    const double mark = std::max(2.0, PLOT_WIDTH / static_cast<double>(extent));
    int y = TOP;
    for (const PlaneBlocks& r : rows) {
        svg += fmt::format(
            "<g class=\"plane\"><text class=\"label\" x=\"{}\" y=\"{}\" text-anchor=\"end\">die "
            "{} plane {}</text><rect class=\"lane\" x=\"{}\" y=\"{}\" width=\"{}\" "
            "height=\"{}\"/>",
            LABEL_WIDTH - 8, y + BAR - 1, integer_text(r.die), integer_text(r.plane), PLOT_LEFT, y,
            PLOT_WIDTH, BAR);
        for (const auto& [list, kind] : {std::pair{&r.factory, "factory"}, {&r.grown, "grown"}}) {
            std::set<int> drawn;
            for (const Integer& b : *list) {
                // Block b maps to b / extent × 680; with extent 1024, block 512 lands at 340.
                const int x =
                    column(static_cast<long double>(b.magnitude()), 0, extent, PLOT_WIDTH + 1);
                // Blocks on the same pixel column are drawn once per kind, while the row's count
                // text still reports every block.
                if (!drawn.insert(x).second) continue;
                svg +=
                    fmt::format("<rect class=\"{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>",
                                kind, number(PLOT_LEFT + x * 1.0), y, number(mark), BAR);
            }
        }
        svg +=
            fmt::format("<text class=\"count\" x=\"{}\" y=\"{}\">{} + {}</text></g>\n",
                        PLOT_LEFT + PLOT_WIDTH + 8, y + BAR - 1, r.factory.size(), r.grown.size());
        y += ROW;
    }
    svg += fmt::format(
        "<text class=\"axis\" x=\"{}\" y=\"{}\">block 0</text><text class=\"axis\" x=\"{}\" "
        "y=\"{}\" text-anchor=\"end\">{:.0f}</text>\n</svg>\n",
        PLOT_LEFT, y + 12, PLOT_LEFT + PLOT_WIDTH, y + 12, extent - 1);
    return svg;
}

// Takes records with an integer "time stamp" and skips every other item; a mark is named by a
// non-empty text "desc", else "event <id>", or "event ?" without an integer id.
std::string event_timeline(const List& events) {
    constexpr int TOP = 10, LANE = 18, MAX_LANES = 16;
    struct Event {
        long double at;
        std::string name;
    };
    std::vector<Event> shown;
    std::unordered_map<std::string, std::size_t> count;
    std::vector<std::string> order;
    for (const Value& e : events) {
        if (!e.is_record()) continue;
        const auto at = as_real(e.as_record().find(std::string("time stamp")));
        if (!at) continue;
        std::string name;
        if (const Value* desc = e.as_record().find(std::string("desc")); desc && desc->is_text())
            name = desc->as_text();
        if (name.empty()) {
            const Value* id = e.as_record().find(std::string("id"));
            name = "event " + (id && id->is_int() ? id->as_int().to_string() : std::string("?"));
        }
        // The post-increment tests the earlier count, so order holds each name once, by first
        // appearance.
        if (count[name]++ == 0) order.push_back(name);
        shown.push_back({*at, std::move(name)});
    }
    // The most frequent names get lanes of their own, in that order.
    std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
        return count[a] > count[b];
    });
    std::unordered_map<std::string, int> lane;
    // Past 16 names, 15 keep lanes and the last lane gathers the rest: with 20 names, lanes 0 to
    // 14 are named and lane 15 holds the other 5.
    const bool others = order.size() > MAX_LANES;
    const std::size_t named = others ? MAX_LANES - 1 : order.size();
    for (std::size_t i = 0; i < named; ++i)
        lane[order[i]] = static_cast<int>(i);
    // With no usable events there are no lanes, lo and hi stay 0, and only the axis text is drawn.
    const int lanes = static_cast<int>(named) + (others ? 1 : 0);
    long double lo = 0, hi = 0;
    if (!shown.empty()) {
        lo = hi = shown.front().at;
        for (const Event& e : shown) {
            lo = std::min(lo, e.at);
            hi = std::max(hi, e.at);
        }
    }
    const int height = TOP + LANE * lanes + 30;
    std::string svg = fmt::format(
        "<svg id=\"event-timeline\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" "
        "width=\"{}\" height=\"{}\" role=\"img\" aria-label=\"event timeline\">\n",
        SVG_WIDTH, height, SVG_WIDTH, height);
    std::vector<std::set<int>> drawn(static_cast<std::size_t>(lanes));
    std::vector<std::string> marks(static_cast<std::size_t>(lanes));
    for (const Event& e : shown) {
        const auto it = lane.find(e.name);
        // Names without a lane of their own go to the last lane, the "other events" lane.
        const int l = it != lane.end() ? it->second : lanes - 1;
        // The axis is 3 pixels narrower than the plot so a 3-pixel mark at the far end stays
        // inside it.
        const int x = column(e.at, lo, hi, PLOT_WIDTH - 3);
        // A lane gets one mark per pixel column, however many events fall there.
        if (!drawn[l].insert(x).second) continue;
        marks[l] +=
            fmt::format("<rect class=\"event\" x=\"{}\" y=\"{}\" width=\"3\" height=\"12\"/>",
                        PLOT_LEFT + x, TOP + LANE * l + 2);
    }
    for (int l = 0; l < lanes; ++l) {
        const bool other = others && l == lanes - 1;
        std::size_t n = 0;
        if (other) {
            for (std::size_t i = named; i < order.size(); ++i)
                n += count[order[i]];
        } else {
            n = count[order[l]];
        }
        const int y = TOP + LANE * l;
        svg += fmt::format(
            "<g class=\"lane\"><rect class=\"lane\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"16\"/>"
            "<text class=\"label\" x=\"{}\" y=\"{}\" text-anchor=\"end\">",
            PLOT_LEFT, y, PLOT_WIDTH, LABEL_WIDTH - 8, y + 12);
        std::string label = other ? std::string("other events") : order[l];
        // Labels over 30 bytes are cut to 27 plus "..."; the cut steps back past UTF-8
        // continuation bytes (10xxxxxx) so no character is split.
        if (label.size() > 30) {
            std::size_t cut = 27;
            while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80)
                --cut;
            label = label.substr(0, cut) + "...";
        }
        // The fixed "other events" label needs no escaping; names from the events go through
        // append_html_text.
        if (other)
            svg += label;
        else
            append_html_text(svg, label);
        svg += fmt::format(" ({})</text>{}</g>\n", n, marks[l]);
    }
    const int base = TOP + LANE * lanes + 14;
    // The axis ends show the earliest and latest time stamps, rounded to whole numbers.
    svg += fmt::format(
        "<text class=\"axis\" x=\"{}\" y=\"{}\">time stamp {:.0f}</text><text class=\"axis\" "
        "x=\"{}\" y=\"{}\" text-anchor=\"end\">{:.0f}</text>\n</svg>\n",
        PLOT_LEFT, base, lo, PLOT_LEFT + PLOT_WIDTH, base, hi);
    return svg;
}

}  // namespace ssd
