#pragma once
// The lab's Windows storage stack: handles for \\.\PHYSICALDRIVE<n> (and each disk's
// interface path) and for the system volume, the storage controls decoded byte for byte
// from their records, WMI rows, the configuration manager's re-enumeration and the
// environment. Controls are METHOD_BUFFERED: the stack works in a system buffer that holds
// the input, and copies what it returns into the output record.
// A Cypress bridge is no disk: the CyUSB driver serves it under its interface path
// ("\\?\USB#VID_04B4&PID_6830#<serial>#{ae18aa60-7f6a-11d4-97dd-00010229b959}") with the
// driver's controls (lab/kernel/windows_cyusb.cpp).
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "disk/platform/windows/device_io.hpp"
#include "lab/lab_core.hpp"

namespace ssd::lab {

class LabWindowsStack : public windows::DeviceIo, public windows::Services {
  public:
    explicit LabWindowsStack(std::shared_ptr<LabCore> core);
    ~LabWindowsStack() override;

    Handle open_device(const std::string& name, bool overlapped = false) override;
    Handle open_read_only(const std::string& name) override;
    int close_device(Handle handle) override;
    int ioctl(Handle handle, std::uint32_t code, CBuf input, std::optional<Buf> output) override;
    std::unique_ptr<windows::OverlappedRequest> ioctl_overlapped(Handle handle, std::uint32_t code,
                                                                 CBuf input, Buf output) override;

    std::optional<std::vector<windows::WmiObject>> wmi_query(const std::string& wmi_class) override;
    int reenumerate_devices() override;
    std::optional<std::string> environment(const std::string& name) override;

    // "\\?\" + the device id with '\' turned into '#' + the disk interface class.
    static std::string interface_path(const std::string& pnp_device_id);
    // An endpoint's transfer size until the host sets another: larger bulk transfers fail.
    static constexpr std::uint32_t kDefaultTransferSize = 4096;
    // The largest transfer size the driver takes.
    static constexpr std::uint32_t kMaxTransferSize = 4u << 20;
    // Names the disks again from the drives' current placements.
    void rebuild();
    // Takes drives that asked to leave off the bus and renames when the layout changed.
    void sync();

  private:
    struct Target {
        bool volume = false;
        std::size_t drive = 0;
        std::uint64_t epoch = 0;  // the drive's epoch at open
        bool overlapped = false;  // opened with FILE_FLAG_OVERLAPPED
    };
    // The CyUSB bulk transfers still pending, which an abort of their pipe or a close of
    // their handle ends. Shared with the requests, which leave it when they end.
    class UsbRequest;
    struct PendingTransfers {
        std::vector<UsbRequest*> requests;
    };
    struct Reply {
        int error = 0;
        std::size_t returned = 0;  // bytes of the system buffer that go back to the caller
    };

    Handle open(const std::string& name, bool overlapped = false);
    const Target* target(Handle handle) const;
    RequestInfo describe(LabDrive& d, std::uint32_t code, CBuf input) const;
    Reply dispatch(LabDrive& d, std::uint32_t code, Buf sys, std::size_t in, std::size_t out,
                   RequestLogEntry& entry);
    Reply query_property(LabDrive& d, Buf sys, std::size_t in, std::size_t out);
    Reply protocol_command(LabDrive& d, Buf sys, std::size_t in, std::size_t out);
    Reply firmware_download(LabDrive& d, Buf sys, std::size_t in, RequestLogEntry& entry);
    Reply firmware_activate(LabDrive& d, Buf sys, std::size_t in, RequestLogEntry& entry);
    Reply scsi_pass_through(LabDrive& d, Buf sys, std::size_t in, std::size_t out);
    Reply ata_pass_through(LabDrive& d, Buf sys, std::size_t in, std::size_t out);
    Reply disk_extents(Buf sys, std::size_t out);
    // CyUSB (windows_cyusb.cpp).
    Reply cyusb_control(LabDrive& d, std::uint32_t code, Buf sys, std::size_t in, std::size_t out);
    Reply control_transfer(LabDrive& d, Buf sys, std::size_t in, std::size_t out);
    Reply get_transfer_size(LabDrive& d, Buf sys, std::size_t in, std::size_t out);
    Reply set_transfer_size(LabDrive& d, Buf sys, std::size_t in, std::size_t out);
    Reply abort_pipe(LabDrive& d, Buf sys, std::size_t in);
    // One bulk transfer (IOCTL_ADAPT_SEND_NON_EP0_DIRECT); pending while the bridge does not
    // answer.
    std::unique_ptr<UsbRequest> bulk_transfer(Handle h, const Target& t, CBuf header, Buf data);
    // The same through the synchronous ioctl, which waits for it.
    int bulk_ioctl(Handle h, const Target& t, CBuf header, std::optional<Buf> data);
    // Ends the pending transfers of `drive` (on one handle, on one endpoint) with `error`.
    void end_transfers(std::size_t drive, std::optional<Handle> handle,
                       std::optional<std::uint8_t> endpoint, int error);
    // ioctl with the lab's lock held: the error and the bytes returned.
    Reply ioctl_locked(Handle h, std::uint32_t code, CBuf input, std::optional<Buf> output);
    std::vector<windows::WmiObject> disk_drives() const;
    std::vector<windows::WmiObject> usb_controller_devices() const;

    std::shared_ptr<LabCore> core_;
    std::unordered_map<std::string, Target> names_;  // lower-case name
    std::vector<std::optional<Target>> handles_;
    Bytes system_buffer_;
    std::shared_ptr<PendingTransfers> pending_;
    std::uint64_t built_ = 0;
    std::uint64_t error_count_ = 0;
};

}  // namespace ssd::lab
