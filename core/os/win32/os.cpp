// The operating-system seam on Windows.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <mutex>
#include <system_error>

#include "core/os.hpp"

namespace ssd::os {

namespace fs = std::filesystem;

namespace {

// The file being written, removed by the console handler when Ctrl-C or Ctrl-Break ends the
// program.
wchar_t pending_path[32768];
std::atomic<bool> pending{false};
BOOL WINAPI remove_pending(DWORD) {
    if (pending.exchange(false)) DeleteFileW(pending_path);
    return FALSE;  // the next handler ends the program
}
}  // namespace

const char* system_name() {
    return "Windows";
}

std::tm local_time(std::time_t t) {
    std::tm local{};
    localtime_s(&local, &t);
    return local;
}

fs::path program_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return fs::path(path);
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

namespace {
// Variable names are ASCII.
std::wstring wide_name(const char* name) {
    return std::wstring(name, name + std::strlen(name));
}
}  // namespace

std::optional<fs::path> environment_path(const char* name) {
    if (const wchar_t* value = _wgetenv(wide_name(name).c_str()); value && *value)
        return fs::path(value);
    return std::nullopt;
}

void set_environment(const char* name, const fs::path& value) {
    // Through the C runtime, which keeps its copies and the system's in step.
    _wputenv_s(wide_name(name).c_str(), value.c_str());
}

std::optional<fs::path> user_settings_file() {
    if (const auto appdata = environment_path("APPDATA")) return *appdata / "ssdfield" / "keys";
    return std::nullopt;
}

// Windows keeps no /etc: the system's file is ssdfield.keys beside the program.
std::optional<fs::path> system_settings_file() {
    const fs::path program = program_path();
    if (program.empty()) return std::nullopt;
    return program.parent_path() / "ssdfield.keys";
}

void* map_large(std::size_t) {
    return nullptr;
}

void unmap_large(void*, std::size_t) {}

bool stdout_is_colour_terminal() {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) return false;
    SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return true;
}

void ignore_broken_pipe() {
    // Windows raises no signal for a closed pipe.
}

int current_pid() {
    return _getpid();
}
int open_new_file(const fs::path& p) {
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
int close_file(int fd) {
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

void register_pending_removal(const fs::path& p) {
    static std::once_flag installed;
    std::call_once(installed, [] { SetConsoleCtrlHandler(remove_pending, TRUE); });
    const std::wstring& w = p.native();
    if (w.size() >= std::size(pending_path)) return;
    std::wmemcpy(pending_path, w.c_str(), w.size() + 1);
    pending = true;
}
void clear_pending_removal() {
    pending = false;
}

}  // namespace ssd::os
