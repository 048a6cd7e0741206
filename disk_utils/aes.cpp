#include "disk_utils/aes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "core/secure_wipe.hpp"
#include "disk_utils/aes_backend.hpp"

namespace ssd {

namespace {

// True when the two ranges share bytes without starting at the same address. The platform
// ciphers handle an exact in-place call but not a shifted overlap.
bool partially_overlapping(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    if (n == 0 || a == b) return false;
    const auto ai = reinterpret_cast<std::uintptr_t>(a);
    const auto bi = reinterpret_cast<std::uintptr_t>(b);
    return ai < bi + n && bi < ai + n;
}

void check_pair(CBuf in, Buf out) {
    if (in.size() != out.size())
        throw std::invalid_argument("cipher output of " + std::to_string(out.size()) +
                                    " bytes for an input of " + std::to_string(in.size()));
    if (partially_overlapping(in.data(), out.data(), in.size()))
        throw std::invalid_argument("cipher input and output overlap");
}

Block one_block(const AES& aes, CBuf block, bool encrypting) {
    if (block.size() != AES::block_size)
        throw std::invalid_argument("an AES block is 16 bytes, not " +
                                    std::to_string(block.size()));
    Block out;
    if (encrypting)
        aes.encrypt_blocks(block, out);
    else
        aes.decrypt_blocks(block, out);
    return out;
}

std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        for (int i = 0; i < 8; ++i)
            v |= std::uint64_t{p[i]} << (8 * i);
    }
    return v;
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 8);
    } else {
        for (int i = 0; i < 8; ++i)
            p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// The XTS tweak as one 128-bit little-endian number (byte 0 least significant), in two halves.
struct Tweak {
    std::uint64_t lo, hi;

    static Tweak from(const std::uint8_t* p) { return {load_le64(p), load_le64(p + 8)}; }
    void store(std::uint8_t* p) const {
        store_le64(p, lo);
        store_le64(p + 8, hi);
    }
    Block block() const {
        Block b;
        store(b.data());
        return b;
    }
    // Multiplication by alpha in GF(2^128): a left shift by one bit, reduced by
    // x^128 = x^7 + x^2 + x + 1.
    void times_alpha() {
        const std::uint64_t carry = hi >> 63;
        hi = (hi << 1) | (lo >> 63);
        lo = (lo << 1) ^ (0x87 * carry);
    }
    void wipe() { secure_wipe(this, sizeof *this); }
};

void xor_into(Buf target, const std::uint8_t* mask) {
    std::uint8_t* p = target.data();
    for (std::size_t i = 0; i < target.size(); ++i)
        p[i] ^= mask[i];
}

}  // namespace

AES::AES(CBuf key) {
    if (key.size() != key_size)
        throw std::invalid_argument("AES-256 needs a key of 32 bytes, not " +
                                    std::to_string(key.size()));
    key_.reset(aes_backend::make_key(key));
}

AES::~AES() = default;
AES::AES(AES&&) noexcept = default;
AES& AES::operator=(AES&&) noexcept = default;

Block AES::encrypt(CBuf block) const {
    return one_block(*this, block, true);
}
Block AES::decrypt(CBuf block) const {
    return one_block(*this, block, false);
}
void AES::encrypt_blocks(CBuf in, Buf out) const {
    ecb(in, out, true);
}
void AES::decrypt_blocks(CBuf in, Buf out) const {
    ecb(in, out, false);
}

void AES::ecb(CBuf in, Buf out, bool encrypting) const {
    if (!key_) throw std::logic_error("AES object used after it was moved from");
    check_pair(in, out);
    if (in.size() % block_size != 0)
        throw cipher_error("AES-256-ECB data of " + std::to_string(in.size()) +
                           " bytes is not a multiple of 16");
    // The platform calls take 32-bit lengths; large buffers go through in pieces of this size
    // (a block multiple).
    constexpr std::size_t max_piece = std::size_t{1} << 30;
    for (std::size_t off = 0; off < in.size();) {
        const std::size_t len = std::min(max_piece, in.size() - off);
        aes_backend::ecb(*key_, encrypting, in.data() + off, out.data() + off, len);
        off += len;
    }
}

namespace {

CBuf data_key(CBuf key) {
    if (key.size() != XTSAES::key_size)
        throw std::invalid_argument("XTS-AES-256 needs a key of 64 bytes, not " +
                                    std::to_string(key.size()));
    return key.first(AES::key_size);
}

}  // namespace

