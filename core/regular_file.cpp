/*
 * Builds the file_error for a file over its size limit, printing the limit in whole MiB when it
 * divides evenly and in bytes otherwise.
 */
#include "core/regular_file.hpp"

namespace ssd {

namespace {

std::string size_text(std::uint64_t bytes) {
    // For example, 1048576 gives "1 MiB" and 1500000 gives "1500000 bytes".
    if (bytes >= (std::uint64_t{1} << 20) && bytes % (std::uint64_t{1} << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

[[noreturn]] void file_too_large(const std::filesystem::path& path, const std::string& role,
                                 std::uint64_t max) {
    throw file_error(role + " " + path.string() + " is larger than the " + size_text(max) +
                     " it may have");
}

}  // namespace ssd
