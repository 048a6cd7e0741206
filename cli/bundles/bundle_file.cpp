/*
 * Reads an encrypted bundle file into one buffer, deciphers it there and parses a JSON skeleton
 * over that text. Every size is checked against the limits before the buffer is allocated. A
 * BundleFile can only come from read, which sets plain_ and json_; version, files, record_count
 * and record all rely on both. The buffer is owned by a shared PlainText. A record whose image is
 * a long string shares that buffer, so the deciphered text lives on after the BundleFile is gone.
 */
#include "cli/bundles/bundle_file.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>

#include "core/large_buffer.hpp"
#include "disk_utils/data_cipher.hpp"

namespace ssd {

namespace {

using json = nlohmann::ordered_json;

// Raised by each PlainText constructor and lowered by its destructor, so it counts the buffers
// still held by a BundleFile or by a record's image.
std::atomic<std::size_t> live_texts{0};

// The only part of the file that goes into a bundle_error message: the key and the file's content
// never do.
std::string describe(const std::filesystem::path& path) {
    return path.string();
}

}  // namespace

// A file's bytes, read once and deciphered where they stand. Not zero-filled first: every byte
// is overwritten by the read.
struct BundleFile::PlainText {
    // bytes caches buffer's data pointer. Copying is deleted so that each buffer is counted
    // exactly once.
    explicit PlainText(std::size_t n) : buffer(n), bytes(buffer.data()), size(n) { ++live_texts; }
    ~PlainText() { --live_texts; }
    PlainText(const PlainText&) = delete;
    PlainText& operator=(const PlainText&) = delete;

    LargeBuffer buffer;
    std::uint8_t* bytes;
    std::size_t size;
};

std::size_t live_bundle_texts() {
    return live_texts.load();
}

BundleFile BundleFile::read(const std::filesystem::path& path, const Secret& key,
                            const BundleLimits& limits) {
    namespace fs = std::filesystem;
    const std::string name = describe(path);
    std::error_code ec;
    // The error_code forms turn a missing or unreadable path into a bundle_error rather than a
    // filesystem exception.
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status))
        throw bundle_error(name + ": not a readable regular file");
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw bundle_error(name + ": cannot read its size");
    if (size > limits.max_file_size)
        throw bundle_error(name + ": " + std::to_string(size) + " bytes, more than the " +
                           std::to_string(limits.max_file_size) + " a bundle file may have");
    // Cipher text comes in whole 16-byte blocks. Any other length is refused here, before memory
    // is taken at the allocation below.
    if (size % 16 != 0)
        throw bundle_error(name + ": its length of " + std::to_string(size) +
                           " bytes is not a multiple of 16 (a truncated or foreign file)");

    BundleFile b;
    b.path_ = path;
    b.limits_ = limits;
    auto plain = std::make_shared<PlainText>(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw bundle_error(name + ": cannot be opened");
    // Read and decipher a piece at a time, so that each piece is deciphered while it is still
    // in the processor's cache.
    constexpr std::size_t piece = 256 * 1024;  // a multiple of the block size
    // A 600 KiB file is read as 256, 256 and 88 KiB. Every piece is a multiple of 16 because both
    // the file size and the piece size are.
    for (std::size_t off = 0; off < plain->size;) {
        const std::size_t len = std::min(piece, plain->size - off);
        const Buf chunk(plain->bytes + off, len);
        in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(len));
        // A short read means the file has shrunk since its size was taken.
        if (static_cast<std::size_t>(in.gcount()) != len)
            throw bundle_error(name + ": ended before its announced length");
        try {
            decrypt_data_in_place(chunk, key);
        } catch (const std::exception& e) {
            throw bundle_error(name + ": " + e.what());
        }
        off += len;
    }
    // This must be set before the next step, because text() reads through plain_.
    b.plain_ = std::move(plain);
    try {
        // The JSON reader checks the UTF-8 of everything it reads; the long texts it does not
        // read are printable ASCII by construction.
        b.json_ = read_json_skeleton(b.text(), limits.json);
    } catch (const json_error& e) {
        // Under a wrong key the plain text is noise, and the JSON reader is what notices it.
        throw bundle_error(name + ": " + e.what() +
                           " (not a bundle for this fwb_key, or a damaged file)");
    }
    return b;
}

