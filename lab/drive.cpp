#include "lab/drive.hpp"

#include <algorithm>
#include <stdexcept>

#include "lab/devices/nvme_records.hpp"
#include "lab/devices/sat_translator.hpp"

namespace ssd::lab {

namespace {

void default_text(std::string& field, const std::string& value) {
    if (field.empty()) field = value;
}

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Builds every record once so that a malformed scenario fails here, not inside a command.
void check_records(const DriveSpec& spec) {
    if (spec.ns.lba_formats.size() > 64)
        throw std::invalid_argument("drive " + spec.id + ": more than 64 LBA formats");
    Bytes page(kIdentifySize);
    build_identify_controller(spec.identity, page);
    build_identify_namespace(spec.ns, page);
    build_smart_log(spec.smart, page);
}

}  // namespace

DriveSpec with_defaults(DriveSpec spec, std::size_t index) {
    if (spec.id.empty()) spec.id = "drive" + std::to_string(index);
    auto& s = spec.scsi;
    auto& u = spec.usb;
    switch (spec.attach) {
        case Attach::nvme:
            default_text(s.vendor, "NVMe");
            default_text(s.product, trimmed(spec.identity.model).substr(0, 16));
            default_text(s.revision, trimmed(spec.identity.firmware_rev).substr(0, 4));
            break;
        case Attach::asm236x:
            default_text(s.vendor, "ASMT");
            default_text(s.product, "ORVAN12");
            default_text(s.revision, "0");
            if (!u.vendor_id) u.vendor_id = 0x174c;
            if (!u.product_id) u.product_id = 0x2362;
            default_text(u.manufacturer, "ASMedia");
            default_text(u.product, "ASM236X NVMe");
            if (!u.speed) u.speed = 10000;
            default_text(u.driver, "uas");
            break;
        case Attach::usb:
            default_text(s.vendor, "LAB");
            default_text(s.product, "USB DISK");
            default_text(s.revision, "1.00");
            if (!u.vendor_id) u.vendor_id = 0xabcd;
            if (!u.product_id) u.product_id = 0x1234;
            default_text(u.manufacturer, "LAB");
            default_text(u.product, "LAB USB DISK");
            if (!u.speed) u.speed = 5000;
            default_text(u.driver, "usb-storage");
            break;
        case Attach::sata:
        case Attach::ide: {
            // What libata's INQUIRY makes of the drive's identify data.
            if (!spec.ata) spec.ata = AtaSpec{};
            default_text(s.vendor, "ATA");
            default_text(s.product, spec.ata->model.substr(0, 16));
            const std::string fw = trimmed(spec.ata->firmware_rev);
            default_text(s.revision, fw.size() > 4 ? fw.substr(fw.size() - 4) : fw);
            default_text(s.serial, trimmed(spec.ata->serial));
            break;
        }
        case Attach::scsi:
            default_text(s.vendor, "LAB");
            default_text(s.product, "SCSI DISK");
            default_text(s.revision, "1.0");
            break;
        case Attach::cypress:
            // A Cypress CY7C68300 (AT2LP) USB-to-ATA bridge.
            if (!spec.ata) spec.ata = AtaSpec{};
            default_text(s.vendor, "Cypress");
            default_text(s.product, "USB-ATA bridge");
            default_text(s.revision, "0001");
            if (!u.vendor_id) u.vendor_id = 0x04b4;
            if (!u.product_id) u.product_id = 0x6830;
            default_text(u.manufacturer, "Cypress Semiconductor");
            default_text(u.product, "USB2.0 Storage Device");
            if (!u.speed) u.speed = 480;
            default_text(u.driver, "usb-storage");
            break;
    }
    default_text(s.serial, "LABDISK" + std::to_string(1000 + index));
    if (spec.attach == Attach::asm236x || spec.attach == Attach::usb ||
        spec.attach == Attach::cypress)
        default_text(u.serial, "LABUSB" + std::to_string(1000 + index));
    return spec;
}

LabDrive::LabDrive(DriveSpec spec, Placement placement)
    : spec_(std::move(spec)), placement_(std::move(placement)), faults_(spec_.faults) {
    const bool has_nvme = spec_.attach == Attach::nvme || spec_.attach == Attach::asm236x;
    if (has_nvme) {
        check_records(spec_);
        state_.identity = spec_.identity;
        state_.ns = spec_.ns;
        state_.smart = spec_.smart;
        std::unique_ptr<VendorFirmware> firmware;
        if (spec_.firmware) {
            auto family = std::make_unique<NvmeFamilyFirmware>(*spec_.firmware);
            family_ = family.get();
            firmware = std::move(family);
        } else {
            auto table = std::make_unique<TableFirmware>(spec_.vendor_table,
                                                         spec_.unknown_vendor_read_status);
            table_ = table.get();
            firmware = std::move(table);
        }
        nvme_ = std::make_unique<NvmeController>(state_, faults_, wire_, spec_.max_transfer,
                                                 std::move(firmware));
    }
    const auto& s = spec_.scsi;
    if (spec_.attach == Attach::asm236x) {
        auto bridge =
            std::make_unique<Asm236xBridge>(s, *nvme_, spec_.max_transfer, faults_, wire_);
        bridge_ = bridge.get();
        scsi_ = std::move(bridge);
    } else if (spec_.attach == Attach::cypress) {
        ata_ = std::make_unique<AtaDevice>(*spec_.ata, faults_, wire_, &cypress_leaves_);
        const auto& u = spec_.usb;
        cypress_ =
            std::make_unique<CypressBridge>(*ata_, UsbIds{u.vendor_id, u.product_id}, u.uid,
                                            faults_, wire_, cypress_leaves_, state_.leave_bus);
        // No kernel shows a SCSI face for it; the inert one keeps scsi() valid.
        scsi_ = std::make_unique<PlainScsiDisk>(s.vendor, s.product, s.revision, faults_, wire_);
    } else if (spec_.ata) {
        ata_ = std::make_unique<AtaDevice>(*spec_.ata, faults_, wire_, &state_.leave_bus);
        const std::optional<SatSense> own =
            host_translates() ? std::nullopt : std::optional<SatSense>(SatSense::descriptor);
        scsi_ = std::make_unique<SatTranslator>(*ata_, own, s.vendor, s.product, s.revision,
                                                faults_, wire_);
    } else {
        scsi_ = std::make_unique<PlainScsiDisk>(s.vendor, s.product, s.revision, faults_, wire_);
    }
}

VendorFirmware& LabDrive::firmware() {
    if (!nvme_) throw std::logic_error("drive " + spec_.id + " has no NVMe controller");
    return nvme_->firmware();
}

void LabDrive::set_firmware(std::unique_ptr<VendorFirmware> firmware) {
    if (!nvme_) throw std::logic_error("drive " + spec_.id + " has no NVMe controller");
    table_ = dynamic_cast<TableFirmware*>(firmware.get());
    family_ = dynamic_cast<NvmeFamilyFirmware*>(firmware.get());
    nvme_->set_firmware(std::move(firmware));
}

void LabDrive::leave_bus() {
    if (!present_) return;
    present_ = false;
    ++epoch_;
    rescans_left_.reset();
    Relocation::Returns r = spec_.relocation.returns;
    if (r == Relocation::Returns::by_attach)
        r = spec_.attach == Attach::nvme ? Relocation::Returns::at_restart
                                         : Relocation::Returns::after_rescans;
    if (r == Relocation::Returns::after_rescans)
        rescans_left_ = std::max(1u, spec_.relocation.rescans);
}

bool LabDrive::count_rescan() {
    if (dark_ || present_ || !rescans_left_) return false;
    return --*rescans_left_ == 0;
}

void LabDrive::come_back(Placement placement) {
    placement_ = std::move(placement);
    // A USB device that comes back enumerates afresh: its bridge restarts, the kernels bind
    // their drivers again and forget its settings.
    if (cypress_) cypress_->power_on();
    usb_host_ = UsbHostState{};
    present_ = true;
    ++epoch_;
    rescans_left_.reset();
}

void LabDrive::cut_power() {
    if (dark_) return;
    // A drive saving a new image starts again in the service image that can take one back.
    if (family_) family_->power_cut(state_);
    if (ata_ && ata_->firmware()) ata_->firmware()->power_cut(ata_->identity());
    dark_ = true;
    ++epoch_;
    rescans_left_.reset();
}

// What a drive keeps when it starts again, in one place (the list is in
// lab/firmware/drive_model.hpp).
void LabDrive::start(bool power_lost) {
    // NVMe: a controller reset. The download not yet committed is discarded and a committed
    // image (Firmware Commit) becomes the running one; the firmware restarts: the lock closes,
    // an open OPAL burn ends, an image its own state holds as committed activates.
    if (nvme_) nvme_->restart();
    if (family_) family_->restart(state_, power_lost);
    // ATA: a hard reset. A DOWNLOAD MICROCODE not yet whole is discarded; the firmware
    // restarts as above.
    if (ata_) ata_->restart(power_lost);
    // Either way the marks not flushed are lost only with the power (DriveModel::restart).
    // The drive comes up where it is: a departure the restart caused is not one.
    state_.leave_bus = false;
    cypress_leaves_ = false;
    // A USB device enumerates afresh.
    if (cypress_) cypress_->power_on();
    usb_host_ = UsbHostState{};
}

void LabDrive::host_boot() {
    if (dark_) return;
    start(false);
    present_ = true;
    rescans_left_.reset();
    ++epoch_;
}

}  // namespace ssd::lab
