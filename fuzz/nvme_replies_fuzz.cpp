// Every reply of a NVMe-family drive that a reader parses, shaped by the fuzzer over a lab
// drive (see fuzz/support/reply_lab.hpp): identity and its text rules, build and device
// information, the bad-block, P/E and die tables, internal SMART, the event log, the panic
// image and its section table. Read through the real stack of Linux or Windows
// and collected as `analysis` does. Promises: every reader fails only with one of the error
// kinds; the report written from whatever the drive said reads back to itself; the wear
// summary prints no control character; no read allocates past its stated limit (the run's
// -malloc_limit_mb).
#include <cstddef>
#include <cstdint>

#include "fuzz/support/reply_lab.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ssd::fuzz::ReplyLab lab(ssd::fuzz::Family::nvme);
    lab.run(data, size);
    return 0;
}
