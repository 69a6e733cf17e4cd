// Cutting the answer stream into blocks: one long event arriving in 16 KiB
// chunks, the way a large answer comes off the network. The cost should grow
// with the event's size, not with its square.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ai/answer_stream.hpp"

namespace {

void BM_LongEventIn16KiBChunks(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string stream = "data: " + std::string(size, 'x') + "\n\n";
  constexpr std::size_t kChunk = 16 * 1024;
  for (auto _ : state) {
    kivo::ai::SseBlockCutter cutter;
    std::size_t blocks = 0;
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      cutter.append(std::string_view(stream).substr(at, kChunk));
      while (auto block = cutter.next()) ++blocks;
    }
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_LongEventIn16KiBChunks)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
