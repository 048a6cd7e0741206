#pragma once
// Reading the ATA registers and the outcome out of the sense data that a SCSI/ATA translation
// layer returns for an ATA PASS-THROUGH command. Three layouts reach us:
//  - descriptor sense (0x72/0x73) with the ATA Status Return descriptor (code 09h), wherever
//    it sits among the descriptors;
//  - fixed sense (0x70/0x71) with VALID set: the SAT layout, error, status, device and count
//    in the INFORMATION bytes 3-6 and LBA bits 23:0 in bytes 9-11 (libata from 6.11 on, and
//    6.6 stable);
//  - fixed sense with VALID clear under RECOVERED ERROR or ABORTED COMMAND: older libata,
//    error, status, device and count in bytes 8-11 and no LBA.
// Every length the sense claims is held against the bytes that actually arrived.
#include <array>
#include <cstdint>
#include <optional>

#include "core/bytes.hpp"
#include "disk/calls/call_records.hpp"

namespace ssd {

// The status the drive ends a refused command with (ready, seek complete, error).
inline constexpr std::uint8_t ATA_STATUS_REFUSED = 0x51;
inline constexpr std::uint8_t ATA_STATUS_ERR = 0x01;

inline constexpr std::uint8_t SENSE_KEY_RECOVERED_ERROR = 0x01;
inline constexpr std::uint8_t SENSE_KEY_ABORTED_COMMAND = 0x0B;

enum class SenseLayout { none, descriptor, fixed_sat, fixed_libata_old };

// The registers a sense buffer carries. Fields the layout does not hold stay unset.
struct SenseRegisters {
    std::uint8_t error = 0;
    std::uint8_t status = 0;
    std::optional<std::uint8_t> device;
    std::optional<std::uint16_t> count;
    // LBA bits 7:0, 15:8, 23:16, 31:24, 39:32, 47:40.
    std::array<std::optional<std::uint8_t>, 6> lba{};
};

struct SenseReading {
    SenseLayout layout = SenseLayout::none;
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    std::optional<SenseRegisters> registers;
};

SenseReading read_sense(CBuf sense);

// The transport result of a completed pass-through:
//  - registers under RECOVERED ERROR or ABORTED COMMAND: status 0x51 is the drive's refusal
//    (-2);
//  - ABORTED COMMAND otherwise, or RECOVERED ERROR with the ERR bit set in the status, is a
//    failure (-1);
//  - RECOVERED ERROR is the completion SAT reports when asked for the registers (0);
//  - any other key, or no sense at all, is a failure (-1).
int sat_result(const SenseReading& reading);

// Writes the returned registers into the task file: `device` and the LBA bytes the sense
// holds; `feature`, `scnt` and `command` become 0. A field the sense does not hold keeps its
// value.
void fill_taskfile(const SenseRegisters& registers, ATA_TASKFILE& taskfile);

}  // namespace ssd
