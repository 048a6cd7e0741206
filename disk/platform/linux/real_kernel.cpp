#include <fcntl.h>
#include <libusb.h>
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

namespace ssd::linux_kernel {

namespace {

class LibusbContext {
  public:
    LibusbContext() {
        if (libusb_init(&ctx_) != 0) ctx_ = nullptr;
    }
    ~LibusbContext() {
        if (ctx_) libusb_exit(ctx_);
    }
    libusb_context* get() const { return ctx_; }

  private:
    libusb_context* ctx_ = nullptr;
};

class RealUsbDevice : public UsbDevice {
  public:
    explicit RealUsbDevice(libusb_device_handle* h) : h_(h) {}
    ~RealUsbDevice() override { libusb_close(h_); }
    int detach_kernel_driver(int interface) override {
        return libusb_detach_kernel_driver(h_, interface);
    }
    int claim_interface(int interface) override { return libusb_claim_interface(h_, interface); }
    int release_interface(int interface) override {
        return libusb_release_interface(h_, interface);
    }
    int bulk_transfer(std::uint8_t endpoint, Buf data, unsigned timeout_ms) override {
        int moved = 0;
        const int r = libusb_bulk_transfer(h_, endpoint, data.data(), static_cast<int>(data.size()),
                                           &moved, timeout_ms);
        return r < 0 ? r : moved;
    }
    int control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, Buf data, unsigned timeout_ms) override {
        return libusb_control_transfer(h_, request_type, request, value, index, data.data(),
                                       static_cast<std::uint16_t>(data.size()), timeout_ms);
    }

  private:
    libusb_device_handle* h_;
};

class RealKernel : public Kernel {
  public:
    int open(const std::string& path, int flags) override {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
    }
    int close(int fd) override { return ::close(fd) < 0 ? -errno : 0; }
    int nvme_admin(int fd, nvme_admin_cmd& cmd) override {
        const int r = ::ioctl(fd, NVME_IOCTL_ADMIN_CMD, &cmd);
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
        if (f.bad()) return std::nullopt;
        return ss.str();
    }
    int write_file(const std::string& path, const std::string& data) override {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return -errno;
        const ssize_t n = ::write(fd, data.data(), data.size());
        const int err = n < 0 ? errno : 0;
        ::close(fd);
        return n < 0 ? -err : 0;
    }
    std::vector<std::string> list_dir(const std::string& path) override {
        std::vector<std::string> names;
        std::error_code ec;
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
        if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) return std::nullopt;
        return std::make_pair(major(st.st_rdev), minor(st.st_rdev));
    }
    std::vector<UsbDeviceInfo> usb_devices() override {
        std::vector<UsbDeviceInfo> out;
        if (!usb_.get()) return out;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(usb_.get(), &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
            out.push_back({libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]),
                           d.idVendor, d.idProduct});
        }
        if (list) libusb_free_device_list(list, 1);
        return out;
    }
    std::unique_ptr<UsbDevice> usb_open(int bus, int address) override {
        if (!usb_.get()) return nullptr;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(usb_.get(), &list);
        std::unique_ptr<UsbDevice> dev;
        for (ssize_t i = 0; i < n && !dev; ++i) {
            if (libusb_get_bus_number(list[i]) != bus ||
                libusb_get_device_address(list[i]) != address)
                continue;
            libusb_device_handle* h = nullptr;
            if (libusb_open(list[i], &h) == 0) dev = std::make_unique<RealUsbDevice>(h);
        }
        if (list) libusb_free_device_list(list, 1);
        return dev;
    }

  private:
    LibusbContext usb_;
};

}  // namespace

std::shared_ptr<Kernel> real_kernel() {
    static std::shared_ptr<Kernel> k = std::make_shared<RealKernel>();
    return k;
}

}  // namespace ssd::linux_kernel
