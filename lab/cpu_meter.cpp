/*
 * Wraps the Linux kernel, Windows device I/O and Windows services interfaces so that each call
 * forwarded to the wrapped object adds the calling thread's processor time and one call to a
 * `CpuMeter`. The `metered` overloads build the wrappers. The meter is held by shared pointer, so
 * several wrappers can add to one meter. Times come from the POSIX per-thread and per-process CPU
 * clocks.
 */
#include "lab/cpu_meter.hpp"

#include <ctime>

namespace ssd::lab {

namespace {

double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    // Seconds and nanoseconds are folded into one double. For example, tv_sec 2 and tv_nsec
    // 500000000 give 2.5.
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Adds the thread's processor time from construction to destruction to the meter.
class Span {
  public:
    explicit Span(CpuMeter& m) : m_(m), start_(thread_cpu_seconds()) {}
    // The destructor also runs during stack unwinding, so a forwarded call that throws is still
    // timed and counted.
    ~Span() {
        m_.seconds += thread_cpu_seconds() - start_;
        ++m_.calls;
    }
    // Copying is deleted so that each span adds to the meter only once.
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

  private:
    CpuMeter& m_;
    double start_;
};

// Each override forwards its arguments unchanged and returns the wrapped kernel's result, timed by
// a span on the stack.
class MeteredKernel : public linux_kernel::Kernel {
  public:
    MeteredKernel(std::shared_ptr<linux_kernel::Kernel> k, std::shared_ptr<CpuMeter> m)
        : k_(std::move(k)), m_(std::move(m)) {}

    int open(const std::string& path, int flags) override {
        Span s(*m_);
        return k_->open(path, flags);
    }
    int close(int fd) override {
        Span s(*m_);
        return k_->close(fd);
    }
    int nvme_admin(int fd, nvme_admin_cmd& cmd) override {
        Span s(*m_);
        return k_->nvme_admin(fd, cmd);
    }
    int sg_io(int fd, sg_io_hdr& hdr) override {
        Span s(*m_);
        return k_->sg_io(fd, hdr);
    }
    std::optional<std::string> read_file(const std::string& path) override {
        Span s(*m_);
        return k_->read_file(path);
    }
    int write_file(const std::string& path, const std::string& data) override {
        Span s(*m_);
        return k_->write_file(path, data);
    }
    std::vector<std::string> list_dir(const std::string& path) override {
        Span s(*m_);
        return k_->list_dir(path);
    }
    std::optional<std::string> real_path(const std::string& path) override {
        Span s(*m_);
        return k_->real_path(path);
    }
    std::optional<std::pair<unsigned, unsigned>> device_number(const std::string& path) override {
        Span s(*m_);
        return k_->device_number(path);
    }
    std::vector<linux_kernel::UsbDeviceInfo> usb_devices() override {
        Span s(*m_);
        return k_->usb_devices();
    }
    // USB transfers are not metered: no lab drive answers over plain USB yet.
    std::unique_ptr<linux_kernel::UsbDevice> usb_open(int bus, int address) override {
        Span s(*m_);
        return k_->usb_open(bus, address);
    }

  private:
    std::shared_ptr<linux_kernel::Kernel> k_;
    std::shared_ptr<CpuMeter> m_;
};

// For overlapped ioctls only the issuing call is timed. The returned request is passed back
// unwrapped, so waiting on it is not metered.
class MeteredDeviceIo : public windows::DeviceIo {
  public:
    MeteredDeviceIo(std::shared_ptr<windows::DeviceIo> io, std::shared_ptr<CpuMeter> m)
        : io_(std::move(io)), m_(std::move(m)) {}

    Handle open_device(const std::string& name, bool overlapped) override {
        Span s(*m_);
        return io_->open_device(name, overlapped);
    }
    Handle open_read_only(const std::string& name) override {
        Span s(*m_);
        return io_->open_read_only(name);
    }
    int close_device(Handle handle) override {
        Span s(*m_);
        return io_->close_device(handle);
    }
    int ioctl(Handle handle, std::uint32_t code, CBuf input, std::optional<Buf> output) override {
        Span s(*m_);
        return io_->ioctl(handle, code, input, output);
    }
    std::unique_ptr<windows::OverlappedRequest> ioctl_overlapped(Handle handle, std::uint32_t code,
                                                                 CBuf input, Buf output) override {
        Span s(*m_);
        return io_->ioctl_overlapped(handle, code, input, output);
    }

  private:
    std::shared_ptr<windows::DeviceIo> io_;
    std::shared_ptr<CpuMeter> m_;
};

// Metered like the others; WMI queries, re-enumeration and environment reads each count as one
// call.
class MeteredServices : public windows::Services {
  public:
    MeteredServices(std::shared_ptr<windows::Services> s, std::shared_ptr<CpuMeter> m)
        : s_(std::move(s)), m_(std::move(m)) {}

    std::optional<std::vector<windows::WmiObject>> wmi_query(const std::string& c) override {
        Span s(*m_);
        return s_->wmi_query(c);
    }
    int reenumerate_devices() override {
        Span s(*m_);
        return s_->reenumerate_devices();
    }
    std::optional<std::string> environment(const std::string& name) override {
        Span s(*m_);
        return s_->environment(name);
    }

  private:
    std::shared_ptr<windows::Services> s_;
    std::shared_ptr<CpuMeter> m_;
};

}  // namespace

// Processor time of the calling thread only, which is what each span measures.
double thread_cpu_seconds() {
    return cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
}

// Processor time of all threads in the process, for callers comparing against the metered share.
double process_cpu_seconds() {
    return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
}

// The returned wrapper shares ownership of both the wrapped object and the meter, so either can
// outlive the caller's references.
std::shared_ptr<linux_kernel::Kernel> metered(std::shared_ptr<linux_kernel::Kernel> kernel,
                                              std::shared_ptr<CpuMeter> meter) {
    return std::make_shared<MeteredKernel>(std::move(kernel), std::move(meter));
}

std::shared_ptr<windows::DeviceIo> metered(std::shared_ptr<windows::DeviceIo> io,
                                           std::shared_ptr<CpuMeter> meter) {
    return std::make_shared<MeteredDeviceIo>(std::move(io), std::move(meter));
}

std::shared_ptr<windows::Services> metered(std::shared_ptr<windows::Services> services,
                                           std::shared_ptr<CpuMeter> meter) {
    return std::make_shared<MeteredServices>(std::move(services), std::move(meter));
}

}  // namespace ssd::lab
