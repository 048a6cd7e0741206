/*
 * Tests how firmware bundles are found and gathered. collect_bundle_files walks a folder for files
 * whose names end exactly in ".fwb". gather_firmware_records deciphers each file with the given
 * key, parses its JSON and keeps, per record name, the newest record, compared as text by product
 * version and then file version. A file that fails is skipped with one short message while other
 * files are kept, and fields the choice does not need are checked only when a record is used.
 * Further tests cover size and nesting limits, long texts, megabyte files, how many bundle texts
 * stay held, and the console-facing upgrade entry.
 */
#include "cli/bundles/gather.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "disk_utils/data_cipher.hpp"
#include "tests/cli/bundles/bundle_fixture.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/process.hpp"

namespace ssd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::bundle_json;
using test::fw_record;
using test::names;
using test::one;
using test::TempFolder;
using test::write_bundle;

// Decodes the image and returns its bytes as text, so images made from short strings compare
// directly.
std::string image_of(const FirmwareRecord& r) {
    const Bytes b = r.decode_image();
    return std::string(b.begin(), b.end());
}

TEST(BundleWalk, OwnFilesBeforeSubfoldersAndExactSuffix) {
    TempFolder t;
    const fs::path fwb = t / "fwb";
    // Only names ending in lowercase ".fwb" count: "UPPER.FWB", "mixed.Fwb", "x.fwb.bak",
    // "notes.txt" and a file named "fwb" are left out. ".fwb" itself counts, and "dir.fwb" is
    // entered as a folder, not listed.
    for (const char* f : {"top1.fwb", "top2.fwb", "UPPER.FWB", "mixed.Fwb", "notes.txt", "fwb",
                          "sub/b.fwb", "sub/deeper/c.fwb", "sub/deeper/deepest/e.fwb",
                          "sub/deeper/x.fwb.bak", "sub2/d.fwb", "dir.fwb/f.fwb", ".fwb"})
        test::write_raw(fwb / f, Bytes(16, 0));
    // The link points at "sub"; the expected list has no "link/" path, so following the link would
    // show up as extra entries.
    test::make_dir_symlink(fwb / "sub", fwb / "link");  // not entered (where there are links)

    std::vector<std::string> errors;
    const auto files = collect_bundle_files(fwb, errors);
    EXPECT_TRUE(errors.empty());
    std::vector<std::string> rel;
    for (const auto& f : files)
        rel.push_back(fs::relative(f, fwb).generic_string());
    // A sorted copy checks which files were found; rel keeps the walk order for the run checks
    // below.
    auto sorted = rel;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{".fwb", "dir.fwb/f.fwb", "sub/b.fwb",
                                                "sub/deeper/c.fwb", "sub/deeper/deepest/e.fwb",
                                                "sub2/d.fwb", "top1.fwb", "top2.fwb"}));

    // Every folder's files form one run, its own files first.
    for (const std::string folder :
         {"", "sub/", "sub/deeper/", "sub/deeper/deepest/", "sub2/", "dir.fwb/"}) {
        // For each folder, inside holds the positions of every file beneath it, and own those
        // directly in it.
        std::vector<std::size_t> inside, own;
        for (std::size_t i = 0; i < rel.size(); ++i) {
            if (!rel[i].starts_with(folder)) continue;
            inside.push_back(i);
            // No "/" after the folder prefix means the file sits directly in that folder.
            if (rel[i].find('/', folder.size()) == std::string::npos) own.push_back(i);
        }
        ASSERT_FALSE(inside.empty()) << folder;
        // The positions are one run exactly when last − first + 1 equals their count, e.g. 2, 3, 4
        // gives 3.
        EXPECT_EQ(inside.back() - inside.front() + 1, inside.size()) << folder;
        // The run must start with the folder's own files.
        EXPECT_EQ(std::vector<std::size_t>(inside.begin(), inside.begin() + own.size()), own)
            << folder;
    }

    // A missing folder gives no files and no error.
    EXPECT_TRUE(collect_bundle_files(t / "missing", errors).empty());
    EXPECT_TRUE(errors.empty());
    // A plain file given as the folder reports exactly one error.
    collect_bundle_files(fwb / "notes.txt", errors);
    EXPECT_EQ(errors.size(), 1u);
}

