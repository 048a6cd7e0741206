#include "cli/report/replace_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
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
#endif

namespace ssd {

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
int current_pid() {
    return _getpid();
}
int open_new(const fs::path& p) {
    return _wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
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
#endif

[[noreturn]] void fail(const std::string& what, const fs::path& p, const std::string& reason) {
    throw file_write_error(what + " " + p.string() + ": " + reason);
}

// The temporary file: closed and removed unless it has been renamed into place.
class TempFile {
  public:
    explicit TempFile(const fs::path& folder) {
        static std::atomic<unsigned> counter{0};
        // Names are unique within the process; another process that picked the same name
        // makes the open fail with EEXIST, and the next number is tried.
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = folder / (".ssdfield-" + std::to_string(current_pid()) + "-" +
                              std::to_string(counter++) + ".tmp");
            fd_ = open_new(path_);
            if (fd_ >= 0) return;
            if (errno != EEXIST) break;
        }
        fail("cannot create the temporary file", path_, std::strerror(errno));
    }
    ~TempFile() {
        if (fd_ >= 0) close_fd(fd_);
        if (!renamed_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write_all(CBuf content) {
        std::size_t done = 0;
        while (done < content.size()) {
            const long n = write_some(fd_, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("cannot write", path_, n < 0 ? std::strerror(errno) : "no progress");
            done += static_cast<std::size_t>(n);
        }
    }
    void flush_and_close() {
        if (flush_to_disk(fd_) != 0) fail("cannot flush", path_, std::strerror(errno));
        const int fd = fd_;
        fd_ = -1;
        if (close_fd(fd) != 0) fail("cannot close", path_, std::strerror(errno));
    }
    void rename_to(const fs::path& target) {
        std::string reason;
        if (!rename_over(path_, target, reason)) fail("cannot replace", target, reason);
        renamed_ = true;
    }

  private:
    fs::path path_;
    int fd_ = -1;
    bool renamed_ = false;
};

}  // namespace

void replace_file(const fs::path& path, CBuf content) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    TempFile temp(folder);
    temp.write_all(content);
    temp.flush_and_close();
    temp.rename_to(path);
    flush_folder(folder);
}

}  // namespace ssd
