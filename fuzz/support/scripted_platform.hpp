#pragma once
// The platform seam for the transport targets: one device, "fuzz", on the bus a target names,
// reached through the tool's real transport for that bus (ASM236X, SAT or Cypress) over a
// pass-through primitive whose every answer comes from the input: the platform's error, the
// SCSI status and sense bytes, the residue, the bytes a read moved, a bulk transfer's outcome.
// The primitive keeps its own contract (sense within the bytes a request reserves, a residue
// within the transfer, moved bytes within the buffer); what the drive or bridge says inside
// those bytes is anything.
#include "fuzz/support/fuzz_input.hpp"

#include <memory>
#include <string>

#include "disk/platform/platform.hpp"

namespace ssd::fuzz {

inline constexpr const char* SCRIPTED_DEVICE = "fuzz";

enum class Transport { asm236x, sat, cypress };

// The module set; `in` must outlive it. `bus` is the bus text the device reports.
std::shared_ptr<PlatformModules> scripted_modules(Transport transport, const std::string& bus,
                                                  FuzzInput& in);

}  // namespace ssd::fuzz

namespace ssd {
class CommandSet;
}

namespace ssd::fuzz {

// Up to `count` commands that the input picks (identify, SMART, vendor reads, writes and
// controls of any code and size, a small firmware download, the bus's device controls) sent
// through `commands` and the transport below it. Each fails only with one of the error kinds.
void run_commands(CommandSet& commands, FuzzInput& in, int count);

// Opens the scripted device through the transport driver and runs `run_commands` on the
// command set of its shape, then the bus's device controls.
void run_scripted_device(Transport transport, const std::string& bus, FuzzInput& in);

}  // namespace ssd::fuzz
