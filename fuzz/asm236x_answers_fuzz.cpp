// The ASM236X bridge's answers: every request goes out as one of the bridge's command blocks
// over a SCSI pass-through whose status, sense, residue and data-in bytes come from the input,
// so the tunnelled NVMe completion (status, phase, command identifier), the identify and SMART
// data and the bridge's status read are whatever a broken bridge returns. Promise: each
// command and device control fails only with one of the error kinds, reading nothing past a
// buffer.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/scripted_platform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ssd::fuzz::FuzzInput in(data, size);
    ssd::fuzz::run_scripted_device(ssd::fuzz::Transport::asm236x, "ASM236X", in);
    return 0;
}
