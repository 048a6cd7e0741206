/*
 * Gives USB bridges handles like other devices. UsbHandles parses /dev/bus/usb/BBB/AAA names and
 * opens the device through the kernel boundary. It detaches any kernel driver from interface 0,
 * claims it, and stores the device in a slot table whose index plus FIRST is the handle. Opening
 * the same bus and address again shares the claimed device; only the last close releases it and
 * gives the driver back. LinuxUsbPipe sits on a shared UsbHandles and turns libusb codes into
 * error numbers for bulk and control transfers.
 */
#include "disk/platform/linux/usb_pipe.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "disk/calls/bus_table.hpp"

namespace ssd::linux_platform {

namespace {

constexpr int BRIDGE_INTERFACE = 0;
constexpr const char* USBFS_PREFIX = "/dev/bus/usb/";

// A decimal number of exactly three digits, as usbfs names its folders and nodes.
std::optional<int> three_digits(std::string_view s) {
    // E.g. "002" gives 2, while "2" and "0002" fail.
    if (s.size() != 3) return std::nullopt;
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string usbfs_name(UsbAddress a) {
    char text[32];
    // Each number is zero-padded to three digits, e.g. bus 2 and address 5 give
    // /dev/bus/usb/002/005.
    std::snprintf(text, sizeof text, "%s%03d/%03d", USBFS_PREFIX, a.bus, a.address);
    return text;
}

std::optional<UsbAddress> parse_usbfs_name(const std::string& name) {
    const std::string_view prefix = USBFS_PREFIX;
    // The tail after the prefix must be exactly "BBB/AAA", seven characters with the slash at its
    // position 3.
    if (name.size() != prefix.size() + 7 || name.compare(0, prefix.size(), prefix) != 0 ||
        name[prefix.size() + 3] != '/')
        return std::nullopt;
    const std::string_view rest(name.data() + prefix.size(), 7);
    const auto bus = three_digits(rest.substr(0, 3));
    const auto address = three_digits(rest.substr(4, 3));
    // USB addresses run from 1 to 127; bus numbers from 1.
    if (!bus || !address || *bus < 1 || *address < 1 || *address > 127) return std::nullopt;
    return UsbAddress{*bus, *address};
}

int usb_errno(int e) {
    namespace ue = linux_kernel::usb_error;
    // libusb-style codes become errno values; any code not listed becomes EIO.
    switch (e) {
        case ue::invalid_param:
            return EINVAL;
        case ue::access:
            return EACCES;
        case ue::no_device:
            return ENODEV;
        case ue::not_found:
            return ENOENT;
        case ue::busy:
            return EBUSY;
        case ue::timeout:
            return ETIMEDOUT;
        case ue::overflow:
            return EOVERFLOW;
        case ue::pipe:
            return EPIPE;
        case ue::interrupted:
            return EINTR;
        case ue::no_mem:
            return ENOMEM;
        case ue::not_supported:
            return ENOSYS;
        default:
            return EIO;
    }
}

UsbHandles::UsbHandles(std::shared_ptr<linux_kernel::Kernel> kernel) : kernel_(std::move(kernel)) {}

Handle UsbHandles::open(const std::string& name) {
    const auto a = parse_usbfs_name(name);
    // A name that is no well-formed usbfs path is reported as not found.
    if (!a) return -ENOENT;
    std::shared_ptr<Open> shared;
    for (const auto& o : open_)
        if (o && o->address.bus == a->bus && o->address.address == a->address) shared = o;
    if (!shared) {
        auto device = kernel_->usb_open(a->bus, a->address);
        if (!device) return -ENOENT;
        // No driver bound (NOT_FOUND) is as good as one detached.
        const int detached = device->detach_kernel_driver(BRIDGE_INTERFACE);
        // Any other detach failure ends the open before claiming.
        if (detached != 0 && detached != linux_kernel::usb_error::not_found)
            return -usb_errno(detached);
        if (const int r = device->claim_interface(BRIDGE_INTERFACE); r != 0) {
            // Undoing the detach leaves the device as it was after a failed claim.
            if (detached == 0) device->attach_kernel_driver(BRIDGE_INTERFACE);
            return -usb_errno(r);
        }
        // detached records whether this open took the driver away, so close gives it back only
        // then.
        shared = std::make_shared<Open>(Open{*a, std::move(device), detached == 0});
    }
    std::size_t slot = 0;
    // The first free slot is reused, e.g. with slots 0 and 1 taken and 0 closed, the next open
    // gets FIRST + 0.
    while (slot < open_.size() && open_[slot])
        ++slot;
    if (slot == open_.size()) open_.emplace_back();
    open_[slot] = std::move(shared);
    return FIRST + static_cast<Handle>(slot);
}

int UsbHandles::close(Handle handle) {
    // An invalid or already closed handle returns -1 and changes nothing.
    if (!device(handle)) return -1;
    std::shared_ptr<Open> o = std::move(open_[static_cast<std::size_t>(handle - FIRST)]);
    // A use count of 1 means no other slot shares the device, so the interface is released. The
    // device itself closes when o goes out of scope.
    if (o.use_count() == 1) {
        o->device->release_interface(BRIDGE_INTERFACE);
        // The kernel's driver gets the interface back, so the disk shows up again as it was.
        if (o->detached) o->device->attach_kernel_driver(BRIDGE_INTERFACE);
    }
    return 0;
}

linux_kernel::UsbDevice* UsbHandles::device(Handle handle) {
    // Handles below FIRST, including negative errors from open, name no slot.
    if (handle < FIRST) return nullptr;
    const auto slot = static_cast<std::size_t>(handle - FIRST);
    if (slot >= open_.size() || !open_[slot]) return nullptr;
    return open_[slot]->device.get();
}

std::vector<std::string> UsbHandles::cypress_bridges() {
    std::vector<std::string> out;
    for (const auto& d : kernel_->usb_devices())
        if (is_cypress_usb_id({d.vendor_id, d.product_id}))
            out.push_back(usbfs_name({d.bus, d.address}));
    return out;
}

bool UsbHandles::is_cypress_bridge(const std::string& name) {
    const auto a = parse_usbfs_name(name);
    if (!a) return false;
    for (const auto& d : kernel_->usb_devices())
        if (d.bus == a->bus && d.address == a->address)
            return is_cypress_usb_id({d.vendor_id, d.product_id});
    return false;
}

LinuxUsbPipe::LinuxUsbPipe(std::shared_ptr<UsbHandles> handles) : handles_(std::move(handles)) {}

Handle LinuxUsbPipe::open(const std::string& name) {
    return handles_->open(name);
}

void LinuxUsbPipe::close(Handle handle) {
    handles_->close(handle);
}

BulkOutcome LinuxUsbPipe::bulk(Handle handle, std::uint8_t endpoint, Buf data,
                               unsigned timeout_ms) {
    linux_kernel::UsbDevice* d = handles_->device(handle);
    if (!d) return {EBADF, 0};
    // libusb takes the length as an int, so larger buffers are refused before the cast.
    if (data.size() > static_cast<std::size_t>(INT32_MAX)) return {EINVAL, 0};
    const int r = d->bulk_transfer(endpoint, data, timeout_ms);
    // A time-out gets its own outcome and reports 0 bytes, as the device returns no count with an
    // error.
    if (r == linux_kernel::usb_error::timeout) return {BulkOutcome::TIMED_OUT, 0};
    if (r < 0) return {usb_errno(r), 0};
    // A count beyond the buffer cannot be the kernel's; it is not believed.
    if (static_cast<std::size_t>(r) > data.size()) return {EIO, 0};
    return {0, static_cast<std::size_t>(r)};
}

int LinuxUsbPipe::control(Handle handle, const UsbSetup& setup, Buf data) {
    linux_kernel::UsbDevice* d = handles_->device(handle);
    if (!d) return EBADF;
    // The setup packet's length field is 16 bits, so a larger buffer cannot be described.
    if (data.size() > 0xFFFF) return EINVAL;
    const int r = d->control_transfer(setup.bmRequest, setup.bRequest, setup.wValue, setup.wIndex,
                                      data, setup.timeout_ms);
    if (r < 0) return usb_errno(r);
    // A device that answers fewer bytes than asked leaves the rest as the caller set it.
    return 0;
}

void LinuxUsbPipe::abort_pipe(Handle handle, std::uint8_t endpoint) {
    // libusb's time-out has already cancelled the transfer; what is left is the endpoint's halt
    // and data toggle on both sides.
    if (linux_kernel::UsbDevice* d = handles_->device(handle)) d->clear_halt(endpoint);
}

int LinuxUsbPipe::invalid_parameter() const {
    return EINVAL;
}

}  // namespace ssd::linux_platform
