// The report page as a person sees it: the page of a worn lab drive of each family, written by
// ssdfile vda html and rendered by headless Chromium. The screenshot of each is kept in
// <build>/artifacts/report-page-<family>.png, so that a change in the picture can be looked at.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "lab/tree_paths.hpp"
#include "tests/e2e/e2e_support.hpp"

namespace ssd::e2e {
namespace {

namespace fs = std::filesystem;

// Debian's chromium, from the PATH.
std::optional<fs::path> chromium() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    std::size_t from = 0;
    while (from <= dirs.size()) {
        std::size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(from, to - from)) / "chromium";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return std::nullopt;
}

// Runs headless Chromium on the page with `extra` arguments; every run has a profile of its
// own and keeps Chromium's own background traffic (updates, sign-in) switched off, so that the
// network log holds what the page asked for.
test::ProgramResult render(const fs::path& browser, const fs::path& page, const fs::path& dir,
                           std::vector<std::string> extra) {
    std::vector<std::string> args{"--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--hide-scrollbars",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--disable-default-apps",
                                  "--user-data-dir=" + (dir / "profile").string(),
                                  "--window-size=1100,1600"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("file://" + fs::absolute(page).string());
    return test::run_program(browser.string(), args, "", dir.string());
}

// The requests that the page itself started, from Chromium's network log: Chromium's own
// requests carry no origin, a page's carry its own (a file page's is "null").
std::vector<std::string> page_requests(const fs::path& net_log) {
    std::ifstream in(net_log);
    const nlohmann::json log = nlohmann::json::parse(in);
    int start_job = -1;
    for (const auto& [name, id] : log["constants"]["logEventTypes"].items())
        if (name == "URL_REQUEST_START_JOB") start_job = id.get<int>();
    EXPECT_NE(start_job, -1);
    std::vector<std::string> urls;
    for (const auto& event : log["events"]) {
        if (event.value("type", -2) != start_job || !event.contains("params")) continue;
        const auto& p = event["params"];
        if (p.contains("url") && p.contains("initiator") && p["initiator"] != "not an origin")
            urls.push_back(p["url"].get<std::string>());
    }
    return urls;
}

struct Screenshot {
    unsigned width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

Screenshot read_png(const fs::path& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return {};
    image.format = PNG_FORMAT_RGBA;
    Screenshot s{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, s.rgba.data(), 0, nullptr)) return {};
    return s;
}

std::size_t count_matches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

class ReportPage : public ::testing::Test {
  protected:
    void SetUp() override {
        browser = chromium();
        if (browser) return;
        // The test command installs it; only a developer's quick run may lack it.
        if (std::getenv("CI")) FAIL() << "chromium is not installed (scripts/setup.sh --page)";
        GTEST_SKIP() << "chromium is not installed (scripts/setup.sh --page)";
    }
    std::optional<fs::path> browser;
};

TEST_F(ReportPage, TheNetworkCheckSeesARequestFromAPage) {
    // The check below must be able to fail: a page that does fetch something is caught.
    WorkDir dir;
    const fs::path page = dir.path() / "fetching.html";
    std::ofstream(page) << "<!DOCTYPE html><title>x</title><img src=\"http://127.0.0.1:9/x.png\">";
    const test::ProgramResult r =
        render(*browser, page, dir.path(),
               {"--log-net-log=" + (dir.path() / "net.json").string(), "--dump-dom"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(page_requests(dir.path() / "net.json"),
              std::vector<std::string>{"http://127.0.0.1:9/x.png"});
}

struct Family {
    const char* name;
    const char* scenario;
    const char* device;
};

class ReportPageOf : public ReportPage, public ::testing::WithParamInterface<Family> {};

TEST_P(ReportPageOf, WornDriveIsDrawnAndFetchesNothing) {
    const Family& f = GetParam();
    WorkDir dir;
    const test::ProgramResult analysis =
        ssdlab({"--scenario", f.scenario, f.device, "analysis"}, dir.path());
    ASSERT_EQ(analysis.status, 0) << analysis.out << analysis.err;
    const auto found = reports(dir.path());
    ASSERT_EQ(found.size(), 1u);
    const fs::path page = dir.path() / "page.html";
    const test::ProgramResult html =
        ssdfile({"vda", "html", found.front().string(), "-o", page.string()}, dir.path());
    ASSERT_EQ(html.status, 0) << html.err;

    // The DOM as Chromium built it: the pictures' marks counted. The worn drives have 20
    // factory and 37 grown bad blocks on 8 dies of 2 planes, 128 blocks a plane, none sharing
    // a pixel; their P/E counts run from 2400 to 2950, 12 to a bin.
    const fs::path net_log = dir.path() / "net.json";
    const test::ProgramResult dom =
        render(*browser, page, dir.path(), {"--log-net-log=" + net_log.string(), "--dump-dom"});
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_EQ(count_matches(dom.out, "<svg id=\"pec-histogram\""), 1u);
    EXPECT_EQ(count_matches(dom.out, "<rect class=\"bin\""), 46u);
    EXPECT_EQ(count_matches(dom.out, "<line class=\"mark (min|avg|max)\""), 3u);
    EXPECT_EQ(count_matches(dom.out, "<g class=\"plane\">"), 16u);
    EXPECT_EQ(count_matches(dom.out, "<rect class=\"factory\""), 20u);
    EXPECT_EQ(count_matches(dom.out, "<rect class=\"grown\""), 37u);
    EXPECT_GT(count_matches(dom.out, "<rect class=\"event\""), 100u);
    EXPECT_EQ(page_requests(net_log), std::vector<std::string>{});

    // The picture: not blank, and the grown bad blocks' red is on it.
    const fs::path shot = dir.path() / "shot.png";
    const test::ProgramResult screenshot =
        render(*browser, page, dir.path(), {"--screenshot=" + shot.string()});
    ASSERT_EQ(screenshot.status, 0) << screenshot.err;
    const Screenshot s = read_png(shot);
    ASSERT_EQ(s.width, 1100u);
    ASSERT_EQ(s.height, 1600u);
    std::size_t inked = 0, red = 0;
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 3 < s.rgba.size(); i += 4) {
        const int r = s.rgba[i], g = s.rgba[i + 1], b = s.rgba[i + 2];
        if (r < 240 || g < 240 || b < 240) ++inked;
        if (std::abs(r - 0xb3) < 12 && std::abs(g - 0x26) < 12 && std::abs(b - 0x1e) < 12) ++red;
        colours.insert(static_cast<std::uint32_t>(r << 16 | g << 8 | b));
    }
    const std::size_t pixels = s.rgba.size() / 4;
    EXPECT_GT(inked, pixels / 20) << "the page looks blank";
    EXPECT_GT(red, 500u);
    EXPECT_GT(colours.size(), 50u);

    const fs::path artifacts = fs::path(ssd::tree::binary_dir()) / "artifacts";
    fs::create_directories(artifacts);
    fs::copy_file(shot, artifacts / (std::string("report-page-") + f.name + ".png"),
                  fs::copy_options::overwrite_existing);
}

INSTANTIATE_TEST_SUITE_P(Families, ReportPageOf,
                         ::testing::Values(Family{"nvme", "worn", "/dev/nvme0"},
                                           Family{"sata", "sata-worn", "/dev/sdb"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ssd::e2e
