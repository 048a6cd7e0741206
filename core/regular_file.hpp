#pragma once
// Reading and appending files that the user names or that sit in the working folder: only
// regular files are opened, checked before the first byte is read, and a read is bounded. A
// FIFO, a device or a folder in their place is refused at once instead of hanging the program
// or filling its memory. Each system implements the reads and appends in core/os/.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ssd {

class file_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The whole content of `path`, which must be a regular file of at most `max_bytes`. `role`
// names the file in messages ("key settings file"). Throws file_error.
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                              const std::string& role);

// Appends `text` to `path`, creating it when missing; `path` must be a regular file. The text
// is flushed to the disk before the call returns. Throws file_error with the reason (a full
// disk, a folder or FIFO of that name, no right to write).
void append_regular_file(const std::filesystem::path& path, std::string_view text);

// Throws the file_error of a file larger than `max` (shared by each system's reader).
[[noreturn]] void file_too_large(const std::filesystem::path& path, const std::string& role,
                                 std::uint64_t max);

}  // namespace ssd