// The whole deciphered buffer, including the blank padding that ends the document.
std::string_view BundleFile::text() const {
    return std::string_view(reinterpret_cast<const char*>(plain_->bytes), plain_->size);
}

std::string BundleFile::version() const {
    const json& doc = json_.document;
    if (!doc.is_object()) throw bundle_error(describe(path_) + ": the document is not a record");
    const auto it = doc.find("version");
    if (it == doc.end()) throw bundle_error(describe(path_) + ": no \"version\"");
    // text_of accepts both a plain JSON string and a long string left in place in text().
    try {
        return json_.text_of(*it, text());
    } catch (const json_error&) {
        throw bundle_error(describe(path_) + ": \"version\" is not a text");
    }
}

const json& BundleFile::files() const {
    const json& doc = json_.document;
    if (!doc.is_object()) throw bundle_error(describe(path_) + ": the document is not a record");
    const auto it = doc.find("files");
    if (it == doc.end() || !it->is_array())
        throw bundle_error(describe(path_) + ": \"files\" is missing or not a list");
    return *it;
}

std::size_t BundleFile::record_count() const {
    return files().size();
}

// index counts from 0; the messages count records from 1.
FirmwareRecord BundleFile::record(std::size_t index) const {
    const json& list = files();
    const std::string where = describe(path_) + ": record " + std::to_string(index + 1);
    if (index >= list.size()) throw bundle_error(where + " does not exist");
    const json& r = list[index];
    if (!r.is_object()) throw bundle_error(where + " is not a record");

    // "file name" keys the record; the other fields are judged where they are used.
    const auto text_field = [&](const char* key) -> std::optional<std::string> {
        const auto it = r.find(key);
        if (it == r.end()) return std::nullopt;
        try {
            return json_.text_of(*it, text());
        } catch (const json_error&) {
            return std::nullopt;
        }
    };
    std::optional<std::string> file_name = text_field("file name");
    if (!file_name) throw bundle_error(where + " has no text \"file name\"");
    std::optional<std::string> product_version = text_field("product version");
    std::optional<std::string> file_version = text_field("file version");

    std::optional<FirmwareRecord::ImageText> image;
    // A short image string is copied into a string of its own. A long one stays a view into the
    // deciphered buffer and holds plain_ to keep it alive. A "file binary" of any other type
    // leaves image empty.
    if (const auto it = r.find("file binary"); it != r.end()) {
        const json& binary = *it;
        if (binary.is_string()) {
            auto owned = std::make_shared<const std::string>(binary.get<std::string>());
            image = FirmwareRecord::ImageText{owned, Base64Text{*owned, false}};
        } else if (const LongString* ls = json_.long_string(binary)) {
            image = FirmwareRecord::ImageText{
                plain_, Base64Text{text().substr(ls->offset, ls->length), ls->escaped}};
        }
    }
    // Four base64 characters carry at most three bytes: only a text long enough to pass the
    // limit needs its data characters counted.
    if (image && image->text.chars.size() / 4 * 3 + 2 > limits_.max_image_size) {
        // The estimate above counts foreign characters and padding as data, so it can only
        // overshoot. A text that passes it is refused only if its exact decoded count also passes
        // the limit.
        const std::size_t decoded = base64_decoded_size(image->text);
        if (decoded > limits_.max_image_size)
            throw bundle_error(where + ": its image of " + std::to_string(decoded) +
                               " bytes is larger than the " +
                               std::to_string(limits_.max_image_size) + " an image may have");
    }

    // Copied out of the skeleton, with any long strings inside resolved to plain text, so that the
    // record no longer needs the skeleton. The key is spelled as the bundle spells it.
    json rules;  // null when absent
    if (const auto it = r.find("incompatilble files"); it != r.end()) {
        rules = *it;
        json_.resolve_texts(rules, text());
    }
    return FirmwareRecord(std::move(*file_name), std::move(product_version),
                          std::move(file_version), std::move(rules), std::move(image), path_,
                          index + 1);
}

}  // namespace ssd
