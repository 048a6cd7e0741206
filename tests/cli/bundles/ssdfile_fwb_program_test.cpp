// The built ssdfile program: fwb pack and fwb show, and bundles it makes read by the gathering.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "cli/bundles/gather.hpp"
#include "cli/ssdfile/sha256.hpp"
#include "tests/cli/bundles/bundle_fixture.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/run_program.hpp"

namespace ssd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// SHA-256 hex that show must report for BOARD-B's three-byte image, checked in both the text
// output and the JSON "image sha256".
const std::string ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Runs the built ssdfile with empty input and SSDFIELD_KEYS pointing at a key settings file, the
// lab keys by default, so a test can pass another key file or a missing path to provoke key
// errors.
test::ProgramResult ssdfile(const std::vector<std::string>& args,
                            const std::string& keys = test::lab_keys_path()) {
    return test::run_program(test::built_program("ssdfile"), args, "", "",
                             {"SSDFIELD_KEYS=" + keys});
}

// Writes two digits per byte, high nibble first; e.g. 0x3A gives "3a" or "3A". Output is searched
// in both cases so a leaked key is caught whichever case it would be printed in.
std::string hex(CBuf b, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for (auto v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// The stream is a temporary, so the text is flushed and the file closed before the call returns.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Fixture with a 100 KiB random image beside the manifest, a three-byte image in another folder,
// and a manifest naming two records for the tests to pack.
class SsdfileFwb : public ::testing::Test {
  protected:
    void SetUp() override {
        // 100 * 1024 = 102400 bytes, the size show is expected to report for BOARD-A.
        big = test::random_bytes(100 * 1024, 3);
        test::write_raw(t / "m/big.bin", big);
        test::write_raw(t / "elsewhere/abc.bin", Bytes{'a', 'b', 'c'});
        // BOARD-A names its image relative to the manifest and has an incompatibility list, one
        // range with empty bounds, plus a lab firmware version. BOARD-B uses an absolute path
        // elsewhere, has no list, and its file version "7" is shorter than eight characters. The
        // key spelling "incompatilble files" is the one show is expected to echo back.
        manifest = {
            {"version", "0.0.1"},
            {"note", "kept as written"},
            {"files", json::array({{{"file name", "BOARD-A"},
                                    {"product version", "1.2"},
                                    {"file version", "1.2.0"},
                                    {"incompatilble files",
                                     json::array({{{"from", ""}, {"to", ""}},
                                                  {{"from", "00000000"}, {"to", "FFFFFFFF"}}})},
                                    {"image", "big.bin"},
                                    {"lab firmware version", "LABFW002"}},
                                   {{"file name", "BOARD-B"},
                                    {"product version", "2.0"},
                                    {"file version", "7"},
                                    {"image", (t / "elsewhere/abc.bin").string()}}})}};
        write_text(t / "m/manifest.json", manifest.dump(2));
        // The bundle folder exists before packing, so gathering always has a folder to scan.
        fs::create_directories(t / "fwb");
    }

    test::TempFolder t;
    Bytes big;
    json manifest;
};

TEST_F(SsdfileFwb, PackThenGatherGivesTheSameImagesAndFields) {
    const auto r = ssdfile(
        {"fwb", "pack", (t / "m/manifest.json").string(), "-o", (t / "fwb/out.fwb").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // pack reports the record count on stdout.
    EXPECT_NE(r.out.find("2 records"), std::string::npos);
    // A successful pack leaves no ".partial" working file behind.
    EXPECT_FALSE(fs::exists(t / "fwb/out.fwb.partial"));

    // Gathering uses the lab bundle key directly; it must match the key pack took from the lab key
    // file for the records to decode.
    const auto g = gather_firmware_records(t / "fwb", test::lab_fwb_key());
    EXPECT_FALSE(g.failure);
    ASSERT_EQ(g.records.size(), 2u);
    const FirmwareRecord& a = g.records.at("BOARD-A");
    EXPECT_EQ(a.product_version(), "1.2");
    EXPECT_EQ(a.file_version(), "1.2.0");
    // The range with empty bounds survives packing as RangeRule{"", ""}.
    EXPECT_EQ(a.incompatible_files(), (std::vector<RangeRule>{{"", ""}, {"00000000", "FFFFFFFF"}}));
    EXPECT_EQ(a.decode_image(), big);
    EXPECT_EQ(g.records.at("BOARD-B").decode_image(), (Bytes{'a', 'b', 'c'}));
    // A record packed without an incompatibility list reads back as null JSON, not an empty array.
    EXPECT_TRUE(g.records.at("BOARD-B").incompatible_files_json().is_null());
}

TEST_F(SsdfileFwb, LabImageCarriesTheHeader) {
    ASSERT_EQ(ssdfile({"fwb", "pack", (t / "m/manifest.json").string(), "-o",
                       (t / "fwb/lab.fwb").string(), "--lab-image"})
                  .status,
              0);
    const auto g = gather_firmware_records(t / "fwb", test::lab_fwb_key());
    ASSERT_EQ(g.records.size(), 2u);
    // Checks the lab header byte by byte: an 8-byte magic, the version padded with NUL bytes to 8,
    // a little-endian 64-bit payload length at offset 16, then the payload from offset 24. For
    // BOARD-B that is "7" plus seven NULs, length 3, total 27 bytes.
    const auto check = [](const Bytes& image, const std::string& version, const Bytes& payload) {
        ASSERT_EQ(image.size(), 24 + payload.size());
        EXPECT_EQ(std::string(image.begin(), image.begin() + 8), "SSDLABFW");
        std::string v(image.begin() + 8, image.begin() + 16);
        EXPECT_EQ(v, version + std::string(8 - version.size(), '\0'));
        EXPECT_EQ(get_le<std::uint64_t>(image, 16), payload.size());
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), image.begin() + 24));
    };
    check(g.records.at("BOARD-A").decode_image(), "LABFW002", big);
    // BOARD-B has no lab firmware version, so its header carries its file version "7".
    check(g.records.at("BOARD-B").decode_image(), "7", Bytes{'a', 'b', 'c'});

    const auto shown = ssdfile({"fwb", "show", (t / "fwb/lab.fwb").string()});
    EXPECT_EQ(shown.status, 0);
    // show aligns values in a column, so the run of spaces is part of the expected text.
    EXPECT_NE(shown.out.find("lab firmware version             \"LABFW002\""), std::string::npos)
        << shown.out;
}

TEST_F(SsdfileFwb, ShowListsRecordsWithDigestsButNoImageAndNoKey) {
    ASSERT_EQ(
        ssdfile({"fwb", "pack", (t / "m/manifest.json").string(), "-o", (t / "out.fwb").string()})
            .status,
        0);
    const auto text = ssdfile({"fwb", "show", (t / "out.fwb").string()});
    ASSERT_EQ(text.status, 0) << text.err;
    const auto js = ssdfile({"fwb", "show", (t / "out.fwb").string(), "--json"});
    ASSERT_EQ(js.status, 0) << js.err;

    // The text output must name the format version, record name and version, the image size, both
    // image digests, and the incompatibility list as compact JSON.
    const std::string big_sha = sha256_hex(big);
    for (const std::string& needle :
         {std::string("format version \"0.0.1\""), std::string("\"BOARD-A\""),
          std::string("\"1.2.0\""), std::string("102400 bytes"), big_sha, ABC_SHA256,
          std::string(R"([{"from":"","to":""},{"from":"00000000","to":"FFFFFFFF"}])")})
        EXPECT_NE(text.out.find(needle), std::string::npos) << needle << "\n" << text.out;

    // JSON output keeps the manifest's record order and leaves out the incompatibility key for a
    // record that had none.
    const json doc = json::parse(js.out);
    EXPECT_EQ(doc["version"], "0.0.1");
    ASSERT_EQ(doc["files"].size(), 2u);
    EXPECT_EQ(doc["files"][0]["file name"], "BOARD-A");
    EXPECT_EQ(doc["files"][0]["image size"], 102400);
    EXPECT_EQ(doc["files"][0]["image sha256"], big_sha);
    EXPECT_EQ(doc["files"][0]["incompatilble files"][1]["to"], "FFFFFFFF");
    EXPECT_EQ(doc["files"][1]["image sha256"], ABC_SHA256);
    EXPECT_FALSE(doc["files"][1].contains("incompatilble files"));

    // A 64-character slice from the middle of the big image's base64; if show printed image data,
    // this slice would appear.
    const std::string payload = base64_encode(big).substr(1000, 64);
    const Secret key = test::lab_fwb_key();
    // None of the four streams may carry image data or the bundle key in hex of either case.
    for (const auto* out : {&text.out, &text.err, &js.out, &js.err}) {
        EXPECT_EQ(out->find(payload), std::string::npos);
        EXPECT_EQ(out->find("YWJj"), std::string::npos);  // "abc" in base64
        EXPECT_EQ(out->find(hex(key.bytes(), false)), std::string::npos);
        EXPECT_EQ(out->find(hex(key.bytes(), true)), std::string::npos);
    }
}

TEST_F(SsdfileFwb, BadFilesExitOneWithAMessageAndUsageErrorsAreCli11s) {
    ASSERT_EQ(
        ssdfile({"fwb", "pack", (t / "m/manifest.json").string(), "-o", (t / "out.fwb").string()})
            .status,
        0);
    // Reads the whole bundle and drops its last 3 bytes, so its length is no longer a multiple of
    // 16, which the first case expects show to report.
    Bytes cut(fs::file_size(t / "out.fwb"));
    std::ifstream(t / "out.fwb", std::ios::binary)
        .read(reinterpret_cast<char*>(cut.data()), static_cast<std::streamsize>(cut.size()));
    cut.resize(cut.size() - 3);
    test::write_raw(t / "cut.fwb", cut);

    // A key settings file with another bundle key: the file deciphers to noise.
    const Secret other = test::other_key();
    write_text(t / "other.keys", "fwb_key = " + hex(other.bytes(), false) + "\n");

    struct Case {
        std::vector<std::string> args;
        std::string keys;
        std::string says;
    };
    // Copies of the good manifest, each breaking one rule: BOARD-B gains a "file binary" field,
    // BOARD-A gets a nine-character lab version, and BOARD-A names an image that does not exist.
    json with_binary = manifest;
    with_binary["files"][1]["file binary"] = "YWJj";
    write_text(t / "m/with_binary.json", with_binary.dump());
    json long_lab = manifest;
    long_lab["files"][0]["lab firmware version"] = "123456789";
    write_text(t / "m/long_lab.json", long_lab.dump());
    json missing = manifest;
    missing["files"][0]["image"] = "nothere.bin";
    write_text(t / "m/missing.json", missing.dump());
    write_text(t / "m/broken.json", "{\"version\": ");
    // A parser that quotes what it stopped at would echo all of this.
    write_text(t / "m/huge_number.json", "{\"version\": 1" + std::string(100000, '0') + "x}");
    // Raw escape sequences inside a broken manifest; the checks below require that none of them
    // reach stderr as control characters.
    write_text(t / "m/escapes.json", "{\"version\": \x1b[2J\x1b[1;1H}");

    const std::string lab = test::lab_keys_path();
    // Each case gives the arguments, the key file and a fragment stderr must contain; the last one
    // points SSDFIELD_KEYS at a path that does not exist and expects that path in the message.
    const Case cases[] = {
        {{"fwb", "show", (t / "cut.fwb").string()}, lab, "multiple of 16"},
        {{"fwb", "show", (t / "out.fwb").string()}, (t / "other.keys").string(), "not valid JSON"},
        {{"fwb", "show", (t / "nothere.fwb").string()}, lab, "nothere.fwb"},
        {{"fwb", "pack", (t / "m/with_binary.json").string(), "-o", (t / "x.fwb").string()},
         lab,
         "file binary"},
        {{"fwb", "pack", (t / "m/long_lab.json").string(), "-o", (t / "x.fwb").string(),
          "--lab-image"},
         lab,
         "longer than 8"},
        {{"fwb", "pack", (t / "m/missing.json").string(), "-o", (t / "x.fwb").string()},
         lab,
         "nothere.bin"},
        {{"fwb", "pack", (t / "m/broken.json").string(), "-o", (t / "x.fwb").string()},
         lab,
         "not valid JSON"},
        {{"fwb", "pack", (t / "m/huge_number.json").string(), "-o", (t / "x.fwb").string()},
         lab,
         "huge_number.json: not valid JSON"},
        {{"fwb", "pack", (t / "m/escapes.json").string(), "-o", (t / "x.fwb").string()},
         lab,
         "escapes.json: not valid JSON"},
        {{"fwb", "show", (t / "out.fwb").string()}, (t / "nokeys").string(), "nokeys"},
    };
    // Every bad file ends with status 1, nothing on stdout and a message on stderr naming the
    // cause.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.says);
        const auto r = ssdfile(c.args, c.keys);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // A short message, that nothing in a file can turn into terminal commands.
        EXPECT_LT(r.err.size(), 600u) << r.err.substr(0, 600);
        for (char ch : r.err)
            EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << r.err;
        // Neither key appears in the message, even when the other key deciphered the bundle to
        // noise.
        EXPECT_EQ(r.err.find(hex(other.bytes(), false)), std::string::npos);
        EXPECT_EQ(r.err.find(hex(test::lab_fwb_key().bytes(), false)), std::string::npos);
    }
    // No failed pack leaves an output file at x.fwb.
    EXPECT_FALSE(fs::exists(t / "x.fwb"));

    // Usage errors end with the parser's own status, neither 0 nor 1, so they stay distinct from
    // bad-file failures.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {"fwb"},
                                               {"fwb", "pack", (t / "m/manifest.json").string()},
                                               {"fwb", "show"},
                                               {"fwb", "nonsense"}}) {
        const auto r = ssdfile(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.status, 1);
    }
}

}  // namespace
}  // namespace ssd
