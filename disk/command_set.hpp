#pragma once
// The interface that both command sets (NVMe and ATA) offer to the disk facade. An operation
// that a command set does not offer raises report_tool_error.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/value.hpp"
#include "disk/calls/errors.hpp"

namespace ssd {

struct ATA_TASKFILE;
class DiskDriver;

using ChunkSent = std::function<void(std::size_t sent)>;

class CommandSet {
  public:
    virtual ~CommandSet() = default;

    // Utility operations that the vendor sessions borrow.
    virtual std::size_t aligned(std::size_t size) const = 0;
    virtual std::string swap_word(Buf data) const = 0;

    virtual Record read_identify() = 0;
    // The SMART record: for NVMe the 4096-byte health record, for ATA the 512-byte table.
    virtual Bytes read_smart() = 0;
    // `sent`, when given, hears the bytes of the image sent after each chunk.
    virtual void download_microcode(CBuf image, const ChunkSent& sent = {}) = 0;
    virtual void read_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) = 0;
    virtual void write_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) = 0;
    virtual void ctrl_vendor(int cmd, int subcmd, std::uint64_t lba,
                             ATA_TASKFILE* taskfile = nullptr) = 0;

    // NVMe set only.
    virtual std::string read_namespace_identify() { throw not_offered("read_namespace_identify"); }
    virtual void power_down() { throw not_offered("power_down"); }
    virtual void reset() { throw not_offered("reset"); }
    virtual void relink() { throw not_offered("relink"); }
    // ATA set only.
    virtual void set_features(int feature) {
        (void)feature;
        throw not_offered("set_features");
    }
    virtual int secure_erase() { throw not_offered("secure_erase"); }

  protected:
    virtual const char* set_name() const = 0;
    report_tool_error not_offered(const char* op) const {
        return report_tool_error(std::string(op) + " is not offered by the " + set_name() +
                                 " command set");
    }
};

// The standard command set for the driver's bus: the NVMe set for the NVMe call shape, the ATA
// set for the ATA call shape. Built in disk/standard/, which owns both sets.
std::unique_ptr<CommandSet> bind_command_set(DiskDriver& driver);

}  // namespace ssd
