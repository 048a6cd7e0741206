/*
 * Assembles the Linux module set over one kernel. Each module is created here, stored in the
 * PlatformModules record as a raw pointer and also kept in the record's owned list. One UsbHandles
 * serves the device module and, through a single pipe, the Cypress transport and its controls.
 */
#include "disk/platform/cypress_transport.hpp"
#include "disk/platform/linux/asm236x_transport.hpp"
#include "disk/platform/linux/linux_platform.hpp"
#include "disk/platform/linux/nvme_transport.hpp"
#include "disk/platform/linux/scsi_pass_through.hpp"
#include "disk/platform/linux/usb_pipe.hpp"
#include "disk/platform/sat_transport.hpp"

namespace ssd::linux_platform {

namespace {
template <typename T>
T* own(PlatformModules& m, std::shared_ptr<T> p) {
    // The record keeps the shared pointer, so the raw pointer returned stays valid while the
    // record holds it.
    m.owned.push_back(p);
    return p.get();
}
}  // namespace

std::shared_ptr<PlatformModules> make_modules(std::shared_ptr<linux_kernel::Kernel> kernel) {
    auto m = std::make_shared<PlatformModules>();
    m->system = "Linux";
    auto usb = std::make_shared<UsbHandles>(kernel);
    m->device = own(*m, std::make_shared<LinuxDeviceModule>(kernel, usb));
    m->nvme = own(*m, std::make_shared<LinuxNvmeTransport>(kernel));
    m->asm236x = own(*m, std::make_shared<LinuxAsm236xTransport>(kernel));
    m->nvme_controls = own(*m, std::make_shared<LinuxNvmeControls>(kernel));
    m->asm236x_controls = own(*m, std::make_shared<LinuxAsm236xControls>(kernel));
    m->scsi =
        own(*m, std::make_shared<SatTransport>(std::make_shared<LinuxScsiPassThrough>(kernel)));
    // The Cypress transport and its controls share this pipe, and so see the handles the device
    // module opened by usbfs name.
    auto pipe = std::make_shared<LinuxUsbPipe>(usb);
    m->cypress = own(*m, std::make_shared<CypressTransport>(pipe));
    m->cypress_controls = own(*m, std::make_shared<CypressControls>(pipe));
    return m;
}

}  // namespace ssd::linux_platform