TEST(BundleGather, OnlyExactSuffixIsRead) {
    TempFolder t;
    const Secret key = test::lab_fwb_key();
    write_bundle(t / "fwb/old.fwb", one("B", "1.0", "1", "old"), key);
    // NEW.FWB and new.fwb.txt carry newer product versions, so the expected "old" image shows they
    // were never read.
    write_bundle(t / "fwb/NEW.FWB", one("B", "2.0", "1", "upper"), key);
    write_bundle(t / "fwb/new.fwb.txt", one("B", "3.0", "1", "txt"), key);
    write_bundle(t / "fwb/a/b/deep.fwb", one("C", "1.0", "1", "deep"), key);
    const auto r = gather_firmware_records(t / "fwb", key);
    EXPECT_FALSE(r.failure);
    ASSERT_EQ(names(r.records), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(image_of(r.records.at("B")), "old");
    EXPECT_EQ(image_of(r.records.at("C")), "deep");

    const auto none = gather_firmware_records(t / "nothing", key);
    EXPECT_FALSE(none.failure);
    EXPECT_TRUE(none.records.empty());
}

TEST(BundleGather, FormatVersionMustBeLessThan010AsText) {
    struct Case {
        json version;
        bool used;
    };
    // A version is used only when it is text less than "0.1.0". "0.1" is a prefix of it, so
    // lesser; "0.0.10" has '0' where it has '1'. "0.10" has '0' after "0.1" where it has '.', and
    // '0' is the higher code. "0.1.0 " is longer. Numbers, null and arrays are refused.
    const Case cases[] = {
        {"0.0.9", true},        {"", true},        {"0.09", true}, {"0.1", true},
        {"0.0.10", true},       {"0.1.0", false},  {"0.2", false}, {"0.10", false},
        {"1", false},           {"0.1.0 ", false}, {0.05, false},  {nullptr, false},
        {json::array(), false},
    };
    const Secret key = test::lab_fwb_key();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.dump());
        TempFolder t;
        json doc = one("B", "1", "1", "img");
        doc["version"] = c.version;
        write_bundle(t / "fwb/b.fwb", doc, key);
        const auto r = gather_firmware_records(t / "fwb", key);
        EXPECT_EQ(r.records.count("B"), c.used ? 1u : 0u);
    }
    TempFolder t;
    json doc = one("B", "1", "1", "img");
    // A bundle with no version at all is refused too.
    doc.erase("version");
    write_bundle(t / "fwb/b.fwb", doc, key);
    EXPECT_TRUE(gather_firmware_records(t / "fwb", key).records.empty());
}

