#pragma once
// The transport driver: opens a device by name, binds the transport for its bus type and
// turns every transport result into success or one of the five error kinds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "disk/calls/call_records.hpp"
#include "disk/calls/errors.hpp"
#include "disk/platform/platform.hpp"

namespace ssd {

// The bridge's completion read (tunnel step 3).
inline constexpr int ASM236X_COMPLETION_READ = 130;
// The device error of a completion that the drive ended with any other non-zero status: the
// drive refused the command, as the native NVMe transports report it.
inline constexpr int DRIVE_REFUSED_RESULT = -2;
// Retry of report_io_error: calls in all, and the pause between two calls in seconds.
inline constexpr int IO_RETRY_CALLS = 45;
inline constexpr double IO_RETRY_PAUSE_S = 2.0;

class DiskDriver {
  public:
    explicit DiskDriver(const std::string& name);
    ~DiskDriver();
    DiskDriver(const DiskDriver&) = delete;
    DiskDriver& operator=(const DiskDriver&) = delete;

    // NVMe shape (buses NVME and ASM236X).
    void pass_through(int cmd, int feature, std::uint64_t lba, Buf buf, int flag);
    // ATA shape (all other buses); `taskfile` receives the returned registers when given.
    void pass_through(int cmd, int feature, int devhead, std::uint64_t lba, Buf buf, int flag,
                      ATA_TASKFILE* taskfile = nullptr, unsigned timeout_s = ATA_TIMEOUT_S);

    // The port of the device on NVME (the kept name when none is given); nullopt otherwise.
    std::optional<std::string> get_port_name(const std::optional<std::string>& name = {}) const;

    bool is_nvme_shape() const;
    // The NVMe transport marks a native download's last chunk (see NvmeTransport).
    bool marks_last_segment() const;
    const std::string& name() const { return name_; }
    Handle handle() const { return handle_; }

    // The bus type text as the platform named it ("None" when it named none).
    const std::string bus_type;
    // The bus of that text; every driver that opens has one.
    const BusType bus;
    const BusTraits& traits() const { return ssd::traits(bus); }

  private:
    DiskDriver(const std::string& name, Handle handle);
    DiskDriver(const std::string& name, Handle handle, std::string bus_text);
    int call_nvme(int cmd, int feature, std::uint64_t lba, Buf buf, int flag);
    void raise_for(int result) const;

    std::string name_;
    Handle handle_ = -1;
    NvmeTransport* nvme_ = nullptr;
    AtaTransport* ata_ = nullptr;
};

// Device-control companion: addresses a device by name, without an open handle.
class DeviceDriver {
  public:
    explicit DeviceDriver(const std::string& name);
    std::optional<int> reset();
    std::optional<std::string> get_uid();
    std::optional<bool> is_disk_connected();
    std::optional<std::string> get_disk_name();
    std::optional<std::string> get_disk_serial();
    const std::string& name() const { return name_; }
    const std::optional<std::string>& bus_type() const { return bus_type_; }
    std::optional<BusType> bus() const {
        return bus_type_ ? bus_from_text(*bus_type_) : std::nullopt;
    }

  private:
    std::string name_;
    std::optional<std::string> bus_type_;
    DeviceControls* controls_ = nullptr;
};

// Module-level device functions: forwards to the platform's device module.
int scan_device(const std::string& port = "*");
std::vector<std::string> list_disks();
std::vector<std::string> list_ports();
std::string get_disk_drive_number();
std::string get_main_board_id();
std::optional<int> remove_device();

}  // namespace ssd
