#pragma once
// The personalities the mode factories build: one per firmware family and firmware mode.
// Every personality owns the facade it was built on, and offers the operations of the image
// the drive runs; an operation it does not offer raises report_tool_error naming the
// personality and what it offers, before anything is sent.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "disk/disk_base.hpp"
#include "disk/standard/log_records.hpp"

namespace ssd {

// Told the bytes of an image sent so far and the image's size after padding, after each
// chunk the drive took.
using BurnProgress = std::function<void(std::size_t sent, std::size_t total)>;

class Personality {
  public:
    virtual ~Personality() = default;
    virtual DiskBase& base() = 0;
    // "OvBoot", "MxTest"...
    virtual const char* name() const = 0;
    // The operations offered besides read_identify, in the order of the personality's table.
    virtual std::vector<std::string> operations() const = 0;
    bool offers(std::string_view operation) const;

    virtual Record read_identify() { return base().read_identify(); }
    virtual std::optional<std::string> get_port_name() { throw not_offered("get_port_name"); }
    virtual void write_identify(const std::string& target, const std::string& text);
    // Type "opal", "loader", "userb" or any other (the firmware).
    virtual void burn_firmware(CBuf image, const std::string& type,
                               const BurnProgress& progress = {});
    virtual void burn_opal(CBuf image, const BurnProgress& progress = {});
    // "*" or "firmwares"; other names send nothing (MxTest still cleans its files up).
    virtual void delete_file(const std::string& name);
    virtual void low_level_format(bool keep = false);
    virtual void reboot() { throw not_offered("reboot"); }
    virtual std::uint32_t check_virgin_pin() { throw not_offered("check_virgin_pin"); }
    virtual std::uint32_t check_vendor_pin() { throw not_offered("check_vendor_pin"); }
    // Keys "dram bist", "nor bist", "nand bist" (integers: 0 false, anything else true).
    virtual void run_diag(const Record& setting);
    virtual DIAG_INFO check_diag() { throw not_offered("check_diag"); }
    // Keys "nand bist", "nand cycles", "slc number" (optional; an integer or its decimal
    // text), "dram bist", "dram cycles", "copy task", "run".
    virtual void set_mst(const Record& setting);
    virtual MST_INFO check_mst() { throw not_offered("check_mst"); }
    // nullopt when the drive holds no panic.
    virtual std::optional<std::string> read_panic_log() { throw not_offered("read_panic_log"); }

  protected:
    report_tool_error not_offered(std::string_view operation) const;
};

// The virgin personalities classify the mode a drive is in. They unlock nothing and send no
// lock when destroyed.
class VirginPersonality : public Personality {
  public:
    std::vector<std::string> operations() const override { return {"disk_type"}; }
    // "user", "virgin", "boot", "loader", "diag", "mst" (SATA family only) or "Unknown".
    virtual std::string disk_type() = 0;
};

// The virgin probe of the SATA family did not reach the drive: the host's ATA translation
// kept SET FEATURES 03h to itself, so whether the drive is virgin cannot be told here.
class virgin_probe_unreachable : public report_tool_error {
  public:
    using report_tool_error::report_tool_error;
};

}  // namespace ssd
