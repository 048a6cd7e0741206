// The Cypress USB-to-ATA bridge's answers: the command status wrapper (signature, tag,
// residue, status), the register block read back after each command, the data phase and the
// vendor requests on endpoint 0 all come from the input, as do transfers that stall, fail or
// time out. Promise: each command and device control fails only with one of the error kinds,
// reading nothing past a buffer.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/scripted_platform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ssd::fuzz::FuzzInput in(data, size);
    ssd::fuzz::run_scripted_device(ssd::fuzz::Transport::cypress, "CYPRESS", in);
    return 0;
}
