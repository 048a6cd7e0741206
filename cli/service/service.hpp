#pragma once
// ssdservice: the service personalities of both firmware families, for a drive that runs its
// boot image, its loader, a diagnostic or a media self-test image.
//
//   ssdservice [options] <device> <action> [arguments]
//
// The drive's mode is classified first (or named with --mode) and the personality of that
// mode is opened; an action the mode does not offer fails, naming what it offers. Burns,
// deletions, formats and identity writes say what they will do and wait for "yes" (--yes
// answers it for scripts; a closed standard input refuses). Exit status: 0 done, 1 the drive
// or the tool failed (or the confirmation was refused), 2 usage.
#include <string>

#include "cli/console.hpp"

namespace ssd {

inline constexpr int SERVICE_DONE = 0;
inline constexpr int SERVICE_FAILED = 1;
inline constexpr int SERVICE_USAGE = 2;

// Largest image a burn reads: far above any firmware, OPAL or loader image, and small
// enough to hold in memory.
inline constexpr std::uint64_t SERVICE_MAX_IMAGE_BYTES = 256ull << 20;
// Largest MST settings file.
inline constexpr std::uint64_t SERVICE_MAX_SETTINGS_BYTES = 64 << 10;

// `system` is "Windows" or anything else (Linux), for the device naming and the texts.
int run_service(int argc, const char* const* argv, const std::string& system, Console& console);

// The help text (without a final line end).
std::string service_help(const std::string& system, const std::string& program);

}  // namespace ssd
