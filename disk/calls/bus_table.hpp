#pragma once
// The buses the tool reaches drives on, and one row of traits per bus. Code above the
// platform switches on `BusType` (so -Wswitch names a forgotten bus) or reads the row; the
// bus texts appear only where the platform names a bus and where messages and reports print
// one. A new bus is a new enumerator, a new row and its transport.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ssd {

enum class BusType { NVME, ASM236X, SCSI, USB, SATA, IDE, CYPRESS };

// The firmware family a drive on the bus runs, and so the vendor command set it speaks.
enum class DriveFamily { Nvme, Sata };

// The call shape of the bus's transport, and so the standard command set bound over it.
enum class CallShape { Nvme, Ata };

// Which transport of the platform module set carries the bus.
enum class TransportSlot { Nvme, Asm236x, Scsi, Ata, Cypress };

// Which device controls of the platform module set address a device on the bus by name.
enum class ControlsSlot { None, Nvme, Asm236x, Cypress };

struct UsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

struct BusTraits {
    BusType type;
    // The bus type text: what the platform names, messages print and reports store.
    const char* text;
    DriveFamily family;
    CallShape shape;
    TransportSlot transport;
    ControlsSlot controls;
    // The drive leaves the bus when its firmware restarts and comes back by rescanning.
    bool hot_plug;
    // Vendor commands and the firmware download travel in the bridge's own tunnel, and the
    // bridge, not the drive, is reset after a download.
    bool tunnelled;
    // A platform error from the transport is retried (report_io_error) rather than final
    // (report_driver_error): the bridge drops commands while the drive settles.
    bool platform_errors_retried;
    // Seconds the upgrade waits on top of the format time after an extended download.
    unsigned upgrade_extra_wait_s;
};

const BusTraits& traits(BusType bus);

// The bus of a bus type text; nullopt for any text the table does not hold.
std::optional<BusType> bus_from_text(std::string_view text);

const char* bus_text(BusType bus);

// The texts in a device's model or name that mark the ASM236X bridge (compared in capitals).
std::span<const char* const> asm236x_model_texts();
// The USB vendor and product ids of the ASM236X bridge.
std::span<const UsbId> asm236x_usb_ids();
bool is_asm236x_usb_id(UsbId id);
// The USB vendor and product ids of the Cypress USB-to-ATA bridges the tool drives directly.
std::span<const UsbId> cypress_usb_ids();
bool is_cypress_usb_id(UsbId id);
// True when the upper-cased text names the bridge.
bool names_asm236x(std::string_view upper_text);

// The bus type texts, for the places that name a bus.
namespace bus {
inline constexpr const char* NVME = "NVME";
inline constexpr const char* ASM236X = "ASM236X";
inline constexpr const char* SCSI = "SCSI";
inline constexpr const char* USB = "USB";
inline constexpr const char* SATA = "SATA";
inline constexpr const char* IDE = "IDE";
inline constexpr const char* CYPRESS = "CYPRESS";
}  // namespace bus

}  // namespace ssd
