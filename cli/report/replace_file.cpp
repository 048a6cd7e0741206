/*
 * Replaces a file whole by writing a uniquely named temporary file in the same folder and renaming
 * it over the target. replace_file first sweeps out stale temporary files of processes that no
 * longer run. It then creates a TemporaryFile, writes every byte, commits it (flush, close,
 * rename) and flushes the folder. TemporaryFile registers its path for removal under pending_mutex
 * before opening, and clears that registration in forget once the file is renamed or removed.
 * temporary_file_pid parses the same name pattern the constructor builds, so the sweep only
 * touches files this program made.
 */
#include "cli/report/replace_file.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>

#include "core/os.hpp"

namespace ssd {

namespace {

namespace fs = std::filesystem;

// The constructor builds names from these two and temporary_file_pid parses them back, so changing
// one side alone would leave earlier files unrecognised.
constexpr const char* PREFIX = ".ssdfield-";
constexpr const char* SUFFIX = ".tmp";

// One file is pending at a time: reports are written one after the other.
std::mutex pending_mutex;

// Every failure message has the form "<what> <path>: <reason>", e.g. "cannot write
// <folder>/.ssdfield-12-0.tmp: <strerror text>".
[[noreturn]] void fail(const std::string& what, const fs::path& p, const std::string& reason) {
    throw file_write_error(what + " " + p.string() + ": " + reason);
}

// The process id in ".ssdfield-<pid>-<n>.tmp", or -1 for any other name.
int temporary_file_pid(const std::string& name) {
    const std::size_t prefix = std::strlen(PREFIX), suffix = std::strlen(SUFFIX);
    // For ".ssdfield-4321-7.tmp" both ends match and the middle is "4321-7"; requiring the name to
    // be longer than prefix plus suffix keeps the middle non-empty.
    if (name.size() <= prefix + suffix || name.compare(0, prefix, PREFIX) != 0 ||
        name.compare(name.size() - suffix, suffix, SUFFIX) != 0)
        return -1;
    const std::string middle = name.substr(prefix, name.size() - prefix - suffix);
    const std::size_t dash = middle.find('-');
    // The dash must split two non-empty parts, and the pid part is at most 9 digits so stoi cannot
    // overflow an int: "-7", "12-" and "1234567890-1" are all refused.
    if (dash == 0 || dash == std::string::npos || dash + 1 == middle.size() || dash > 9) return -1;
    // Every character except that first dash must be a digit, so a second dash or a sign in either
    // part refuses the name.
    for (std::size_t i = 0; i < middle.size(); ++i)
        if (i != dash && (middle[i] < '0' || middle[i] > '9')) return -1;
    const int pid = std::stoi(middle.substr(0, dash));
    // A pid part of all zeros, as in "0-3", gives 0 and is refused like any foreign name.
    return pid > 0 ? pid : -1;
}

}  // namespace

TemporaryFile::TemporaryFile(const fs::path& folder) {
    // The counter is shared by every TemporaryFile and advances on each attempt, so a failed
    // attempt uses up its number.
    static std::atomic<unsigned> counter{0};
    // Names are unique within the process; another process that picked the same name makes
    // the open fail with EEXIST, and the next number is tried.
    std::lock_guard lock(pending_mutex);
    // At most 100 names are tried; only EEXIST moves on to the next number, and any other error
    // throws at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = folder / (PREFIX + std::to_string(os::current_pid()) + "-" +
                          std::to_string(counter++) + SUFFIX);
        // Registered before it exists: a signal between the open and the registration would
        // leave it behind.
        os::register_pending_removal(path_);
        fd_ = os::open_new_file(path_);
        if (fd_ >= 0) return;
        // errno is saved first because the call that follows may change it.
        const int error = errno;
        // No file was created under this name, so its registration is dropped before the next try
        // or the throw.
        os::clear_pending_removal();
        if (error != EEXIST) fail("cannot create the temporary file", path_, std::strerror(error));
    }
    // Reached only after 100 names that each already existed.
    fail("cannot create the temporary file", path_, std::strerror(EEXIST));
}

// The descriptor is closed only while still open, since commit_to sets it to -1 first. The file is
// removed unless the rename succeeded, and removal errors are ignored because this also runs while
// a file_write_error unwinds.
TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) os::close_file(fd_);
    if (!renamed_) {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    forget();
}

// Takes the same lock the constructor holds while registering, so a clear never interleaves with a
// registration.
void TemporaryFile::forget() {
    std::lock_guard lock(pending_mutex);
    os::clear_pending_removal();
}

// Loops because a write may accept only part of the range, e.g. 10000 bytes taken as 8192 and then
// 1808. EINTR retries the same range, and a write of zero bytes throws "no progress" rather than
// looping forever.
void TemporaryFile::write_all(CBuf content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const long n = os::write_some(fd_, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write", path_, n < 0 ? std::strerror(errno) : "no progress");
        done += static_cast<std::size_t>(n);
    }
}

void TemporaryFile::commit_to(const fs::path& target) {
    // The content is flushed before the rename, so a crash after the rename cannot expose a
    // renamed file without its content.
    if (os::flush_to_disk(fd_) != 0) fail("cannot flush", path_, std::strerror(errno));
    const int fd = fd_;
    // fd_ is cleared before the close so the destructor never closes it a second time, even when
    // this close fails and throws.
    fd_ = -1;
    if (os::close_file(fd) != 0) fail("cannot close", path_, std::strerror(errno));
    std::string reason;
    if (!os::rename_over(path_, target, reason)) fail("cannot replace", target, reason);
    // Set only after a successful rename: until then the destructor removes the temporary file.
    renamed_ = true;
    forget();
}

// Skips the files of this process, symlinks, anything that is not a regular file, files written
// within `quiet`, and files whose pid still runs. An error on one entry skips only that entry; an
// error while listing ends the sweep without throwing.
std::size_t remove_stale_temporary_files(const fs::path& folder, std::chrono::seconds quiet) {
    std::size_t removed = 0;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    // increment(ec) instead of ++it keeps listing errors out of exceptions; a folder that cannot
    // be listed gives 0.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const int pid = temporary_file_pid(it->path().filename().string());
        if (pid < 0 || pid == os::current_pid()) continue;
        std::error_code entry_ec;
        if (it->is_symlink(entry_ec) || !it->is_regular_file(entry_ec)) continue;
        const auto written = it->last_write_time(entry_ec);
        if (entry_ec || now - written < quiet) continue;
        // Checked last, so the process lookup only runs for files that passed every cheaper test.
        if (os::process_running(pid)) continue;
        if (fs::remove(it->path(), entry_ec)) ++removed;
    }
    return removed;
}

void replace_file(const fs::path& path, CBuf content) {
    // A bare name such as "r.vda" has an empty parent, so "." is used. The temporary file must sit
    // in the target's own folder for the rename to replace the target.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    remove_stale_temporary_files(folder);
    TemporaryFile temp(folder);
    temp.write_all(content);
    temp.commit_to(path);
    // Flushed after the rename so the folder's new entry is written out, not only the file's
    // content.
    os::flush_folder(folder);
}

}  // namespace ssd
