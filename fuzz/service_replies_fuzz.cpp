// The replies of drives that run a service image, shaped by the fuzzer over a lab drive (see
// fuzz/support/reply_lab.hpp): the identity the mode is told from, the pin words, DIAG_INFO and
// its die table, MST_INFO, the panic image. The first byte picks the image (the boot, loader,
// diagnostic, self-test and virgin images of both families); the drive is read by the service
// personality of its mode and by `ssdservice`'s reading actions on Linux or Windows. Promises:
// every read fails only with one of the error kinds, `ssdservice` exits 0 or 1 and prints no
// control character.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/support/reply_lab.hpp"

namespace {

using ssd::fuzz::Family;
using ssd::fuzz::ReplyLab;

std::vector<std::unique_ptr<ReplyLab>> service_labs() {
    struct Base {
        Family family;
        const char* scenario;
        const char* mode;
    };
    static const Base bases[] = {
        {Family::nvme, "boot", "boot"},          {Family::nvme, "loader", "loader"},
        {Family::nvme, "diag", "diag"},          {Family::nvme, "virgin", "virgin"},
        {Family::sata, "sata-boot", "boot"},     {Family::sata, "sata-loader", "loader"},
        {Family::sata, "sata-diag", "diag"},     {Family::sata, "sata-mst", "mst"},
        {Family::sata, "sata-virgin", "virgin"},
    };
    std::vector<std::unique_ptr<ReplyLab>> labs;
    for (const Base& b : bases)
        labs.push_back(std::make_unique<ReplyLab>(b.family, b.scenario, b.mode));
    return labs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto labs = service_labs();
    if (size == 0) return 0;
    labs[data[0] % labs.size()]->run(data + 1, size - 1);
    return 0;
}
