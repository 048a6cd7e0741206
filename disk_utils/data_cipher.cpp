#include "disk_utils/data_cipher.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/text.hpp"

namespace ssd {

namespace {

CBuf as_bytes(std::string_view text) {
    return CBuf(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void check_length(std::size_t n) {
    if (n % AES::block_size != 0)
        throw cipher_error("enciphered data of " + std::to_string(n) +
                           " bytes is not a multiple of 16");
}

// Runs ECB from `in` into a new buffer. The output is built from a small staging buffer that
// stays in cache, so each output byte is written to memory once (a zero-filled vector that is
// then overwritten would write it twice).
template <typename Op>
Bytes ecb_copy(CBuf in, Op op) {
    check_length(in.size());
    constexpr std::size_t stage_size = 64 * 1024;
    Bytes stage(std::min(stage_size, in.size()));
    Bytes out;
    out.reserve(in.size());
    for (std::size_t off = 0; off < in.size();) {
        const std::size_t len = std::min(stage.size(), in.size() - off);
        const Buf piece(stage.data(), len);
        op(in.subspan(off, len), piece);
        out.insert(out.end(), piece.begin(), piece.end());
        off += len;
    }
    return out;
}

}  // namespace

namespace {
std::size_t pad_blanks(std::string_view text) {
    if (!utf8_valid(as_bytes(text))) throw std::invalid_argument("pad: text is not valid UTF-8");
    // In valid UTF-8 every character has exactly one byte that is not a continuation byte.
    // Report texts are ASCII: eight bytes without a high bit hold no continuation byte.
    std::size_t continuations = 0, i = 0;
    for (; text.size() - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & 0x8080808080808080ull) == 0) continue;
        for (std::size_t j = i; j < i + 8; ++j)
            continuations += (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80;
    }
    for (; i < text.size(); ++i)
        continuations += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    const std::size_t characters = text.size() - continuations;
    return AES::block_size - characters % AES::block_size;
}
}  // namespace

std::string pad(std::string_view text) {
    const std::size_t blanks = pad_blanks(text);
    std::string out;
    out.reserve(text.size() + blanks);
    out.append(text);
    out.append(blanks, ' ');
    return out;
}

void pad_in_place(std::string& text) {
    text.append(pad_blanks(text), ' ');
}

Bytes encrypt_data(CBuf bytes, CBuf key) {
    check_length(bytes.size());
    const AES aes(key);
    return ecb_copy(bytes, [&](CBuf in, Buf out) { aes.encrypt_blocks(in, out); });
}

Bytes encrypt_data(CBuf bytes, const Secret& key) {
    return encrypt_data(bytes, key.bytes());
}
Bytes encrypt_data(std::string_view text, CBuf key) {
    return encrypt_data(as_bytes(text), key);
}
Bytes encrypt_data(std::string_view text, const Secret& key) {
    return encrypt_data(as_bytes(text), key.bytes());
}

Bytes decrypt_data(CBuf bytes, CBuf key) {
    check_length(bytes.size());
    const AES aes(key);
    return ecb_copy(bytes, [&](CBuf in, Buf out) { aes.decrypt_blocks(in, out); });
}

Bytes decrypt_data(CBuf bytes, const Secret& key) {
    return decrypt_data(bytes, key.bytes());
}

void encrypt_data_in_place(Buf bytes, CBuf key) {
    check_length(bytes.size());
    AES(key).encrypt_blocks(bytes, bytes);
}

void encrypt_data_in_place(Buf bytes, const Secret& key) {
    encrypt_data_in_place(bytes, key.bytes());
}

void decrypt_data_in_place(Buf bytes, CBuf key) {
    check_length(bytes.size());
    AES(key).decrypt_blocks(bytes, bytes);
}

void decrypt_data_in_place(Buf bytes, const Secret& key) {
    decrypt_data_in_place(bytes, key.bytes());
}

}  // namespace ssd
