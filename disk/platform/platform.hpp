#pragma once
// The platform module set: the device module and the transports of one operating system.
// The transport driver binds a transport by bus type; the module-level device functions
// forward to the device module. Linux and Windows each supply a set; the set in use is
// installed once at start (or by a test or the lab).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "disk/calls/bus_table.hpp"
#include "disk/platform/system_conventions.hpp"

namespace ssd {

struct ATA_TASKFILE;

// A platform handle number; an open returns minus the system error number on failure.
using Handle = std::int64_t;

// Discovery and handles. Results follow the platform convention: an open returns the handle
// or a negative system error number; other operations as documented per function.
class DeviceModule {
  public:
    virtual ~DeviceModule() = default;
    // Re-enumerates devices so that a drive that re-attached is visible again. 0 or -1.
    virtual int scan_device(const std::string& port = "*") = 0;
    virtual Handle open_device(const std::string& name) = 0;
    // 0, or -1 when the close fails.
    virtual int close_device(Handle handle) = 0;
    // The bus type text of the device, or nullopt when no rule applies and no handle is given.
    virtual std::optional<std::string> query_bus_type(const std::string& name,
                                                      std::optional<Handle> handle) = 0;
    // Every disk but the one holding the running system; empty on any failure.
    virtual std::vector<std::string> list_disks() = 0;
    virtual std::vector<std::string> list_ports() = 0;
    // The device name of the disk holding the running system; throws on failure.
    virtual std::string get_disk_drive_number() = 0;
    // The main board's serial number; throws on failure.
    virtual std::string get_main_board_id() = 0;
    // Linux: the module's result; Windows: nothing, without any call.
    virtual std::optional<int> remove_device() = 0;
    // Whether the computer runs on battery power now: nullopt when the system does not say.
    virtual std::optional<bool> on_battery_power() { return std::nullopt; }
};

// A transport in the NVMe call shape. Result: 0 success, negative a failure reported by the
// drive or bridge, positive a platform error number.
class NvmeTransport {
  public:
    virtual ~NvmeTransport() = default;
    virtual int pass_through(Handle handle, int cmd, int feature, std::uint64_t lba, Buf buf,
                             int flag) = 0;
    // True when the native firmware download marks its last chunk as the last segment (the
    // Windows firmware-download control needs the mark; the Linux ioctl has none).
    virtual bool marks_last_segment() const { return false; }
    // The port under which `name` is found, when the platform can rescan one port.
    virtual std::optional<std::string> get_port_name(const std::string& name) {
        (void)name;
        return std::nullopt;
    }
};

// The time-out of an ATA command, in seconds, unless the command set asks for more.
inline constexpr unsigned ATA_TIMEOUT_S = 16;

// A transport in the ATA call shape; `taskfile` receives the returned registers when given.
// Result: 0 success, -2 the drive refused the command (status 0x51), -1 any other failure the
// drive or the translation layer reported, positive a platform error number.
class AtaTransport {
  public:
    virtual ~AtaTransport() = default;
    virtual int pass_through(Handle handle, int cmd, int feature, int devhead, std::uint64_t lba,
                             Buf buf, int flag, ATA_TASKFILE* taskfile, unsigned timeout_s) = 0;
};

// The device-control functions that address a device by name (DeviceDriver).
class DeviceControls {
  public:
    virtual ~DeviceControls() = default;
    virtual std::optional<int> reset(const std::string& name) = 0;
    // A text identifier, or nullopt for "-1"/none.
    virtual std::optional<std::string> get_uid(const std::string& name) = 0;
    virtual bool is_disk_connected(const std::string& name) = 0;
    virtual std::optional<std::string> get_disk_name(const std::string& name) = 0;
    // Only the NVMe module offers it.
    virtual std::optional<std::string> get_disk_serial(const std::string& name) {
        (void)name;
        return std::nullopt;
    }
    virtual bool has_disk_serial() const { return false; }
};

struct PlatformModules {
    std::string system;  // "Linux" or "Windows"
    const SystemConventions& conventions() const { return system_conventions(system); }
    DeviceModule* device = nullptr;
    NvmeTransport* nvme = nullptr;     // bus NVME
    NvmeTransport* asm236x = nullptr;  // bus ASM236X
    AtaTransport* scsi = nullptr;      // buses SCSI, USB, SATA
    AtaTransport* ata = nullptr;       // bus IDE
    AtaTransport* cypress = nullptr;   // bus CYPRESS
    DeviceControls* nvme_controls = nullptr;
    DeviceControls* asm236x_controls = nullptr;
    DeviceControls* cypress_controls = nullptr;
    // Owns whatever the pointers above point to, when the set owns them.
    std::vector<std::shared_ptr<void>> owned;
};

// The module set of the system the program runs on, over the real kernel (built per system).
std::shared_ptr<PlatformModules> native_platform();

// The installed module set. Throws report_tool_error when none is installed.
PlatformModules& platform();
bool platform_installed();
void install_platform(std::shared_ptr<PlatformModules> modules);

// Installs a module set until the guard is destroyed (tests, the lab).
class PlatformOverride {
  public:
    explicit PlatformOverride(std::shared_ptr<PlatformModules> modules);
    ~PlatformOverride();
    PlatformOverride(const PlatformOverride&) = delete;
    PlatformOverride& operator=(const PlatformOverride&) = delete;

  private:
    std::shared_ptr<PlatformModules> previous_;
};

}  // namespace ssd
