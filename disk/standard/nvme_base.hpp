#pragma once
// The NVMe command set, for drives on bus NVME (native) and ASM236X (behind the USB bridge).
// It turns the drive operations into NVMe-shaped calls of the transport driver; behind the
// bridge it builds the 64-byte NVMe command itself and drives the bridge's three-step tunnel.
#include <cstddef>
#include <cstdint>
#include <string>

#include "disk/calls/call_records.hpp"
#include "disk/command_set.hpp"
#include "disk/disk_driver.hpp"

namespace ssd {

class NvmeBase : public CommandSet {
  public:
    // Firmware chunks, and every variable-length vendor read, go in pages of this size.
    static constexpr std::size_t PAGE = 4096;
    // The device error of a firmware chunk or commit that the drive behind the bridge refused:
    // the code the native Linux transport gives a drive's refusal.
    static constexpr int DRIVE_REFUSED = -2;

    // Keeps a reference to `driver`, which must outlive the command set.
    explicit NvmeBase(DiskDriver& driver) : driver_(driver) {}

    // The smallest multiple of PAGE not below `size`.
    std::size_t aligned(std::size_t size) const override;
    // Swaps the bytes of every 16-bit pair of `data` in place, decodes strict UTF-8 and strips
    // spaces and NULs from both ends.
    std::string swap_word(Buf data) const override;

    // Keys "serial number", "product version", "model name", "support vpd", "CAPACITY".
    Record read_identify() override;
    // The namespace size in decimal gigabytes, or "" on any failure.
    std::string read_namespace_identify() override;
    // The 4096-byte NVME_STANDARD_SMART_STRUCT.
    Bytes read_smart() override;

    void power_down() override;
    // Acts only behind the bridge; on NVME nothing is sent.
    void reset() override;
    void relink() override;

    void download_microcode(CBuf image, const ChunkSent& sent = {}) override;

    void read_sector(std::uint64_t lba, Buf data);
    void write_sector(std::uint64_t lba, Buf data);

    void read_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) override;
    void write_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) override;
    // `taskfile` exists for the shape shared with the ATA set and is ignored.
    void ctrl_vendor(int cmd, int subcmd, std::uint64_t lba,
                     ATA_TASKFILE* taskfile = nullptr) override;

  protected:
    const char* set_name() const override { return "NVMe"; }

  private:
    bool behind_bridge() const;
    void vendor(int opcode, int cmd, int subcmd, std::uint64_t lba, Buf data, int flag);
    // One NVMe admin command through the bridge: command, data, completion. `feature` is the
    // direction code the bridge expects in all three steps. Returns the completion's status
    // field, or 0 when the bridge returned no completion.
    std::uint16_t tunnel(NVME_COMMAND command, int feature, Buf data, int flag);
    void download_tunnelled(CBuf image, const ChunkSent& sent);
    void download_native(CBuf image, bool mark_last, const ChunkSent& sent);

    DiskDriver& driver_;
};

}  // namespace ssd
