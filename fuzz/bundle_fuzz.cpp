// A bundle file as the field delivers it: its deciphered text (JSON, long base64 image texts,
// the record rules), enciphered under the bundle key and read from a file as the upgrade does.
// Promises:
//  - a failure is bundle_error, json_error or base64_error;
//  - the JSON skeleton reads a text exactly as a whole JSON reader does: the same documents
//    are accepted and give the same values, long texts included;
//  - an image decodes to the size counted without decoding, and base64 round-trips.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/bundles/base64.hpp"
#include "cli/bundles/bundle_file.hpp"
#include "cli/bundles/json_skeleton.hpp"
#include "fuzz/support/fuzz_support.hpp"

namespace {

using namespace ssd;
using json = nlohmann::ordered_json;

// Short enough that the fuzzer's texts are left in the buffer as a bundle's images are.
constexpr std::size_t LONG_STRING = 16;

// How deep the lists and records of a valid JSON text nest.
std::size_t nesting(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

void check_skeleton(std::string_view text) {
    SkeletonLimits limits;
    limits.long_string = LONG_STRING;
    std::optional<JsonSkeleton> skeleton;
    const bool read = fuzz::fails_only_with<json_error>(
        "read_json_skeleton", [&] { skeleton = read_json_skeleton(text, limits); });
    // The whole reader takes a NUL byte for the end of its input and ignores what follows;
    // the skeleton, rightly, refuses it. Texts with one are compared on the skeleton alone.
    if (text.find('\0') != std::string_view::npos) return;
    json whole;
    bool whole_read = true;
    try {
        whole = json::parse(text.begin(), text.end());
    } catch (const json::exception&) {  // parse_error, or out_of_range for 1E400
        whole_read = false;
    }
    if (!read) {
        // The skeleton's own limits (depth) refuse documents a whole reader takes.
        if (whole_read && whole.is_structured() && text.size() < limits.max_skeleton) {
            if (nesting(text) <= limits.max_depth)
                fuzz::finding("the skeleton refuses JSON that a whole reader accepts");
        }
        return;
    }
    if (!whole_read) fuzz::finding("the skeleton accepts text that is not JSON");
    json resolved = skeleton->document;
    fuzz::fails_only_with<>("resolve_texts", [&] { skeleton->resolve_texts(resolved, text); });
    if (resolved != whole) fuzz::finding("the skeleton reads other values than a whole reader");
}

void check_image(const FirmwareRecord& record) {
    const std::size_t counted = record.image_size();
    Bytes image;
    if (!fuzz::fails_only_with<base64_error, bundle_error>("decode_image",
                                                           [&] { image = record.decode_image(); }))
        return;
    if (image.size() != counted) fuzz::finding("an image decodes to another size than counted");
    if (base64_decode(base64_encode(image)) != image)
        fuzz::finding("base64 does not round-trip an image");
}

void check_record(const BundleFile& bundle, std::size_t index) {
    std::optional<FirmwareRecord> record;
    if (!fuzz::fails_only_with<bundle_error>("record", [&] { record = bundle.record(index); }))
        return;
    fuzz::fails_only_with<bundle_error>("product_version", [&] { record->product_version(); });
    fuzz::fails_only_with<bundle_error>("file_version", [&] { record->file_version(); });
    (void)record->missing_field();
    (void)record->where();
    fuzz::fails_only_with<bundle_error>("incompatible_files",
                                        [&] { record->incompatible_files(); });
    check_image(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Secret key = [] {
        fuzz::use_lab_keys();
        return key_settings().get(KeySettings::fwb_key);
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_skeleton(text);

    const auto file = fuzz::scratch_file("bundle.fwb");
    fuzz::write_file(file, fuzz::enciphered(text, key.bytes()));
    BundleLimits limits;
    limits.json.long_string = LONG_STRING;
    limits.max_image_size = 1 << 20;
    std::optional<BundleFile> bundle;
    if (!fuzz::fails_only_with<bundle_error>("BundleFile::read",
                                             [&] { bundle = BundleFile::read(file, key, limits); }))
        return 0;
    fuzz::fails_only_with<bundle_error>("version", [&] { bundle->version(); });
    std::size_t count = 0;
    if (!fuzz::fails_only_with<bundle_error>("record_count",
                                             [&] { count = bundle->record_count(); }))
        return 0;
    for (std::size_t i = 0; i < count; ++i)
        check_record(*bundle, i);
    return 0;
}
