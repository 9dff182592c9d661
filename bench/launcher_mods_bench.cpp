// One Mods page frame over 500 features in five groups (the selected one with
// an option of each kind), without a window: the page reads, filters and
// sorts the whole list every frame. Reported per frame: the launcher
// thread's CPU time (plat_thread_cpu_ns), with and without a search text.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/platform.h"
#include "tests/launcher/support/mods_page_harness.h"

namespace {

void fill(vor_test::ModsPageHarness& page) {
  std::vector<vor_test::FakeModFeature> list;
  for (int i = 0; i < 500; i++) {
    vor_test::FakeModFeature f{"Feature " + std::to_string((i * 7919) % 500), i % 3 == 0};
    f.group = i % 5 == 0 ? "" : "Group " + std::to_string(i % 5);
    f.package_id = "pkg" + std::to_string(i % 40);
    f.id = "f" + std::to_string(i);
    f.channel = i % 11 == 0 ? 1 : i % 13 == 0 ? 2 : 0;
    f.author = "Author " + std::to_string(i);
    list.push_back(f);
  }
  RecompLauncherCModOption o{};
  for (uint32_t kind = 0; kind < 4; kind++) {
    std::snprintf(o.id, sizeof o.id, "o%u", kind);
    std::snprintf(o.label, sizeof o.label, "Option %u", kind);
    std::snprintf(o.value, sizeof o.value, "%s", kind == 0 ? "true" : "1");
    o.kind = kind;
    o.min = 0;
    o.max = 100;
    o.step = 5;
    list[0].options.push_back({o, {}});
  }
  page.with_features(list);
}

void run(benchmark::State& state, const char* search) {
  vor_test::ModsPageHarness page;
  fill(page);
  std::snprintf(page.model.mods_search, sizeof page.model.mods_search, "%s", search);
  page.frames(10);
  uint64_t cpu = 0, frames = 0;
  for (auto _ : state) {
    const uint64_t t0 = plat_thread_cpu_ns();
    page.frame();
    cpu += plat_thread_cpu_ns() - t0;
    frames++;
  }
  state.counters["thread_cpu_ms_per_frame"] = frames ? (double)cpu / (double)frames / 1e6 : 0.0;
}

void BM_mods_frame_500_features(benchmark::State& state) { run(state, ""); }
void BM_mods_frame_500_features_searching(benchmark::State& state) { run(state, "group 3"); }

BENCHMARK(BM_mods_frame_500_features)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mods_frame_500_features_searching)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