TEST(BundleGather, NewestRecordByTextComparison) {
    struct Case {
        std::string pv1, fv1, pv2, fv2;
        int kept;  // 1 or 2
    };
    const Case cases[] = {
        {"1.2", "1", "1.10", "1", 1},  // "1.10" is less than "1.2" as text
        {"1.10", "1", "1.2", "1", 2},
        {"1.9", "9", "1.10", "1", 1},
        {"2.0", "1.9", "2.0", "1.10", 1},  // equal product versions: file version decides
        {"2.0", "1.10", "2.0", "1.9", 2},
        {"2.0", "7", "2.0", "7", 1},    // all equal: the first met stays
        {"1.0", "1", "1.0.1", "1", 2},  // a text that begins another is the lesser
        {"B", "1", "a", "1", 2},        // by character code: "B" < "a"
    };
    const Secret key = test::lab_fwb_key();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pv1 + "/" + c.fv1 + " then " + c.pv2 + "/" + c.fv2);
        const std::string want = c.kept == 1 ? "first" : "second";
        {  // in two files: a folder's own file is read before its subfolder's
            TempFolder t;
            // The folder's own "1.fwb" is read before "sub/2.fwb", so "first" is always the record
            // met first.
            write_bundle(t / "fwb/1.fwb", one("X", c.pv1, c.fv1, "first"), key);
            write_bundle(t / "fwb/sub/2.fwb", one("X", c.pv2, c.fv2, "second"), key);
            const auto r = gather_firmware_records(t / "fwb", key);
            ASSERT_EQ(r.records.size(), 1u);
            EXPECT_EQ(image_of(r.records.at("X")), want);
        }
        {  // in one file
            TempFolder t;
            json doc = one("X", c.pv1, c.fv1, "first");
            // Appends the second record to the same files array, so both are met in one file in
            // the same order.
            doc["files"].push_back(one("X", c.pv2, c.fv2, "second")["files"][0]);
            write_bundle(t / "fwb/1.fwb", doc, key);
            const auto r = gather_firmware_records(t / "fwb", key);
            ASSERT_EQ(r.records.size(), 1u);
            EXPECT_EQ(image_of(r.records.at("X")), want);
        }
    }
}

