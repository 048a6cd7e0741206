#include "disk/calls/bus_table.hpp"

#include <algorithm>
#include <array>

namespace ssd {

namespace {

// clang-format off
constexpr std::array<BusTraits, 7> TABLE{{
    //  type              text          family               shape            transport               controls               hot   tunnel retried extra
    {BusType::NVME,    bus::NVME,    DriveFamily::Nvme, CallShape::Nvme, TransportSlot::Nvme,    ControlsSlot::Nvme,    false, false, false, 40},
    {BusType::ASM236X, bus::ASM236X, DriveFamily::Nvme, CallShape::Nvme, TransportSlot::Asm236x, ControlsSlot::Asm236x, true,  true,  true,  40},
    {BusType::SCSI,    bus::SCSI,    DriveFamily::Sata, CallShape::Ata,  TransportSlot::Scsi,    ControlsSlot::None,    true,  false, false, 10},
    {BusType::USB,     bus::USB,     DriveFamily::Sata, CallShape::Ata,  TransportSlot::Scsi,    ControlsSlot::None,    true,  false, false, 10},
    {BusType::SATA,    bus::SATA,    DriveFamily::Sata, CallShape::Ata,  TransportSlot::Scsi,    ControlsSlot::None,    true,  false, false, 10},
    {BusType::IDE,     bus::IDE,     DriveFamily::Sata, CallShape::Ata,  TransportSlot::Ata,     ControlsSlot::None,    true,  false, false, 10},
    {BusType::CYPRESS, bus::CYPRESS, DriveFamily::Sata, CallShape::Ata,  TransportSlot::Cypress, ControlsSlot::Cypress, true,  false, false, 10},
}};
// clang-format on

constexpr bool rows_in_enum_order() {
    for (std::size_t i = 0; i < TABLE.size(); ++i)
        if (static_cast<std::size_t>(TABLE[i].type) != i) return false;
    return true;
}
static_assert(rows_in_enum_order(), "one row per bus, in the order of BusType");

constexpr std::array<const char*, 2> ASM236X_MODEL_TEXTS{"ORVAN", "ASM236X"};
// ASMedia's ASM2362 and ASM2364 (the USB 3.2 2x2 member of the same family, which answers the
// same command blocks).
constexpr std::array<UsbId, 2> ASM236X_USB_IDS{{{0x174C, 0x2362}, {0x174C, 0x2364}}};
// Cypress's USB-to-ATA bridges: the ISD-300 family (CY7C68300, CY7C68310, which the kernel's
// usb-storage also knows), and the EZ-USB FX2 under the CyUSB driver's default id, the board
// the bridge firmware runs on before it is given its own id.
constexpr std::array<UsbId, 3> CYPRESS_USB_IDS{
    {{0x04B4, 0x6830}, {0x04B4, 0x6831}, {0x04B4, 0x8613}}};

bool listed(std::span<const UsbId> table, UsbId id) {
    return std::any_of(table.begin(), table.end(), [&](const UsbId& known) {
        return known.vendor == id.vendor && known.product == id.product;
    });
}

}  // namespace

const BusTraits& traits(BusType bus) {
    return TABLE[static_cast<std::size_t>(bus)];
}

const char* bus_text(BusType bus) {
    return traits(bus).text;
}

std::optional<BusType> bus_from_text(std::string_view text) {
    for (const BusTraits& row : TABLE)
        if (text == row.text) return row.type;
    return std::nullopt;
}

std::span<const char* const> asm236x_model_texts() {
    return ASM236X_MODEL_TEXTS;
}

std::span<const UsbId> asm236x_usb_ids() {
    return ASM236X_USB_IDS;
}

bool is_asm236x_usb_id(UsbId id) {
    return listed(ASM236X_USB_IDS, id);
}

std::span<const UsbId> cypress_usb_ids() {
    return CYPRESS_USB_IDS;
}

bool is_cypress_usb_id(UsbId id) {
    return listed(CYPRESS_USB_IDS, id);
}

bool names_asm236x(std::string_view upper_text) {
    return std::any_of(ASM236X_MODEL_TEXTS.begin(), ASM236X_MODEL_TEXTS.end(),
                       [&](const char* t) { return upper_text.find(t) != std::string_view::npos; });
}

}  // namespace ssd
