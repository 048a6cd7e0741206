// Bounded reads and appends of regular files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/regular_file.hpp"

namespace ssd {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor however the scope is left.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string read_regular_file(const fs::path& path, std::uint64_t max_bytes,
                              const std::string& role) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    const Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0)
        throw file_error("cannot read " + role + " " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        throw file_error("cannot read " + role + " " + path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw file_error(role + " " + path.string() + " is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) file_too_large(path, role, max_bytes);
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
        if (text.size() > max_bytes) file_too_large(path, role, max_bytes);
    }
    return text;
}

void append_regular_file(const fs::path& path, std::string_view text) {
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
}

}  // namespace ssd
