#pragma once
// Whole-file replacement that never leaves a truncated file behind.
#include <chrono>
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
// one, never a part of either. The temporary file is removed when any step fails, and when
// the program is ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT (Ctrl-C or Ctrl-Break on
// Windows) while it is written. Temporary files that an earlier run left (one killed with
// SIGKILL, a machine that lost power) are removed first (remove_stale_temporary_files).
// Throws file_write_error naming the file and the reason.
void replace_file(const std::filesystem::path& path, CBuf content);

// The temporary file of replace_file: ".ssdfield-<process id>-<n>.tmp" in `folder`. Removed
// when it is destroyed or the program is stopped by one of the signals above, unless it has
// been renamed into place.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::filesystem::path& folder);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void write_all(CBuf content);
    // Flushes the content to the disk, closes the file and renames it over `target`.
    void commit_to(const std::filesystem::path& target);
    const std::filesystem::path& path() const { return path_; }

  private:
    void forget();
    std::filesystem::path path_;
    int fd_ = -1;
    bool renamed_ = false;
};

// Removes the temporary files of this program in `folder` whose process is no longer running
// and that nothing has written for `quiet`: a file of a live process, or one just written to
// (a process that the check cannot see, on a shared folder), is left alone. Returns how many
// were removed; a file that cannot be removed is left.
std::size_t remove_stale_temporary_files(const std::filesystem::path& folder,
                                         std::chrono::seconds quiet = std::chrono::minutes(10));

}  // namespace ssd
