// The map of the tree, checked against the tree: every repository path that the architecture,
// the decisions and the tests' guide name in code (a span between backticks or a line of a
// fenced block) must exist, so that a file moved or renamed cannot leave the documents pointing
// at nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lab/tree_paths.hpp"

namespace {

namespace fs = std::filesystem;

const char* const MAP_DOCUMENTS[] = {"docs/ARCHITECTURE.md", "docs/decisions.md",
                                     "tests/README.md"};

// The folders at the root of the tree, which a path in the documents starts with. build/ is
// made by the build (and holds another folder per preset) and .git is no part of the tree.
std::set<std::string> tree_top_folders(const fs::path& root) {
    std::set<std::string> tops;
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() && name != ".git" && name != "build") tops.insert(name);
    }
    return tops;
}

// The code of a document: each line of a fenced block, and each span between backticks in the
// text around them (a span may run over a line end).
std::vector<std::string> code_spans(std::istream& in) {
    std::vector<std::string> code;
    std::string line, prose;
    bool fenced = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            fenced = !fenced;
            continue;
        }
        if (fenced)
            code.push_back(line);
        else
            prose += line + "\n";
    }
    static const std::regex span("`([^`]+)`");
    for (std::sregex_iterator m(prose.begin(), prose.end(), span), end; m != end; ++m)
        code.push_back((*m)[1]);
    return code;
}

// The words of code that name a path of the tree: a top folder, a '/', and path characters
// only. What follows a ':' ("file.cpp:123", "file.cpp::function") is not part of the path;
// quotes and brackets around a word and punctuation after it are not either. A placeholder or a
// glob ("fuzz/corpus/<target>/", "lab/scenarios/*.json") names no one path and is not checked.
std::vector<std::string> paths_named(const std::string& code, const std::set<std::string>& tops) {
    static const std::regex path(R"(([A-Za-z0-9_.+-]+)(/[A-Za-z0-9_.+/-]*)(:.*)?)");
    std::vector<std::string> found;
    std::istringstream words(code);
    std::string word;
    while (words >> word) {
        const auto first = word.find_first_not_of("\"'([");
        const auto last = word.find_last_not_of("\"'),.;]");
        if (first == std::string::npos || last == std::string::npos || last < first) continue;
        word = word.substr(first, last - first + 1);
        std::smatch m;
        if (std::regex_match(word, m, path) && tops.count(m[1]))
            found.push_back(m[1].str() + m[2].str());
    }
    return found;
}

TEST(DocsPaths, EveryPathTheDocumentsNameExists) {
    const fs::path root = ssd::tree::source_dir();
    const std::set<std::string> tops = tree_top_folders(root);
    ASSERT_TRUE(tops.count("disk") && tops.count("lab")) << "the tree was not found at " << root;
    for (const char* document : MAP_DOCUMENTS) {
        SCOPED_TRACE(document);
        std::ifstream in(root / document);
        if (!in) {
            ADD_FAILURE() << document << " is missing";
            continue;
        }
        std::size_t named = 0;
        std::string missing;
        for (const std::string& code : code_spans(in)) {
            for (const std::string& p : paths_named(code, tops)) {
                ++named;
                if (!fs::exists(root / p)) missing += "  " + p + "\n";
            }
        }
        // A map that names no path at all has lost its paths to the reading above.
        EXPECT_GE(named, 10u) << document << " names almost no path of the tree";
        EXPECT_TRUE(missing.empty()) << document << " names paths that do not exist:\n" << missing;
    }
}

}  // namespace
