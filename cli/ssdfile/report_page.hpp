#pragma once
// The report page: one self-contained HTML document (inline CSS and SVG, no script, nothing
// fetched; its content security policy forbids any request) that shows a deciphered report as
// a person reads it: identity and verdict, the P/E histogram, the bad-block map, the event
// timeline, the SMART tables, the folded panic log and every other section, each section's
// failure shown in its place. Every text that comes from the report is escaped.
#include <string>

#include "core/value.hpp"

namespace ssd {

// The events table and the panic log are cut at these sizes; the page says so and where the
// whole is (ssdfile vda show).
inline constexpr std::size_t PAGE_MAX_EVENT_ROWS = 5000;
inline constexpr std::size_t PAGE_MAX_PANIC_BYTES = std::size_t{1} << 20;

// `document` as read by read_report_file; `file_name` is shown in the page's footer.
std::string report_page(const Record& document, const std::string& file_name);

}  // namespace ssd
