#pragma once
// Whole-file replacement that never leaves a truncated file behind.
#include <filesystem>
#include <stdexcept>

#include "core/bytes.hpp"

namespace ssd {

class file_write_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Writes `content` to a new temporary file in the folder of `path`, flushes it to the disk and
// renames it over `path`: a run interrupted at any point leaves the earlier file or the new
// one, never a part of either. The temporary file is removed when any step fails. Throws
// file_write_error naming the file and the reason.
void replace_file(const std::filesystem::path& path, CBuf content);

}  // namespace ssd
