#pragma once
// The pictures of the report page, each one inline SVG: the P/E count histogram, the bad-block
// map and the event timeline. Every text from the report is escaped; every count of marks is
// bounded by the picture's size in pixels, whatever the report holds.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace ssd {

class pec_text_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The counts of the "pec" section's record text, {'pec': [c, ...]}, read without building a
// value per count: the table has one count per block, millions on a large drive. A count must
// fit 32 bits. Anything else is pec_text_error.
std::vector<std::uint32_t> read_pec_counts(std::string_view record_text);

// Text for HTML: escaped as in the record text (controls and unprintable characters become
// \x.. escapes) and then & < > " ' as character references.
std::string html_text(std::string_view text);
void append_html_text(std::string& out, std::string_view text);

struct PecStats {
    std::uint32_t min = 0, max = 0;
    double average = 0;
    std::size_t count = 0;
};
PecStats pec_stats(const std::vector<std::uint32_t>& counts);

// <svg id="pec-histogram">: one <rect class="bin"> per bin (at most 48), lines and labels for
// the minimum, average and maximum.
std::string pec_histogram(const std::vector<std::uint32_t>& counts);

// The bad blocks of one die and plane.
struct PlaneBlocks {
    Integer die, plane;
    std::vector<Integer> factory, grown;
};

// The rows of the bad-block map from the "bbt" record ("factory" and "new", the blocks that
// went bad in the field): every die and plane of the tables, and those of the drive's geometry
// (`dies` x `planes`) when it is small enough to draw, in ascending order. At most
// MAP_MAX_ROWS rows; `left_out` counts the others.
inline constexpr std::size_t MAP_MAX_ROWS = 256;
std::vector<PlaneBlocks> bad_block_rows(const Record& bbt, std::optional<Integer> dies,
                                        std::optional<Integer> planes, std::size_t& left_out);

// <svg id="bad-block-map">: one row per die and plane, a <rect class="factory"> or
// <rect class="grown"> per bad block (blocks that fall on one pixel share a mark). The
// horizontal axis runs over the blocks of a plane: `blocks_per_plane` when the geometry gives
// it, widened to the highest block the tables name.
std::string bad_block_map(const std::vector<PlaneBlocks>& rows,
                          std::optional<std::uint64_t> blocks_per_plane);

// <svg id="event-timeline">: one lane per event name (the most frequent names, the rest in
// one lane "other events"), one <rect class="event"> per event on its lane at its time stamp
// (events that fall on one pixel share a mark). `events` is the "event" list.
std::string event_timeline(const List& events);

}  // namespace ssd
