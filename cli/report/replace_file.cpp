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

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#include <climits>
#endif

namespace ssd {

namespace {

namespace fs = std::filesystem;

constexpr const char* PREFIX = ".ssdfield-";
constexpr const char* SUFFIX = ".tmp";

#ifdef _WIN32
int current_pid() {
    return _getpid();
}
int open_new(const fs::path& p) {
    // Shared for deletion, so that the console handler below can remove the file while it is
    // still open.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) CloseHandle(h);
    return fd;
}
long write_some(int fd, const std::uint8_t* data, std::size_t n) {
    const unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
    return _write(fd, data, chunk);
}
int flush_to_disk(int fd) {
    return _commit(fd);
}
int close_fd(int fd) {
    return _close(fd);
}
bool rename_over(const fs::path& from, const fs::path& to, std::string& reason) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    reason = std::system_category().message(static_cast<int>(GetLastError()));
    return false;
}
void flush_folder(const fs::path&) {
    // MOVEFILE_WRITE_THROUGH has already made the rename durable.
}
bool process_running(int pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

// The file being written, removed by the console handler when Ctrl-C or Ctrl-Break ends the
// program.
wchar_t pending_path[32768];
std::atomic<bool> pending{false};
BOOL WINAPI remove_pending(DWORD) {
    if (pending.exchange(false)) DeleteFileW(pending_path);
    return FALSE;  // the next handler ends the program
}
void register_pending(const fs::path& p) {
    static std::once_flag installed;
    std::call_once(installed, [] { SetConsoleCtrlHandler(remove_pending, TRUE); });
    const std::wstring& w = p.native();
    if (w.size() >= std::size(pending_path)) return;
    std::wmemcpy(pending_path, w.c_str(), w.size() + 1);
    pending = true;
}
void clear_pending() {
    pending = false;
}
#else
int current_pid() {
    return static_cast<int>(getpid());
}
int open_new(const fs::path& p) {
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
long write_some(int fd, const std::uint8_t* data, std::size_t n) {
    return static_cast<long>(::write(fd, data, n));
}
int flush_to_disk(int fd) {
    return ::fsync(fd);
}
int close_fd(int fd) {
    return ::close(fd);
}
bool rename_over(const fs::path& from, const fs::path& to, std::string& reason) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    reason = std::strerror(errno);
    return false;
}
void flush_folder(const fs::path& folder) {
    // Makes the rename itself durable. Some file systems refuse fsync on a folder; the new
    // file is in place either way, so a failure here is not one of the report.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}
bool process_running(int pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The file being written, removed by the handler when a signal ends the program. Only the
// signals whose action is the default (ending the program) are caught, and only while a file
// is pending: a program that ignores or handles them itself keeps its own action.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
char pending_path[PATH_MAX];
volatile std::sig_atomic_t pending = 0;
struct sigaction previous[std::size(ENDING_SIGNALS)];
bool replaced[std::size(ENDING_SIGNALS)];

extern "C" void remove_pending_and_end(int sig) {
    if (pending) {
        pending = 0;
        ::unlink(pending_path);
    }
    // The default action, raised again: the program ends as the signal asks.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

void register_pending(const fs::path& p) {
    const std::string& s = p.native();
    if (s.size() >= sizeof pending_path) return;
    std::memcpy(pending_path, s.c_str(), s.size() + 1);
    pending = 1;
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
        struct sigaction current {};
        replaced[i] = false;
        if (::sigaction(ENDING_SIGNALS[i], nullptr, &current) != 0) continue;
        if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO)) continue;
        struct sigaction handler {};
        handler.sa_handler = remove_pending_and_end;
        sigemptyset(&handler.sa_mask);
        for (int s2 : ENDING_SIGNALS)
            sigaddset(&handler.sa_mask, s2);
        if (::sigaction(ENDING_SIGNALS[i], &handler, &previous[i]) == 0) replaced[i] = true;
    }
}
void clear_pending() {
    if (!pending) return;
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
        if (replaced[i]) ::sigaction(ENDING_SIGNALS[i], &previous[i], nullptr);
    pending = 0;
}
#endif

// One file is pending at a time: reports are written one after the other.
std::mutex pending_mutex;

[[noreturn]] void fail(const std::string& what, const fs::path& p, const std::string& reason) {
    throw file_write_error(what + " " + p.string() + ": " + reason);
}

// The process id in ".ssdfield-<pid>-<n>.tmp", or -1 for any other name.
int temporary_file_pid(const std::string& name) {
    const std::size_t prefix = std::strlen(PREFIX), suffix = std::strlen(SUFFIX);
    if (name.size() <= prefix + suffix || name.compare(0, prefix, PREFIX) != 0 ||
        name.compare(name.size() - suffix, suffix, SUFFIX) != 0)
        return -1;
    const std::string middle = name.substr(prefix, name.size() - prefix - suffix);
    const std::size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == middle.size() || dash > 9) return -1;
    for (std::size_t i = 0; i < middle.size(); ++i)
        if (i != dash && (middle[i] < '0' || middle[i] > '9')) return -1;
    const int pid = std::stoi(middle.substr(0, dash));
    return pid > 0 ? pid : -1;
}

}  // namespace

TemporaryFile::TemporaryFile(const fs::path& folder) {
    static std::atomic<unsigned> counter{0};
    // Names are unique within the process; another process that picked the same name makes
    // the open fail with EEXIST, and the next number is tried.
    std::lock_guard lock(pending_mutex);
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = folder /
                (PREFIX + std::to_string(current_pid()) + "-" + std::to_string(counter++) + SUFFIX);
        // Registered before it exists: a signal between the open and the registration would
        // leave it behind.
        register_pending(path_);
        fd_ = open_new(path_);
        if (fd_ >= 0) return;
        const int error = errno;
        clear_pending();
        if (error != EEXIST) fail("cannot create the temporary file", path_, std::strerror(error));
    }
    fail("cannot create the temporary file", path_, std::strerror(EEXIST));
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) close_fd(fd_);
    if (!renamed_) {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    forget();
}

void TemporaryFile::forget() {
    std::lock_guard lock(pending_mutex);
    clear_pending();
}

void TemporaryFile::write_all(CBuf content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const long n = write_some(fd_, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write", path_, n < 0 ? std::strerror(errno) : "no progress");
        done += static_cast<std::size_t>(n);
    }
}

void TemporaryFile::commit_to(const fs::path& target) {
    if (flush_to_disk(fd_) != 0) fail("cannot flush", path_, std::strerror(errno));
    const int fd = fd_;
    fd_ = -1;
    if (close_fd(fd) != 0) fail("cannot close", path_, std::strerror(errno));
    std::string reason;
    if (!rename_over(path_, target, reason)) fail("cannot replace", target, reason);
    renamed_ = true;
    forget();
}

std::size_t remove_stale_temporary_files(const fs::path& folder, std::chrono::seconds quiet) {
    std::size_t removed = 0;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const int pid = temporary_file_pid(it->path().filename().string());
        if (pid < 0 || pid == current_pid()) continue;
        std::error_code entry_ec;
        if (it->is_symlink(entry_ec) || !it->is_regular_file(entry_ec)) continue;
        const auto written = it->last_write_time(entry_ec);
        if (entry_ec || now - written < quiet) continue;
        if (process_running(pid)) continue;
        if (fs::remove(it->path(), entry_ec)) ++removed;
    }
    return removed;
}

void replace_file(const fs::path& path, CBuf content) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    remove_stale_temporary_files(folder);
    TemporaryFile temp(folder);
    temp.write_all(content);
    temp.commit_to(path);
    flush_folder(folder);
}

}  // namespace ssd