TEST(BundleGather, BadFilesAreSkippedAndTheOthersKept) {
    TempFolder t;
    const fs::path fwb = t / "fwb";
    const Secret key = test::lab_fwb_key();
    // The limits are lowered so small test files can cross them: a 64 KiB file, a 3000-byte image
    // and a 32 KiB JSON skeleton.
    BundleLimits limits;
    limits.max_file_size = 64 * 1024;
    limits.max_image_size = 3000;
    limits.json.max_skeleton = 32 * 1024;
    const std::string long_b64 = base64_encode(test::random_bytes(2000, 7));  // 2668 characters

    write_bundle(fwb / "good1.fwb", one("GOOD1", "1", "1", "g1"), key);
    write_bundle(fwb / "sub/good2.fwb", one("GOOD2", "1", "1", "g2"), key);

    std::string text = one("TRUNC", "1", "1", "x").dump();
    text.append(16 - text.size() % 16, ' ');
    Bytes truncated = encrypt_data(text, key);
    // Cut by 5 bytes after enciphering, so the file no longer deciphers to a whole document.
    truncated.resize(truncated.size() - 5);
    test::write_raw(fwb / "truncated.fwb", truncated);

    write_bundle(fwb / "wrongkey.fwb", one("WRONGKEY", "1", "1", "x"), test::other_key());
    // A raw 0xFF byte inside a short text, which is not valid UTF-8.
    test::write_enciphered(fwb / "nonutf8.fwb",
                           R"({"version":"0.0.1","files":[{"file name":"NONUTF8",)"
                           R"("product version":"1","file version":"1)"
                           "\xff"
                           R"(","file binary":"QUJD"}]})",
                           key);
    // A lone 0xC3 byte inside a text over 1 KiB, so invalid UTF-8 is met on the long-text path.
    test::write_enciphered(fwb / "nonutf8long.fwb",
                           R"({"version":"0.0.1","files":[{"file name":"NONUTF8LONG",)"
                           R"("product version":"1","file version":"1","file binary":")" +
                               long_b64.substr(0, 1500) + "\xc3" + long_b64.substr(1500) + "\"}]}",
                           key);
    // A raw 0x01 inside a long text; JSON forbids control characters there unless escaped.
    test::write_enciphered(fwb / "controlchar.fwb",
                           R"({"version":"0.0.1","files":[{"file name":"CTRL",)"
                           R"("product version":"1","file version":"1","file binary":")" +
                               long_b64.substr(0, 1500) + "\x01" + long_b64.substr(1500) + "\"}]}",
                           key);
    const std::string good_doc = one("UNCLOSED", "1", "1", "x").dump();
    // The last character is dropped, so the document is never closed.
    test::write_enciphered(fwb / "unclosed.fwb", good_doc.substr(0, good_doc.size() - 1), key);
    test::write_enciphered(fwb / "trailing.fwb", one("TRAIL", "1", "1", "x").dump() + " x", key);
    // The NUL follows the document and stays in the file, because padding adds only blanks.
    test::write_enciphered(fwb / "nulbyte.fwb",
                           one("NUL", "1", "1", "x").dump() + std::string(1, '\0'), key);
    {
        json doc = one("GOODA", "1", "1", "a");
        // A record without a file name sits between two good ones. GOODA, read before it, is kept;
        // AFTER_NO_NAME, after it, is lost; the file is listed as skipped.
        doc["files"].push_back(
            {{"product version", "1"}, {"file version", "1"}, {"file binary", "QUJD"}});
        doc["files"].push_back(one("AFTER_NO_NAME", "1", "1", "b")["files"][0]);
        write_bundle(fwb / "noname.fwb", doc, key);
    }
    // Each record lacks one field that choosing the newest record does not need; such records are
    // still gathered.
    for (const char* missing : {"product version", "file version", "file binary"}) {
        json doc = one(std::string("MISSING ") + missing, "1", "1", "x");
        doc["files"][0].erase(missing);
        write_bundle(fwb / (std::string("missing ") + missing + ".fwb"), doc, key);
    }
    {
        json doc = one("NUMBER", "1", "1", "x");
        // A number instead of text counts as missing: missing_field reports "product version".
        doc["files"][0]["product version"] = 1.5;
        write_bundle(fwb / "number.fwb", doc, key);
        // "files" holds text instead of a list; the next file's top level is an array instead of a
        // record.
        write_bundle(fwb / "fileslist.fwb", {{"version", "0.0.1"}, {"files", "none"}}, key);
        write_bundle(fwb / "notrecord.fwb", json::array({"version", "0.0.1"}), key);
    }
    {
        // PRE_OVERSIZE's 2000-byte image is within 3000 and is kept. OVERSIZE's 3001 bytes are one
        // past the limit, so the file is skipped after its first record was already taken.
        json doc = bundle_json(
            "0.0.1", json::array({fw_record("PRE_OVERSIZE", "1", "1", long_b64),
                                  fw_record("OVERSIZE", "1", "1",
                                            base64_encode(test::random_bytes(3001, 8)))}));
        write_bundle(fwb / "oversize.fwb", doc, key);
    }
    {
        json doc = one("BIGFILE", "1", "1", "x");
        // The 70 KiB note alone exceeds the 64 KiB file limit.
        doc["notes"] = std::string(70 * 1024, 'n');
        write_bundle(fwb / "bigfile.fwb", doc, key);
    }
    {
        json doc = one("METADATA", "1", "1", "x");  // 40 KiB of short texts: too much metadata
        doc["notes"] = json::array();
        // Each "123456" takes 9 bytes in the dump with quotes and comma, about 36000 bytes in all,
        // above the 32768-byte skeleton limit.
        for (int i = 0; i < 4000; ++i)
            doc["notes"].push_back("123456");
        write_bundle(fwb / "metadata.fwb", doc, key);
        json deep = one("DEEP", "1", "1", "x");  // nested deeper than any bundle needs
        // 300 nested empty arrays are inserted right after the opening brace as a "notes" member.
        std::string nested = std::string(300, '[') + std::string(300, ']');
        std::string text = deep.dump();
        text.insert(1, "\"notes\":" + nested + ",");
        test::write_enciphered(fwb / "deep.fwb", text, key);
    }
    // A FIFO must not block the gathering (where the system has FIFOs).
    const bool fifo = test::make_fifo(fwb / "fifo.fwb");

    const auto r = gather_firmware_records(fwb, key, limits);
    EXPECT_FALSE(r.failure);
    // A record that lacks a field the choice does not need is still gathered: the upgrade
    // refuses it by name rather than offer an older image in its place.
    EXPECT_EQ(names(r.records),
              (std::vector<std::string>{"GOOD1", "GOOD2", "GOODA", "MISSING file binary",
                                        "MISSING file version", "MISSING product version", "NUMBER",
                                        "PRE_OVERSIZE"}));
    // The kept record decodes to the same seeded random bytes it was built from.
    EXPECT_EQ(r.records.at("PRE_OVERSIZE").decode_image(), test::random_bytes(2000, 7));
    for (const char* missing : {"product version", "file version", "file binary"})
        EXPECT_STREQ(r.records.at(std::string("MISSING ") + missing).missing_field(), missing);
    EXPECT_STREQ(r.records.at("NUMBER").missing_field(), "product version");
    EXPECT_EQ(r.records.at("GOOD1").missing_field(), nullptr);

    // Each skipped file is told once, by its name, in a short line that shows none of its
    // content raw.
    std::vector<const char*> skipped = {"truncated",   "wrongkey",  "nonutf8",   "nonutf8long",
                                        "controlchar", "unclosed",  "trailing",  "nulbyte",
                                        "noname",      "fileslist", "notrecord", "oversize",
                                        "bigfile",     "metadata",  "deep"};
    if (fifo) skipped.push_back("fifo");
    EXPECT_EQ(r.skipped.size(), skipped.size());
    // Each skipped file must have exactly one line beginning with its path and ":".
    for (const char* bad : skipped) {
        const std::string prefix = (fwb / (std::string(bad) + ".fwb")).string() + ":";
        EXPECT_EQ(std::count_if(r.skipped.begin(), r.skipped.end(),
                                [&](const std::string& why) { return why.rfind(prefix, 0) == 0; }),
                  1)
            << bad;
    }
    // Lines must be under 300 characters with no byte below 0x20, so no control character or line
    // break from a file's content reaches them.
    for (const std::string& why : r.skipped) {
        EXPECT_LT(why.size(), 300u) << why;
        for (char c : why)
            EXPECT_GE(static_cast<unsigned char>(c), 0x20) << why;
    }
}

