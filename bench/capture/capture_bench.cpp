// The capture flow's own work: the PNG of the whole monitor is written on the
// thread that waits for the overlay, so its cost is the user's wait.
//
//   BM_CapturePixelsToPng: a desktop-like picture to its PNG file.
//   BM_StartCaptureFlow:   start_capture_flow on the simulated backend (grab,
//                          PNG file, session, overlay), the previous capture
//                          closed and deleted each round.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "commands/dispatcher.hpp"
#include "config/embedded_assets.hpp"
#include "image/png_codec.hpp"
#include "platform/sim/sim_shell.hpp"
#include "screen_image.hpp"
#include "shell/app_state.hpp"
#include "shell/capture_flow.hpp"
#include "shell/startup.hpp"

namespace {

namespace fs = std::filesystem;

void BM_CapturePixelsToPng(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const kivo::platform::RgbaImage image = kivo::bench::make_screen_image(width, height);
  const fs::path dir = fs::temp_directory_path() / "kivo-capture-bench";
  fs::create_directories(dir);
  const fs::path path = dir / "capture.png";
  for (auto _ : state) {
    auto written = kivo::image::write_png_file(path, kivo::image::view_of(image));
    if (!written) state.SkipWithError(written.error().c_str());
  }
  state.counters["png_bytes"] = static_cast<double>(fs::file_size(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(image.pixels.size()));
  fs::remove_all(dir);
}

void BM_StartCaptureFlow(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  auto context = kivo::shell::build_context_on_large_stack(kivo::config::embedded_asset_table());
  if (!context) {
    state.SkipWithError(context.error().c_str());
    return;
  }
  auto dispatcher = std::make_shared<kivo::commands::CommandDispatcher>("0.1.0");
  kivo::platform::sim::SimShell shell(kivo::shell::make_shell_config(
      std::make_shared<const kivo::config::AppContext>(std::move(*context)), dispatcher));
  shell.set_monitors({kivo::platform::Monitor{{0, 0}, {width, height}, 1.0}});
  if (auto setup = shell.run_setup(); !setup) {
    state.SkipWithError(setup.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto started = kivo::shell::start_capture_flow(shell); !started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    shell.pump();
  }
  kivo::shell::close_capture_flow(shell);
  shell.pump();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * width * height * 4);
}

}  // namespace

BENCHMARK(BM_CapturePixelsToPng)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartCaptureFlow)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
