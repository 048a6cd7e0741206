/*
 * Implements the kernel boundary against the running system. Each operation is one POSIX, ioctl,
 * stream or filesystem call whose failure becomes a negative error number, nullopt or an empty
 * result, never an exception. USB access is handed to the libusb-backed functions. real_kernel
 * gives one shared instance to every caller in the process.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "disk/platform/linux/kernel.hpp"
#include "disk/platform/linux/real_usb.hpp"

namespace ssd::linux_kernel {

namespace {

class RealKernel : public Kernel {
  public:
    int open(const std::string& path, int flags) override {
        // O_CLOEXEC is added to every open, so descriptors are not inherited across exec.
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        // Failure returns -errno, e.g. -ENOENT for a missing path. A valid descriptor is never
        // negative, so callers can tell the two apart by sign.
        return fd < 0 ? -errno : fd;
    }
    int close(int fd) override { return ::close(fd) < 0 ? -errno : 0; }
    int nvme_admin(int fd, nvme_admin_cmd& cmd) override {
        const int r = ::ioctl(fd, NVME_IOCTL_ADMIN_CMD, &cmd);
        // A non-negative result is passed through unchanged; for the admin command it is the
        // completion status that nvme_result interprets.
        return r < 0 ? -errno : r;
    }
    int sg_io(int fd, sg_io_hdr& hdr) override {
        const int r = ::ioctl(fd, SG_IO, &hdr);
        return r < 0 ? -errno : r;
    }
    std::optional<std::string> read_file(const std::string& path) override {
        std::ifstream f(path, std::ios::binary);
        if (!f) return std::nullopt;
        std::ostringstream ss;
        ss << f.rdbuf();
        // A read error after a successful open yields nullopt, not partial text. An empty file
        // yields an empty string.
        if (f.bad()) return std::nullopt;
        return ss.str();
    }
    int write_file(const std::string& path, const std::string& data) override {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return -errno;
        const ssize_t n = ::write(fd, data.data(), data.size());
        // errno is saved before close, which may overwrite it.
        const int err = n < 0 ? errno : 0;
        ::close(fd);
        return n < 0 ? -err : 0;
    }
    std::vector<std::string> list_dir(const std::string& path) override {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code overload does not throw, so a missing or unreadable directory yields an
        // empty list.
        for (const auto& e : std::filesystem::directory_iterator(path, ec))
            names.push_back(e.path().filename().string());
        return names;
    }
    std::optional<std::string> real_path(const std::string& path) override {
        char buf[PATH_MAX];
        if (!::realpath(path.c_str(), buf)) return std::nullopt;
        return std::string(buf);
    }
    std::optional<std::pair<unsigned, unsigned>> device_number(const std::string& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        // Only block and character device nodes carry device numbers; a regular file or a
        // directory yields nullopt.
        if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) return std::nullopt;
        return std::make_pair(major(st.st_rdev), minor(st.st_rdev));
    }
    std::vector<UsbDeviceInfo> usb_devices() override { return real_usb_devices(); }
    std::unique_ptr<UsbDevice> usb_open(int bus, int address) override {
        return real_usb_open(bus, address);
    }
};

}  // namespace

std::shared_ptr<Kernel> real_kernel() {
    // The function-local static is built once on first call and then shared by every caller.
    static std::shared_ptr<Kernel> k = std::make_shared<RealKernel>();
    return k;
}

}  // namespace ssd::linux_kernel
