// Bounded reads and appends of regular files on Windows.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/regular_file.hpp"

namespace ssd {

namespace fs = std::filesystem;

std::string read_regular_file(const fs::path& path, std::uint64_t max_bytes,
                              const std::string& role) {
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
        if (text.size() > max_bytes) file_too_large(path, role, max_bytes);
    }
    if (in.bad()) throw file_error("cannot read " + role + " " + path.string());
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
