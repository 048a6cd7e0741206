// The report's text writers on the largest sections a drive gives: a P/E count per block of a
// 262,144-block drive and a 1 MiB panic log, as record text and then as JSON text.
#include <benchmark/benchmark.h>

#include <random>

#include "cli/report/json_text.hpp"
#include "cli/report/record_text.hpp"

namespace ssd {
namespace {

Record pec_record() {
    std::mt19937 gen(1);
    List counts;
    counts.reserve(262144);
    for (int i = 0; i < 262144; ++i)
        counts.emplace_back(static_cast<int>(gen() % 60000));
    return Record{{std::string("pec"), std::move(counts)}};
}

// Printable ASCII with line ends, as a panic dump reads.
Record panic_record() {
    std::mt19937 gen(2);
    std::string text(1 << 20, ' ');
    for (char& c : text)
        c = static_cast<char>(gen() % 64 == 0 ? '\n' : 0x20 + gen() % 95);
    return Record{{std::string("panic"), std::move(text)}};
}

void BM_SectionText(benchmark::State& state, const Record& record) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string json = json_text(record_text(record));
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_PecSectionText(benchmark::State& state) {
    static const Record record = pec_record();
    BM_SectionText(state, record);
}
BENCHMARK(BM_PecSectionText)->Unit(benchmark::kMillisecond);

void BM_PanicSectionText(benchmark::State& state) {
    static const Record record = panic_record();
    BM_SectionText(state, record);
}
BENCHMARK(BM_PanicSectionText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ssd
