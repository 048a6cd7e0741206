/*
 * Assembles the Windows module set. Every module and transport is built over the one shared
 * DeviceIo. PlatformModules receives raw pointers for use, plus shared pointers in `owned` that
 * keep the objects alive for as long as the set lives. The WinUsbPipe is shared by the Cypress
 * transport and its controls. The SCSI pass-through is held only by the SAT transport, so it lives
 * as long as that transport does. Only the NVMe transport receives `print`.
 */
#include "disk/platform/windows/windows_platform.hpp"

#include "disk/platform/cypress_transport.hpp"
#include "disk/platform/sat_transport.hpp"
#include "disk/platform/windows/asm236x_transport.hpp"
#include "disk/platform/windows/ata_transport.hpp"
#include "disk/platform/windows/cypress_pipe.hpp"
#include "disk/platform/windows/device_module.hpp"
#include "disk/platform/windows/nvme_transport.hpp"
#include "disk/platform/windows/scsi_pass_through.hpp"

namespace ssd::windows {

std::shared_ptr<PlatformModules> make_modules(std::shared_ptr<DeviceIo> io,
                                              std::shared_ptr<Services> services, LineSink print) {
    auto m = std::make_shared<PlatformModules>();
    m->system = "Windows";
    auto device = std::make_shared<WinDeviceModule>(io, std::move(services));
    auto nvme = std::make_shared<WinNvmeTransport>(io, std::move(print));
    auto asm236x = std::make_shared<WinAsm236xTransport>(io);
    auto asm236x_controls = std::make_shared<WinAsm236xControls>(io);
    m->device = device.get();
    m->nvme = nvme.get();
    m->asm236x = asm236x.get();
    m->asm236x_controls = asm236x_controls.get();
    auto sat = std::make_shared<SatTransport>(std::make_shared<WinScsiPassThrough>(io));
    auto ata = std::make_shared<WinAtaTransport>(io);
    m->scsi = sat.get();
    m->ata = ata.get();
    auto pipe = std::make_shared<WinUsbPipe>(io);
    auto cypress = std::make_shared<CypressTransport>(pipe);
    auto cypress_controls = std::make_shared<CypressControls>(pipe);
    m->cypress = cypress.get();
    m->cypress_controls = cypress_controls.get();
    // Each object whose raw pointer was stored above must appear here; otherwise its local shared
    // pointer would free it at return and leave that pointer dangling.
    m->owned = {device, nvme, asm236x, asm236x_controls, sat, ata, cypress, cypress_controls};
    return m;
}

}  // namespace ssd::windows
