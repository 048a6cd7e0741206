// Bounded reads and appends of regular files on Windows.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/regular_file.hpp"

namespace ssd {

namespace fs = std::filesystem;

namespace {

// The reason a file could not be opened, worded as the C library words errno on both systems.
std::string open_failure(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return std::strerror(ENOENT);
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return std::strerror(EACCES);
        default:
            return "Windows error " + std::to_string(error);
    }
}

// Closes the handle however the scope is left.
struct Handle {
    HANDLE h;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

std::string read_regular_file(const fs::path& path, std::uint64_t max_bytes,
                              const std::string& role) {
    // Opened first and judged by the handle, so that what is read is what was judged. Backup
    // semantics let a folder open too, to be refused below by name.
    const Handle f{CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE)
        throw file_error("cannot read " + role + " " + path.string() + ": " +
                         open_failure(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    // A console, a pipe or a device such as NUL is not a disk file.
    if (GetFileType(f.h) != FILE_TYPE_DISK || !GetFileInformationByHandle(f.h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw file_error(role + " " + path.string() + " is not a regular file");
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > max_bytes) file_too_large(path, role, max_bytes);
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    char chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(f.h, chunk, sizeof chunk, &n, nullptr))
            throw file_error("cannot read " + role + " " + path.string() + ": Windows error " +
                             std::to_string(GetLastError()));
        if (n == 0) break;
        text.append(chunk, n);
        // The file may grow while it is read.
        if (text.size() > max_bytes) file_too_large(path, role, max_bytes);
    }
    return text;
}

void append_regular_file(const fs::path& path, std::string_view text) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw file_error(path.string() + " is not a regular file");
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) throw file_error("cannot open " + path.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        const std::size_t left = text.size() - done;
        const int n = _write(fd, text.data() + done,
                             static_cast<unsigned>(left > (1u << 30) ? (1u << 30) : left));
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && _commit(fd) != 0) error = errno;
    if (_close(fd) != 0 && error == 0) error = errno;
    if (error != 0) throw file_error("cannot write " + path.string() + ": " + std::strerror(error));
}

}  // namespace ssd
