#pragma once
// The NVMe family's build-information page in its two text forms: the ordinary one (a header
// locating a text whose first line names the branch) and the T2 firmware's labelled one.
#include "core/bytes.hpp"
#include "core/value.hpp"

namespace ssd {

// "firmware branch", then "firmware type" and "firmware compile time" when their lines exist,
// in the order of first appearance. The text is located by the page's headerSize and
// payloadSize: a header offset past the page fails; a text that runs past the page is cut at
// its end. A text that is not UTF-8, or has no line at all, fails (report_tool_error).
Record build_info_record(CBuf page);

// The twelve keys of the T2 device information, from the text after the page's first 16
// bytes. Text that is not UTF-8 or a missing label among those read fails (report_tool_error).
Record t2_device_info_record(CBuf page);

}  // namespace ssd
