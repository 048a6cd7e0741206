#pragma once
// The SATA-family drive firmware behind ATA vendor command 0xFF, written from the drive's side
// of the vendor protocol. The ATA drive decodes the task file and hands the firmware the
// vendor command: code from feature bits 15:8, sub-command from bits 7:0, the 48-bit lba, the
// length from the count (512-byte units) and the kind from the data phase.
//
// Unlock: a read of 0x2E hands out a fresh random 512-byte challenge; a 512-byte write of 0x2F
// at lba 3 unlocks the vendor command set when it is the AES-256-ECB encryption (each 16-byte
// block by itself) of that challenge under the drive's key (each challenge answers one
// response); a write of 0x2F at lba 0 locks again. While locked every other vendor command is
// aborted (ERR, ABRT).
//
// Service images accept a few vendor commands without an unlock and abort every other one (the
// lock probe too, which tells them from user firmware); all but virgin complete SET FEATURES.
//   boot:   SET_DEVICE_INFO 0x07 sub 0-2 (512 bytes), BURN_FIRMWARE 0x02 sub 1 4 5 7,
//           DELETE_FILE 0x04 sub 0 1 7 9 13, LOW_LEVEL_FORMAT 0x09, REBOOT 0x03,
//           INTERNEL_VERSION 0x01 sub 11 (pin words)
//   loader: LOW_LEVEL_FORMAT, PANIC_INFO 0x13, INTERNEL_VERSION sub 11
//   diag:   TEST_DETAILS 0x11 write sub 1 (a 512-byte request), read sub 2 (DIAG_INFO), REBOOT
//   mst:    TEST_CONFIG 0x10 sub 0 (MST_CFG, 512 bytes), TEST_CONTROL 0x12 sub 3 start / 4 clean
//           up, TEST_DETAILS read sub 0 (MST_INFO), DELETE_FILE, REBOOT
// A burn comes in chunks of up to 64 KiB in whole sectors; lba bits 0-25 are the 512-byte
// units before the chunk and bit 26 marks the last one. A chunk at 0 begins a burn (dropping an
// open one of the same sub-command), any other must continue the open burn exactly; a chunk of
// another sub-command while a burn is open is aborted. The last chunk stores the whole image.
//
// State: the IDENTIFY strings live in the ATA drive (SET DEVICE INFO changes them); the rest
// is here: firmware version, bad-block tables, P/E counts and the build text in drive memory,
// the event log, the panic image, ECC counts, health, switches.
//
// Firmware download: the ATA drive assembles DOWNLOAD MICROCODE segments and asks the firmware
// after each one whether the image is whole. A lab image is whole when all its bytes are
// there; any other image when a segment shorter than 128 blocks arrives. Then the firmware
// activates it, relocks and leaves the bus; the lab applies the drive's relocation rules.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/settings.hpp"
#include "lab/firmware/drive_model.hpp"
#include "lab/firmware/sata_firmware_scenario.hpp"
#include "lab/firmware/service_records.hpp"

namespace ssd::lab {

// The strings IDENTIFY DEVICE reports, as the drive keeps them (without padding).
struct AtaIdentity {
    std::string serial;        // words 10-19
    std::string firmware_rev;  // words 23-26: the tool's product version
    std::string model;         // words 27-46
};

// What the firmware reaches of the drive it runs in.
struct SataHost {
    AtaIdentity& identity;
    bool& leave_bus;  // set to drop off the bus after the command
};

struct SataCommand {
    std::uint8_t code = 0;
    std::uint8_t sub = 0;
    std::uint64_t lba = 0;  // 48 bits
};

// How the firmware ends a vendor command: completed or aborted, and a value for the LBA
// registers when it answers there.
struct SataAnswer {
    bool ok = true;
    std::optional<std::uint64_t> lba;
    static SataAnswer aborted() { return SataAnswer{false, std::nullopt}; }
};

// What the SATA-family firmware keeps beyond what both families keep, and so what a saved lab
// state keeps.
struct SataFirmwareState : DriveModelState {
    std::optional<std::uint64_t> speed;  // the last set_speed

    // What the service images took beyond the common record.
    std::optional<Burn> open_burn;   // a burn whose last chunk has not come
    std::vector<Bytes> mst_configs;  // MST_CFG records as received
    unsigned mst_starts = 0;
    unsigned mst_clean_ups = 0;
    unsigned mst_polls = 0;  // MST_INFO reads since the last start
};

// The last whole image burned under `sub`; null when there is none.
const Burn* stored_burn(const SataFirmwareState& state, std::uint8_t sub);

class SataFamilyFirmware {
  public:
    // std::invalid_argument when the description does not fit (a table past its record, drive
    // memory regions that overlap...).
    explicit SataFamilyFirmware(SataFirmwareSpec spec);

    // Vendor command 0xFF. `data` is the transfer (count x 512 bytes) for a read or a write,
    // empty for a control; a read fills all of it when it completes.
    SataAnswer read(SataHost& host, const SataCommand& cmd, Buf data);
    SataAnswer write(SataHost& host, const SataCommand& cmd, CBuf data);
    SataAnswer control(SataHost& host, const SataCommand& cmd);
    // SET FEATURES: false aborts it.
    bool set_features(std::uint16_t feature) const;

    enum class Download { more, activated, refused };
    // After each DOWNLOAD MICROCODE segment: `image` is what arrived so far (block offsets),
    // `blocks` the size of the segment that just came.
    Download downloaded(SataHost& host, CBuf image, std::uint32_t blocks);

    // The firmware starts again (LabDrive::start): relocked, an open burn ended; the marks not
    // flushed are lost when `power_lost`.
    void restart(bool power_lost);
    // The power goes now. During the save of a new image the drive will start in its boot
    // image, which can take a firmware back (a burn, then a reboot runs it).
    void power_cut(AtaIdentity& identity);

    const SataFirmwareSpec& spec() const { return spec_; }
    const SataFirmwareState& state() const { return state_; }
    // Replaces the changeable state (a saved lab state); std::invalid_argument when it does
    // not fit the drive (a P/E table of another size).
    void restore(SataFirmwareState state);

    bool unlocked() const { return model_.unlocked(); }
    const FirmwareStats& stats() const { return model_.stats(); }
    const std::vector<MarkRecord>& marks() const { return model_.marks(); }
    // The images activated since the lab started, in order.
    const std::vector<Bytes>& activated_images() const { return images_; }
    // A key other than the lab's (tests); by default it is read at the first response.
    void set_key(Secret key) { key_ = std::move(key); }

  private:
    SataAnswer serve_read(const SataCommand& cmd, Buf out);
    SataAnswer service_read(const SataCommand& cmd, Buf out);
    SataAnswer service_write(SataHost& host, const SataCommand& cmd, CBuf data);
    SataAnswer service_control(SataHost& host, const SataCommand& cmd);
    SataAnswer burn(const SataCommand& cmd, CBuf data);
    void reboot(SataHost& host);
    SataAnswer serve_control(SataHost& host, const SataCommand& cmd);
    SataAnswer unlock_request(const SataCommand& cmd, CBuf data);
    SataAnswer set_device_info(SataHost& host, const SataCommand& cmd, CBuf data);
    bool has_diag_report() const;
    std::string report_text() const;
    std::optional<std::uint64_t> register_override(const SataCommand& cmd) const;

    SataFirmwareSpec spec_;
    SataFirmwareState state_;
    DriveModel model_;
    Bytes event_log_;
    std::string build_text_;
    std::optional<Secret> key_;
    std::vector<Bytes> images_;
};

}  // namespace ssd::lab
