// SCSI/ATA translation: each ATA command travels in an ATA PASS-THROUGH command block and the
// drive's registers come back in sense data, here any bytes in any layout (descriptor sense
// with its descriptors anywhere, fixed sense with VALID set or clear, lengths that claim more
// than arrived) with any SCSI status and residue. An input whose first byte is 0 is one sense
// buffer, read as the transport reads it (the seeds hold the real kernels' captures); any other
// drives commands through the transport over a scripted pass-through. Promise: each command
// fails only with one of the error kinds, reading nothing past the sense or data buffers; a
// reading's registers land in the task file only where the sense holds them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "disk/platform/ata_sense.hpp"
#include "fuzz/support/fuzz_support.hpp"
#include "fuzz/support/scripted_platform.hpp"

namespace {

using namespace ssd;

void read_one_sense(CBuf sense) {
    const SenseReading reading = read_sense(sense);
    const int result = sat_result(reading);
    if (result != 0 && result != -1 && result != -2)
        fuzz::finding("sat_result gave " + std::to_string(result));
    if (!reading.registers) return;
    ATA_TASKFILE before{};
    before.lbah = 0x5A;
    ATA_TASKFILE after = before;
    fill_taskfile(*reading.registers, after);
    if (!reading.registers->lba[2] && after.lbah != before.lbah)
        fuzz::finding("fill_taskfile wrote an LBA byte that the sense does not hold");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] == 0) {
        read_one_sense(CBuf(data + 1, size - 1));
        return 0;
    }
    ssd::fuzz::FuzzInput in(data, size);
    static const std::string buses[] = {"SCSI", "USB", "SATA"};
    const std::string& bus = buses[in.ConsumeIntegralInRange(0, 2)];
    ssd::fuzz::run_scripted_device(ssd::fuzz::Transport::sat, bus, in);
    return 0;
}
