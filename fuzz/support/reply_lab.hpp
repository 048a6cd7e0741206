#pragma once
// A lab drive of one firmware family whose replies come from the fuzzer, read by the tool's
// real stack (platform modules of Linux or Windows, transports, command set, vendor session)
// and collected into a report as `analysis` does.
//
// The input lays raw bytes over the drive's own replies: over any vendor read that a clean
// analysis makes (found by running one at start and reading the drive's wire log), over
// Identify, the namespace and SMART records, and, on the SATA family, over the LBA registers
// that its vendor controls answer with. Replies the input does not touch stay the drive's
// own, so a short input already reaches deep into the readers. The service images' replies
// (identity, pin words, DIAG_INFO, MST_INFO, the panic image) are read the same way by the
// service personalities and `ssdservice`.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lab/scenario.hpp"

namespace ssd::fuzz {

enum class Family { nvme, sata };

class ReplyLab {
  public:
    // The worn drive of the family (a little smaller), read by `analysis`.
    explicit ReplyLab(Family family);
    // The built-in scenario `scenario`, whose drive runs the service image `mode` ("boot",
    // "loader", "diag", "mst" or "virgin"), read by the service personality of that mode and by
    // `ssdservice`'s reading actions.
    ReplyLab(Family family, const std::string& scenario, const std::string& mode);

    // One analysis over a drive shaped by `data`. A finding aborts.
    void run(const std::uint8_t* data, std::size_t size) const;

    // A (code, sub-command) pair of a vendor command that the analysis sends.
    struct VendorKey {
        std::uint8_t code = 0;
        std::uint8_t sub = 0;
        bool read = true;  // else a control, answered in the LBA registers (SATA family)
    };
    const std::vector<VendorKey>& keys() const { return keys_; }

  private:
    lab::Scenario shaped(const std::uint8_t* data, std::size_t size, bool& windows) const;

    void discover();

    Family family_;
    std::string mode_;  // empty: the analysis
    lab::Scenario base_;
    std::vector<VendorKey> keys_;
};

}  // namespace ssd::fuzz
