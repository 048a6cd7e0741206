// The operating-system seam on Linux and other POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "core/os.hpp"

namespace ssd::os {

namespace fs = std::filesystem;

namespace {

// The file being written, removed by the handler when a signal ends the program. Only the
// signals whose action is the default (ending the program) are caught, and only while a file
// is pending: a program that ignores or handles them itself keeps its own action.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
char pending_path[PATH_MAX];
volatile std::sig_atomic_t pending = 0;
struct sigaction previous[std::size(ENDING_SIGNALS)];
bool replaced[std::size(ENDING_SIGNALS)];

void remove_pending_and_end(int sig) {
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

}  // namespace

const char* system_name() {
    return "Linux";
}

std::tm local_time(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

fs::path program_path() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

std::optional<fs::path> environment_path(const char* name) {
    if (const char* value = std::getenv(name); value && *value) return fs::path(value);
    return std::nullopt;
}

void set_environment(const char* name, const fs::path& value) {
    ::setenv(name, value.c_str(), 1);
}

std::optional<fs::path> user_settings_file() {
    if (const auto xdg = environment_path("XDG_CONFIG_HOME")) return *xdg / "ssdfield" / "keys";
    if (const auto home = environment_path("HOME")) return *home / ".config" / "ssdfield" / "keys";
    return std::nullopt;
}

std::optional<fs::path> system_settings_file() {
    return fs::path("/etc/ssdfield/keys");
}

void* map_large(std::size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Advice only: refused where transparent huge pages are off.
    madvise(p, size, MADV_HUGEPAGE);
#endif
    return p;
}

void unmap_large(void* memory, std::size_t size) {
    munmap(memory, size);
}

bool stdout_is_colour_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

void ignore_broken_pipe() {
    signal(SIGPIPE, SIG_IGN);
}

int current_pid() {
    return static_cast<int>(getpid());
}
int open_new_file(const fs::path& p) {
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
long write_some(int fd, const std::uint8_t* data, std::size_t n) {
    return static_cast<long>(::write(fd, data, n));
}
int flush_to_disk(int fd) {
    return ::fsync(fd);
}
int close_file(int fd) {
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

void register_pending_removal(const fs::path& p) {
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
void clear_pending_removal() {
    if (!pending) return;
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
        if (replaced[i]) ::sigaction(ENDING_SIGNALS[i], &previous[i], nullptr);
    pending = 0;
}

}  // namespace ssd::os
