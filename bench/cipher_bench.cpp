// Cipher throughput: the NVMe-family handshake (XTS over one 4096-byte unit) and deciphering a
// large firmware bundle.
#include <benchmark/benchmark.h>

#include <random>

#include "disk_utils/aes.hpp"
#include "disk_utils/data_cipher.hpp"

namespace ssd {
namespace {

// Made-up keys and data; throughput does not depend on their values.
Bytes random_bytes(std::size_t n, unsigned seed) {
    // Yields the same bytes for the same seed, so every run times the same input. Each byte is the
    // low 8 bits of one generator draw.
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(gen());
    return out;
}

// 32 MiB, 33,554,432 bytes, the size of one large firmware bundle.
constexpr std::size_t bundle_size = 32 * 1024 * 1024;

// Builds the cipher once, outside the loop, with a 64-byte key and a 16-byte tweak. Only the
// encryption of one 4096-byte unit into a reused output buffer is timed.
void BM_XtsEncrypt4096(benchmark::State& state) {
    const XTSAES xts(random_bytes(64, 1), random_bytes(16, 2));
    const Bytes unit = random_bytes(4096, 3);
    Bytes out(unit.size());
    for (auto _ : state) {
        xts.encrypt(unit, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Lets the library report throughput as bytes per second over all iterations.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_XtsEncrypt4096);

// A handshake builds its cipher, enciphers one unit and drops it.
void BM_XtsHandshake4096(benchmark::State& state) {
    // Unlike BM_XtsEncrypt4096, key setup and the output allocation fall inside every iteration.
    // The difference between the two results is the cost of building the cipher.
    const Bytes key = random_bytes(64, 1), tweak = random_bytes(16, 2);
    const Bytes unit = random_bytes(4096, 3);
    for (auto _ : state) {
        Bytes out = XTSAES(key, tweak).encrypt(unit);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_XtsHandshake4096);

// decrypt_data returns a fresh buffer each pass, so allocating 32 MiB is part of every timed
// iteration.
void BM_DecryptData32MiB(benchmark::State& state) {
    const Secret key(random_bytes(32, 4));
    const Bytes file = random_bytes(bundle_size, 5);
    for (auto _ : state) {
        Bytes plain = decrypt_data(file, key);
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bundle_size));
}
BENCHMARK(BM_DecryptData32MiB)->Unit(benchmark::kMillisecond);

// Deciphers the same buffer over and over, so from the second pass on it works on already
// deciphered bytes. The figure stays valid because throughput does not depend on the values.
void BM_DecryptDataInPlace32MiB(benchmark::State& state) {
    const Secret key(random_bytes(32, 4));
    Bytes file = random_bytes(bundle_size, 5);
    for (auto _ : state) {
        decrypt_data_in_place(file, key);
        benchmark::DoNotOptimize(file.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bundle_size));
}
BENCHMARK(BM_DecryptDataInPlace32MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ssd
