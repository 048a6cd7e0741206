#include "core/regular_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ssd {

namespace fs = std::filesystem;

namespace {

std::string size_text(std::uint64_t bytes) {
    if (bytes >= (std::uint64_t{1} << 20) && bytes % (std::uint64_t{1} << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

[[noreturn]] void too_large(const fs::path& path, const std::string& role, std::uint64_t max) {
    throw file_error(role + " " + path.string() + " is larger than the " + size_text(max) +
                     " it may have");
}

#ifndef _WIN32
// Closes the descriptor however the scope is left.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
#endif

}  // namespace

std::string read_regular_file(const fs::path& path, std::uint64_t max_bytes,
                              const std::string& role) {
#ifdef _WIN32
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status))
        throw file_error("cannot read " + role + " " + path.string() + ": no such file");
    if (!fs::is_regular_file(status))
        throw file_error(role + " " + path.string() + " is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw file_error("cannot read " + role + " " + path.string());
    std::string text;
    char chunk[65536];
    while (in) {
        in.read(chunk, sizeof chunk);
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > max_bytes) too_large(path, role, max_bytes);
    }
    if (in.bad()) throw file_error("cannot read " + role + " " + path.string());
    return text;
#else
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    const Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0)
        throw file_error("cannot read " + role + " " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        throw file_error("cannot read " + role + " " + path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw file_error(role + " " + path.string() + " is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) too_large(path, role, max_bytes);
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw file_error("cannot read " + role + " " + path.string() + ": " +
                             std::strerror(errno));
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (text.size() > max_bytes) too_large(path, role, max_bytes);
    }
    return text;
#endif
}

void append_regular_file(const fs::path& path, std::string_view text) {
#ifdef _WIN32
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
#else
    // Non-blocking: opening a FIFO for writing would otherwise wait for a reader.
    const Fd f{::open(path.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666)};
    if (f.fd < 0) throw file_error("cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        throw file_error("cannot open " + path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw file_error(path.string() + " is not a regular file");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw file_error("cannot write " + path.string() + ": " + std::strerror(errno));
        if (n == 0) throw file_error("cannot write " + path.string() + ": no progress");
        done += static_cast<std::size_t>(n);
    }
    // A disk that delays its allocation reports the lack of room here.
    if (::fsync(f.fd) != 0)
        throw file_error("cannot write " + path.string() + ": " + std::strerror(errno));
#endif
}

}  // namespace ssd