// The newest record wins whatever else it lacks; a comparison that needs a version the record
// lacks abandons the rest of its file, as any other failure does.
TEST(BundleGather, TheNewestRecordIsChosenWhateverElseItLacks) {
    TempFolder t;
    const Secret key = test::lab_fwb_key();
    json newer = fw_record("BOARD", "2", "1", "QUJD");
    newer.erase("file binary");
    json no_version = fw_record("BOARD", "9", "1", "QUJD");
    no_version.erase("product version");
    // BOARD "1" is replaced by the newer "2" that lacks an image. Comparing the next BOARD needs
    // its missing product version, so the rest of the file is abandoned and OTHER is never
    // gathered.
    write_bundle(
        t / "fwb/a.fwb",
        bundle_json("0.0.1", json::array({fw_record("BOARD", "1", "1", "QUJD"), newer, no_version,
                                          fw_record("OTHER", "1", "1", "QUJD")})),
        key);
    const auto r = gather_firmware_records(t / "fwb", key);
    ASSERT_EQ(names(r.records), std::vector<std::string>{"BOARD"});
    const FirmwareRecord& chosen = r.records.at("BOARD");
    EXPECT_EQ(chosen.product_version(), "2");
    EXPECT_STREQ(chosen.missing_field(), "file binary");
    // The chosen record is the second in its file, so numbering starts at 1.
    EXPECT_EQ(chosen.number(), 2u);
    // The missing image surfaces only when the image is decoded.
    EXPECT_THROW(chosen.decode_image(), bundle_error);
}