XTSAES::XTSAES(CBuf key, CBuf tweak) : data_cipher_(data_key(key)) {
    if (tweak.size() != tweak_size)
        throw std::invalid_argument("the XTS tweak value is 16 bytes, not " +
                                    std::to_string(tweak.size()));
    // The tweak key is needed only for this one block, so its cipher lives no longer.
    t0_ = AES(key.subspan(AES::key_size)).encrypt(tweak);
}

XTSAES::~XTSAES() {
    secure_wipe(t0_.data(), t0_.size());
}
XTSAES::XTSAES(XTSAES&&) noexcept = default;
XTSAES& XTSAES::operator=(XTSAES&&) noexcept = default;

Bytes XTSAES::encrypt(CBuf data) const {
    Bytes out(data.size());
    run(data, out, true);
    return out;
}

Bytes XTSAES::decrypt(CBuf data) const {
    Bytes out(data.size());
    run(data, out, false);
    return out;
}

void XTSAES::encrypt(CBuf data, Buf out) const {
    run(data, out, true);
}
void XTSAES::decrypt(CBuf data, Buf out) const {
    run(data, out, false);
}

void XTSAES::run(CBuf data, Buf out, bool encrypting) const {
    constexpr std::size_t bs = AES::block_size;
    if (data.size() < bs)
        throw std::invalid_argument("an XTS data unit is at least 16 bytes, not " +
                                    std::to_string(data.size()));
    check_pair(data, out);

    const std::size_t n = data.size() / bs;
    const std::size_t tail = data.size() % bs;
    // With a tail, the last full block takes part in ciphertext stealing below.
    const std::size_t plain_blocks = tail == 0 ? n : n - 1;

    // Block step, many blocks at a time: the tweaks T(i) for a run of blocks are laid out side
    // by side so that the AES work on the run is one ECB call.
    constexpr std::size_t run_blocks = 256;
    std::array<std::uint8_t, run_blocks * bs> tweaks;
    Tweak t = Tweak::from(t0_.data());
    for (std::size_t done = 0; done < plain_blocks;) {
        const std::size_t k = std::min(run_blocks, plain_blocks - done);
        const std::size_t off = done * bs, len = k * bs;
        for (std::size_t j = 0; j < k; ++j) {
            t.store(tweaks.data() + j * bs);
            t.times_alpha();
        }
        // Copy first and XOR in place: `out` may be `data`, and a loop over one buffer and the
        // local tweaks vectorises.
        const Buf piece = out.subspan(off, len);
        if (piece.data() != data.data() + off) std::memcpy(piece.data(), data.data() + off, len);
        xor_into(piece, tweaks.data());
        if (encrypting)
            data_cipher_.encrypt_blocks(piece, piece);
        else
            data_cipher_.decrypt_blocks(piece, piece);
        xor_into(piece, tweaks.data());
        done += k;
    }

    if (tail != 0) {
        // t is T(n-1) here. Encryption takes T(n-1) then T(n); decryption the other order.
        Tweak t_next = t;
        t_next.times_alpha();
        Block first = (encrypting ? t : t_next).block();
        Block second = (encrypting ? t_next : t).block();
        auto step = [&](Block x, const Block& tweak) {
            xor_into(x, tweak.data());
            x = encrypting ? data_cipher_.encrypt(x) : data_cipher_.decrypt(x);
            xor_into(x, tweak.data());
            return x;
        };
        const std::size_t last = (n - 1) * bs;
        Block in_last;
        std::memcpy(in_last.data(), data.data() + last, bs);
        const Block x = step(in_last, first);
        // The tail bytes of the input followed by the stolen end of x. Both are read before
        // anything is written, so `out` may be `data` itself.
        Block y;
        std::memcpy(y.data(), data.data() + n * bs, tail);
        std::memcpy(y.data() + tail, x.data() + tail, bs - tail);
        std::memcpy(out.data() + n * bs, x.data(), tail);
        const Block z = step(y, second);
        std::memcpy(out.data() + last, z.data(), bs);
        t_next.wipe();
        secure_wipe(first.data(), bs);
        secure_wipe(second.data(), bs);
    }
    secure_wipe(tweaks.data(), tweaks.size());
    t.wipe();
}

}  // namespace ssd
