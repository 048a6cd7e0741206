// The layers of the tree, enforced: every quoted #include of a source file under core/,
// disk_utils/, disk/, cli/ and lab/ must name a file of its own layer or of a lower one.
// The table follows the design's layer table, lowest first.
//
// The lab is the top layer but may not take whatever it likes from below: it decodes what the
// tool encodes with its own code, so that a misunderstanding of a record or command shared by
// tool and lab cannot pass unseen. It includes only the product files named in LAB_MAY_INCLUDE.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// The product files the lab may include, and why none of them encodes anything of the drive's
// interface for it. A file under `scope` only; `banned` names a product encoder that the
// allowed file also declares, which the lab must not use.
struct LabAllowance {
    const char* file;
    const char* scope;
    const char* why;
    const char* banned = nullptr;
};

const LabAllowance LAB_MAY_INCLUDE[] = {
    {"core/bytes.hpp", "lab/", "byte buffers and little-endian access"},
    {"core/os.hpp", "lab/", "the host: environment, files, processes"},
    {"core/clock.hpp", "lab/", "the clock the lab's waits and holds run on"},
    {"core/regular_file.hpp", "lab/", "bounded reads of scenario and state files"},
    {"core/memory_tuning.hpp", "lab/main.cpp", "the allocator settings of every program"},
    {"core/settings.hpp", "lab/", "the key settings file the drive's secrets come from"},
    {"core/lab_firmware_image.hpp", "lab/",
     "the lab's own image format, which no real drive speaks"},
    // The block cipher only: the lab's XTS (handshake.cpp) and ECB answers are its own.
    {"disk_utils/aes.hpp", "lab/", "the AES block cipher (OpenSSL)", "XTSAES"},
    {"disk/platform/linux/kernel.hpp", "lab/", "the kernel seam the lab implements"},
    {"disk/platform/windows/device_io.hpp", "lab/", "the Windows seam the lab implements"},
    // ssdlab runs the tool itself over the lab.
    {"cli/entry.hpp", "lab/ssdlab/", "the tool's entry, which ssdlab runs"},
    {"cli/console.hpp", "lab/ssdlab/", "the console the tool writes to"},
    {"cli/service/service.hpp", "lab/ssdlab/", "the service the tool runs as"},
    {"disk/projects/session.hpp", "lab/ssdlab/", "the session seam ssdlab hands the tool"},
    {"disk/platform/linux/linux_platform.hpp", "lab/ssdlab/", "the tool's Linux platform"},
    {"disk/platform/windows/windows_platform.hpp", "lab/ssdlab/", "the tool's Windows platform"},
};

// What one lab file takes from the product beyond LAB_MAY_INCLUDE.
std::vector<std::string> lab_violations(const std::string& path, const std::string& text) {
    static const std::regex include(R"re((^|\n)\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> out;
    if (!path.starts_with("lab/")) return out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), include);
         it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[2];
        const auto other = layer_of(target);
        if (!other || std::string(other->folder) == "lab/") continue;
        const LabAllowance* allowed = nullptr;
        for (const auto& a : LAB_MAY_INCLUDE)
            if (target == a.file && path.starts_with(a.scope)) allowed = &a;
        if (!allowed) {
            out.push_back(path + " includes " + target + ", which the lab may not take");
            continue;
        }
        if (allowed->banned &&
            std::regex_search(text, std::regex(std::string("\\b") + allowed->banned + "\\b")))
            out.push_back(path + " uses " + allowed->banned + " of " + target +
                          ", a product encoder");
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

TEST(Layers, TheLabTakesNoProductEncoder) {
    struct Case {
        const char* file;
        const char* text;
        std::size_t found;
    };
    const Case cases[] = {
        {"lab/drive.cpp", "#include \"core/bytes.hpp\"\n#include \"lab/drive.hpp\"\n", 0},
        {"lab/firmware/x.cpp", "#include \"disk_utils/aes.hpp\"\nAES a(k);\n", 0},
        {"lab/ssdlab/ssdlab.cpp", "#include \"cli/entry.hpp\"\n", 0},
        // An encoder of the tool's: the lab would agree with the tool by construction.
        {"lab/firmware/x.cpp", "#include \"disk/projects/ov_user.hpp\"\n", 1},
        {"lab/devices/x.cpp", "  #  include \"disk/standard/nvme_base.hpp\"\n", 1},
        {"lab/firmware/x.cpp", "#include \"disk_utils/aes.hpp\"\nXTSAES x(k, t);\n", 1},
        // The tool's entry belongs to ssdlab, not to the drive.
        {"lab/drive.cpp", "#include \"cli/entry.hpp\"\n", 1},
        {"lab/main.cpp", "#include \"core/memory_tuning.hpp\"\n", 0},
        {"lab/drive.cpp", "#include \"core/memory_tuning.hpp\"\n", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lab_violations(c.file, c.text).size(), c.found) << c.file << ": " << c.text;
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
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            const std::string rel = fs::relative(entry.path(), root).generic_string();
            std::istringstream lines(text);
            for (auto& v : violations(rel, lines))
                found.push_back(std::move(v));
            for (auto& v : lab_violations(rel, text))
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