TEST(BundleGather, LongTextsReadLikeShortOnes) {
    // Texts of 1 KiB or more stay in the file buffer; they must read exactly as the JSON reader
    // would read them.
    TempFolder t;
    const Secret key = test::lab_fwb_key();
    const Bytes image = test::random_bytes(3000, 11);
    const std::string b64 = base64_encode(image);
    // Each "/" becomes "\/", and a JSON "\r\n" escape follows every 76th character, so the
    // long-text path must resolve both.
    std::string escaped;  // line breaks written as JSON escapes, "/" escaped too
    for (std::size_t i = 0; i < b64.size(); ++i) {
        if (b64[i] == '/')
            escaped += "\\/";
        else
            escaped += b64[i];
        if (i % 76 == 75) escaped += "\\r\\n";
    }
    // A 2002-character version, far past 1 KiB; the 1500-character member name is unknown and
    // ignored.
    const std::string long_version = "2." + std::string(2000, '9');
    const std::string long_key = std::string(1500, 'k');
    // The rule's 1200-character "from" must come back whole in the RangeRule.
    const std::string text = R"({"version":"0.0.1", ")" + long_key +
                             R"(": "ignored", "files":[{"file name":"LONG","product version":")" +
                             long_version + R"(","file version":"1","incompatilble files":[)" +
                             R"({"from":")" + std::string(1200, 'F') + R"(","to":""}],)" +
                             R"("file binary":")" + escaped + "\"}]}";
    test::write_enciphered(t / "fwb/long.fwb", text, key);
    // A long text with a surrogate pair is left to the JSON reader; a lone surrogate is not JSON.
    test::write_enciphered(t / "fwb/pair.fwb",
                           R"({"version":"0.0.1","files":[{"file name":"PAIR","product version":)"
                           R"("1","file version":"1","file binary":")" +
                               b64.substr(0, 1200) + R"(\ud83d\ude00)" + b64.substr(1200) + "\"}]}",
                           key);
    // This file is expected to be skipped: LONE is absent from the names.
    test::write_enciphered(t / "fwb/lone.fwb",
                           R"({"version":"0.0.1","files":[{"file name":"LONE","product version":)"
                           R"("1","file version":"1","file binary":")" +
                               b64.substr(0, 1200) + R"(\ude00)" + b64.substr(1200) + "\"}]}",
                           key);

    const auto r = gather_firmware_records(t / "fwb", key);
    ASSERT_EQ(names(r.records), (std::vector<std::string>{"LONG", "PAIR"}));
    const FirmwareRecord& rec = r.records.at("LONG");
    EXPECT_EQ(rec.product_version(), long_version);
    EXPECT_EQ(rec.incompatible_files(), (std::vector<RangeRule>{{std::string(1200, 'F'), ""}}));
    // The size is reported as 3000 bytes without decoding.
    EXPECT_EQ(rec.image_size(), image.size());
    EXPECT_EQ(rec.decode_image(), image);
    EXPECT_EQ(r.records.at("PAIR").decode_image(), image);
}

TEST(BundleGather, ABundleOfMegabytesReadsLikeASmallOne) {
    // Big files are read into memory of their own mapping; the bytes must come out the same.
    TempFolder t;
    const Secret key = test::lab_fwb_key();
    // 6 << 20 = 6291456 bytes, so the base64 text is about 8 MiB.
    const Bytes image = test::random_bytes(6u << 20, 5);
    test::write_enciphered(t / "fwb/big.fwb",
                           bundle_json("0.0.1", nlohmann::ordered_json::array({fw_record(
                                                    "BIG", "2", "1", base64_encode(image))}))
                               .dump(),
                           key);
    const auto r = gather_firmware_records(t / "fwb", key);
    ASSERT_EQ(names(r.records), std::vector<std::string>{"BIG"});
    EXPECT_EQ(r.records.at("BIG").decode_image(), image);
}

