#pragma once
// Build information: the NVMe family's page in its two text forms (the ordinary one, a header
// locating a text whose first line names the branch, and the T2 firmware's labelled one), and
// the ordinary text as the SATA family keeps it in drive memory.
#include "core/bytes.hpp"
#include "core/value.hpp"

namespace ssd {

// "firmware branch", then "firmware type" and "firmware compile time" when their lines exist,
// in the order of first appearance. The text is located by the page's headerSize and
// payloadSize: a header offset past the page fails; a text that runs past the page is cut at
// its end. A text that is not UTF-8, or has no line at all, fails (report_tool_error).
Record build_info_record(CBuf page);

// The same record from the build text itself (the SATA family reads it from drive memory).
Record build_text_record(CBuf text);

// The twelve keys of the T2 device information, from the text after the page's first 16
// bytes. Text that is not UTF-8 or a missing label among those read fails (report_tool_error).
Record t2_device_info_record(CBuf page);

}  // namespace ssd
