/*
 * Creates fresh temporary folders named prefix-pid-counter for the helpers of both platforms.
 */
#include "tests/support/process.hpp"

#include <atomic>
#include <stdexcept>

namespace ssd::test {

std::filesystem::path make_temp_dir(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto dir =
            std::filesystem::temp_directory_path() /
            (prefix + "-" + std::to_string(process_id()) + "-" + std::to_string(counter++));
        // create_directory returns false when the name already exists, so a leftover folder only
        // advances the counter; after 1000 names in use it gives up.
        if (std::filesystem::create_directory(dir)) return dir;
    }
    throw std::runtime_error("cannot create a temporary folder for " + prefix);
}

}  // namespace ssd::test