TEST(BundleGather, ImagesAreDecodedOnlyOnDemandAndRulesCheckedWhenUsed) {
    TempFolder t;
    const Secret key = test::lab_fwb_key();
    // "QUJDQ" ends inside a group. The 2001 "Q"s make 500 full groups, or 1500 bytes, and the last
    // lone "Q" carries nothing. The rule set below lacks "to".
    json doc =
        bundle_json("0.0.1", json::array({fw_record("SHORT", "1", "1", "QUJDQ"),
                                          fw_record("LONG", "1", "1", std::string(2000, 'Q') + "Q"),
                                          fw_record("RULES", "1", "1", "QUJD")}));
    doc["files"][2]["incompatilble files"] = json::array({{{"from", "1"}}});
    write_bundle(t / "fwb/b.fwb", doc, key);
    const auto r = gather_firmware_records(t / "fwb", key);
    // All three are gathered despite their flaws, since images and rules are checked only when
    // used.
    ASSERT_EQ(r.records.size(), 3u);
    EXPECT_THROW(r.records.at("SHORT").decode_image(), base64_error);
    EXPECT_THROW(r.records.at("LONG").decode_image(), base64_error);
    EXPECT_EQ(r.records.at("LONG").image_size(), 1500u);
    EXPECT_THROW(r.records.at("RULES").incompatible_files(), bundle_error);
    // A record without rules gives an empty list, not an error.
    EXPECT_TRUE(r.records.at("SHORT").incompatible_files().empty());
}

TEST(BundleGather, KeepsOnlyTheTextsOfKeptRecords) {
    TempFolder t;
    const Secret key = test::lab_fwb_key();
    // 4000 characters, above the 1 KiB at which a text stays in the file buffer.
    const std::string big = std::string(4000, 'A');  // long texts: held in the file buffer
    const auto bundle = [&](const std::string& name, const std::string& pv) {
        return bundle_json("0.0.1", json::array({fw_record(name, pv, "1", big)}));
    };
    write_bundle(t / "fwb/1.fwb", bundle("X", "1"), key);
    write_bundle(t / "fwb/a/2.fwb", bundle("X", "2"), key);  // replaces 1.fwb's record
    write_bundle(t / "fwb/b/3.fwb", bundle("X", "0"), key);  // older: nothing kept
    write_bundle(t / "fwb/c/4.fwb", bundle("Y", "1"), key);
    write_bundle(t / "fwb/d/5.fwb", bundle("Z", "1"), test::other_key());
    // The baseline excludes texts held by anything other than this gathering.
    const std::size_t before = live_bundle_texts();
    {
        const auto r = gather_firmware_records(t / "fwb", key);
        ASSERT_EQ(names(r.records), (std::vector<std::string>{"X", "Y"}));
        EXPECT_EQ(r.records.at("X").source().filename(), "2.fwb");
        // Two texts are held, X from 2.fwb and Y. 1.fwb's record was replaced, 3.fwb's is older,
        // and 5.fwb does not decipher under this key.
        EXPECT_EQ(live_bundle_texts() - before, 2u);
    }
    // Destroying the result releases every text it held.
    EXPECT_EQ(live_bundle_texts(), before);
}

TEST(BundleGather, TheUpgradeEntryReportsAWholeFailureOnce) {
    TempFolder t;
    write_bundle(t / "fwb/good.fwb", one("GOOD", "1", "1", "g"), test::lab_fwb_key());
    std::istringstream in;
    std::ostringstream out, err;
    Console console(in, out, err, false);

    // The upgrade entry takes its key from these global settings, not from an argument.
    set_key_settings(KeySettings::load_file(test::lab_keys_path()));
    auto records = gather_firmware_for_upgrade(console, t / "fwb");
    EXPECT_EQ(names(records), std::vector<std::string>{"GOOD"});
    EXPECT_EQ(out.str(), "");

    // Without a bundle key nothing can be deciphered: the whole gathering fails.
    set_key_settings(KeySettings::parse("vda_key = " + std::string(64, '0') + "\n", "test"));
    records = gather_firmware_for_upgrade(console, t / "fwb");
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(out.str(), "Get fwb file fail\n");

    // A missing folder needs no key and is no failure.
    out.str("");
    EXPECT_TRUE(gather_firmware_for_upgrade(console, t / "none").empty());
    EXPECT_EQ(out.str(), "");
    // Resets the global settings so later tests do not inherit this key.
    set_key_settings(std::nullopt);
}

}  // namespace
}  // namespace ssd
