#pragma once
// What the service personalities of both families share: the settings records of the self
// tests, the image checks and chunking of a burn, and the pin words.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/bytes.hpp"
#include "core/value.hpp"
#include "disk/projects/personality.hpp"
#include "disk/standard/log_records.hpp"

namespace ssd {

// The self-test request of run_diag: 128 little-endian 32-bit words, words 0 to 2 set to 1
// for "dram bist", "nor bist" and "nand bist". report_tool_error naming a missing or
// non-integer key, before anything is sent.
Bytes diag_request(const Record& setting);

// The MST configuration of set_mst from every key but "run", with the fixed limits.
// report_tool_error naming a missing key or a value out of its field's range.
MST_CFG mst_config(const Record& setting);
// "run" of the MST settings; report_tool_error when it is missing.
bool mst_run(const Record& setting);

// A burn's image, padded with zeros to `padded` bytes, sent in order in chunks of at most
// `chunk` bytes: send(offset, chunk bytes, last). Nothing is sent for an empty image, or one
// whose padded size has more 512-byte units than `max_units` (report_tool_error naming
// `what`). `progress` hears the bytes sent after each chunk.
template <typename Send>
void send_image_chunks(CBuf image, std::size_t padded, std::size_t chunk, std::uint64_t max_units,
                       const char* what, const BurnProgress& progress, Send&& send);

// report_tool_error unless the image has bytes and its padded size fits `max_units` units
// of 512 bytes.
void check_burn_image(std::size_t image_size, std::size_t padded, std::uint64_t max_units,
                      const char* what);

template <typename Send>
void send_image_chunks(CBuf image, std::size_t padded, std::size_t chunk, std::uint64_t max_units,
                       const char* what, const BurnProgress& progress, Send&& send) {
    check_burn_image(image.size(), padded, max_units, what);
    Bytes buffer;
    for (std::size_t pos = 0; pos < padded; pos += chunk) {
        const std::size_t n = std::min(chunk, padded - pos);
        buffer.assign(n, 0);
        if (pos < image.size()) {
            const std::size_t take = std::min(n, image.size() - pos);
            std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(pos), take, buffer.begin());
        }
        send(pos, Buf(buffer), pos + n == padded);
        if (progress) progress(pos + n, padded);
    }
}

// Little-endian 32-bit word `index` of a pin-word reply.
std::uint32_t pin_word_of(CBuf reply, std::size_t index);

}  // namespace ssd
