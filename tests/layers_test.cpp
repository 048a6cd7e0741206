// The layers of the tree, enforced: every quoted #include of a source file under core/,
// disk_utils/, disk/, cli/ and lab/ must name a file of its own layer or of a lower one.
// The table follows the design's layer table, lowest first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lab/tree_paths.hpp"

namespace {

namespace fs = std::filesystem;

struct Layer {
    const char* folder;  // the longest matching folder wins
    int rank;
};

// Folders of equal rank are siblings and may not include each other (the Linux and the
// Windows platform modules).
const Layer LAYERS[] = {
    {"core/", 0},
    {"disk_utils/", 1},
    {"disk/calls/", 2},
    {"disk/platform/", 3},
    {"disk/platform/linux/", 4},
    {"disk/platform/windows/", 4},
    {"disk/", 5},
    {"disk/standard/", 6},
    {"disk/projects/", 7},
    {"cli/", 8},
    {"lab/", 9},
};

std::optional<Layer> layer_of(const std::string& path) {
    std::optional<Layer> best;
    for (const Layer& l : LAYERS) {
        const std::string folder = l.folder;
        if (path.starts_with(folder) && (!best || folder.size() > std::string(best->folder).size()))
            best = l;
    }
    return best;
}

// The include lines of one file that reach a higher or a sibling layer.
std::vector<std::string> violations(const std::string& path, std::istream& in) {
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> out;
    const auto own = layer_of(path);
    if (!own) return out;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        const std::string target = m[1];
        const auto other = layer_of(target);
        if (!other) continue;
        const bool higher = other->rank > own->rank;
        const bool sibling = other->rank == own->rank && std::string(other->folder) != own->folder;
        if (higher || sibling)
            out.push_back(path + ":" + std::to_string(n) + ": " + own->folder + " includes " +
                          target + (higher ? ", a higher layer" : ", a sibling layer"));
    }
    return out;
}

TEST(Layers, RulesCatchAnUpwardOrSidewaysInclude) {
    struct Case {
        const char* file;
        const char* text;
        std::size_t found;
    };
    const Case cases[] = {
        {"core/text.cpp", "#include \"core/bytes.hpp\"\n#include <string>\n", 0},
        {"disk/platform/asm236x_cdb.cpp", "#include \"disk/calls/disk_cmd.hpp\"\n", 0},
        {"disk/platform/linux/sysfs.cpp", "#include \"disk/platform/platform.hpp\"\n", 0},
        {"cli/entry.cpp", "#include \"disk/projects/disk_user.hpp\"\n", 0},
        {"core/text.cpp", "#include \"disk/calls/errors.hpp\"\n", 1},
        {"disk/platform/linux/x.cpp", "  #  include \"disk/disk_driver.hpp\"\n", 1},
        {"disk/platform/linux/x.cpp", "#include \"disk/platform/windows/device_io.hpp\"\n", 1},
        {"disk/disk_base.cpp", "#include \"disk/standard/nvme_base.hpp\"\n", 1},
        {"cli/ssdfile/fwb_show.cpp", "#include \"lab/lab.hpp\"\n#include \"cli/x.hpp\"\n", 1},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(violations(c.file, in).size(), c.found) << c.file << ": " << c.text;
    }
}

TEST(Layers, NoSourceIncludesAHigherLayer) {
    const fs::path root = ssd::tree::source_dir();
    std::vector<std::string> found;
    std::size_t files = 0;
    for (const char* top : {"core", "disk_utils", "disk", "cli", "lab"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
            ++files;
            std::ifstream in(entry.path());
            const std::string rel = fs::relative(entry.path(), root).generic_string();
            for (auto& v : violations(rel, in))
                found.push_back(std::move(v));
        }
    }
    EXPECT_GT(files, 100u) << "the source folders were not found under " << root;
    std::string all;
    for (const auto& v : found)
        all += v + "\n";
    EXPECT_TRUE(found.empty()) << all;
}

}  // namespace
